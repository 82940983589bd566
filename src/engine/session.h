#pragma once
#include "core/run_control.h"
#include "core/window_state.h"

namespace isp {

// All state of one program instance, grouped by owner. The front end creates one
// Session and passes it by reference; two sessions share nothing.
// Each layer adds its own struct here as it needs one (link state, working
// image, catalogue, expander table, port options).
struct Session {
    RunControl run;
    MainOptions options;
    WindowState window;
    AppState app;
};

}  // namespace isp
