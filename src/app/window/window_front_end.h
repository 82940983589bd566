#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/run_services.h"
#include "app/shell/shell.h"
#include "app/window/main_form.h"
#include "app/window/window_host.h"
#include "engine/context.h"
#include "engine/session.h"
#include "link/tamrs.h"
#include "link/usb_hid.h"

namespace isp {

class Clock;
class HidBackend;
class OwnExecutable;
class SerialBackend;
class Settings;

// Everything the window front end is made of, wired together: the session, the
// main window, its host, the serial port component, the subsystems the commands
// call, and the shell. Needs a QApplication. RunWindowFrontEnd makes one with the
// machine's clock and ports; tests make one with a virtual clock and fakes.
struct WindowFrontEnd {
    // Makes the subsystems the commands call, once the context exists.
    using ServicesFactory = std::function<std::unique_ptr<RunServices>(Context&)>;

    // Without a factory the commands call the program's own Subsystems.
    WindowFrontEnd(const Settings& settings, Clock& clock, SerialBackend& serial, OwnExecutable& exe,
                   HidBackend* hid, const ServicesFactory& makeServices = {});

    // FormCreate, placement, the status panel set up at 10 points, the window
    // shown and painted, the 100 ms timer started, then the program start of
    // the shell with the positional words of the command line.
    void Start(const std::vector<std::string>& words);

    Session session;
    TispFORM form;
    WindowHost host;
    TAMRS rs;
    Context ctx;
    // The USB link's events (input reports, arrival and removal) are served
    // by the host's pump and the 100 ms timer.
    UsbHid usb;
    std::unique_ptr<RunServices> services;
    Shell shell;

private:
    // Runs a command of the window, then ends the event loop when the command
    // asked for the program to end.
    void Command(const std::function<void()>& command);
};

}  // namespace isp
