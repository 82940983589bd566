#pragma once
#include "core/run_control.h"

namespace isp {

// All state of one program instance, grouped by owner. The front end creates one
// Session and passes it by reference; two sessions share nothing.
// Each layer adds its own struct here as it needs one (link state, working
// image, catalogue, expander table, port options).
struct Session {
    RunControl run;
    MainOptions options;
};

}  // namespace isp
