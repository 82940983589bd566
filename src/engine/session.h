#pragma once
#include "core/run_control.h"
#include "core/window_state.h"
#include "engine/expander_state.h"
#include "engine/run_state.h"
#include "firmware/image_loading.h"
#include "link/link_state.h"
#include "link/usb_hid_state.h"
#include "link/port_options.h"

namespace isp {

// All state of one program instance, grouped by owner. The front end creates one
// Session and passes it by reference; two sessions share nothing.
struct Session {
    RunControl run;
    MainOptions options;
    FirmwareStore firmware;  // working image, loaded image, catalogue
    WindowState window;
    AppState app;
    LinkState link;
    UsbHidState usb;   // the USB device list and the chosen device
    PortOptions port;  // the port dialog's check boxes
    RunState engine;   // the programming run's state between its steps
    ExpanderState expanders;  // the bus expanders of the last scan
};

}  // namespace isp
