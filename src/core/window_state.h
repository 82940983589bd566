#pragma once
#include <string>
#include <vector>

namespace isp {

// One of the main window's image buttons (Iopen, Iprogram, Istop, Iinfo): whether
// it is shown, whether it takes clicks, and the icon it shows ("IA_prog" for the
// enabled look, "II_prog" for the disabled one; matched without regard to case).
struct ImageButtonState {
    bool visible = true;
    bool enabled = false;
    std::string picture;
};

// What the main window shows, as plain data. The shell decides it (busy and idle
// states, start-up), the run changes a few fields (status-bar panel 1, Iinfo,
// the version label), and the front ends paint it on Host::ApplyWindowState():
// the Qt window with its widgets, the console not at all or as text.
struct WindowState {
    std::string caption = "ISP";  // window caption and application title
    ImageButtonState Iopen, Iprogram, Istop, Iinfo;
    bool CBmanVisible = false;        // "&Manual firmware select"
    bool CBdonotscanVisible = false;  // "Do &not scan COM ports"
    // AllDisable moves the keyboard focus to "Do not scan" while it is visible,
    // so that no button about to be disabled keeps it. The window acts on it and
    // clears it.
    bool focusToDoNotScan = false;
    bool LBhiddevsVisible = false;  // the USB device list
    bool LBhiddevsEnabled = false;
    // Its place: designed at HidListTop, it grows upwards over the status panel
    // (whose top is StatusPanelTop) when it offers many devices. The window
    // sets the two designed values from its controls at creation. Its entries
    // are the session's USB state. Like the focus above, focusToHidList is a
    // request the window acts on and clears.
    int HidListTop = 289;
    int StatusPanelTop = 48;
    int LBhiddevsTop = 289;
    int LBhiddevsHeight = 32;
    bool focusToHidList = false;
    std::string Lver;          // caption and version of the loaded image
    std::string statusPanel0;  // fixed text: this tool and its build date
    std::string statusPanel1;  // the chosen link: " COM3", " &USB", or the USB product
    bool windowEnabled = true;  // the main window takes input
    bool inputEnabled = true;   // input to the whole application (dialogs included)
};

// What belongs to the application object rather than to a window: the
// positional words of the command line (our own --options removed), read by the
// run for its region and serial-number words and by image loading for
// "OVERWRITE", and the request to end the program.
struct AppState {
    std::vector<std::string> arguments;
    // Set by the Program command after an automatic run, by the start-up without
    // firmware in the FULL modes, and by the catalogue and the run on their fatal
    // errors. The work in progress runs on; further modal boxes close at once;
    // the program ends when control returns to the front end's event loop, with
    // the exit code as it stands.
    bool terminationRequested = false;
};

}  // namespace isp
