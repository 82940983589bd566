#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/run_services.h"
#include "core/device_registry.h"
#include "core/window_state.h"
#include "engine/context.h"

namespace isp {

// The main window's logic (TispFORM without its widgets): program start, the
// busy and idle states, the Program command with its pass loop, Stop, the
// keyboard, closing, the 100 ms timer and the exit code. It keeps what the
// window shows in session.window and tells the host to paint it through
// Host::ApplyWindowState(); the Qt window and the console front end both drive
// one Shell.
class Shell {
public:
    Shell(Context& ctx, RunServices& services);

    // Captions, the fixed status-bar text, the hidden controls.
    void FormCreate();

    // The program start after the window exists and the status panel is set
    // up: exit code and mode flags cleared, the command line read, the catalogue
    // built, the default image loaded, then either the idle state (and an
    // automatic run when a port is given) or, without firmware, the disabled
    // window and exit code 1 (FULL modes: termination requested). Finally the
    // program's folder becomes the current directory. `words` are the
    // positional words of the command line.
    void ProgramStart(const std::vector<std::string>& words);

    // Busy state: disabled pictures, check boxes hidden, Stop usable unless
    // `StopToo` (then all input is disabled too); clears the Stop flags.
    void AllDisable(bool StopToo);
    // Idle state; forgets the chosen port unless the last run reached the device
    // and ended with 4, 5 or 6; clears the Stop flags.
    void AllEnable();

    // The Program command: one or more passes of the run, then the port closed,
    // the "?" mark on failure, the idle state and the termination rules.
    void IprogramClick();
    // Stop (Esc): every wait of the run ends at its next step.
    void IstopClick();
    void IopenClick();
    // Info: the window busy (all input off) while the information window shows
    // what the program carries, then idle again.
    void IinfoClick();

    // Key preview by character code: 9 Ctrl+I, 15 Ctrl+O, 16 Ctrl+P, 27 Esc, each
    // only while its button is visible and enabled and input is not disabled.
    void FormKeyPress(int code);
    // Whether the window may close now: never while a run is in progress.
    bool FormClose();
    // The 100 ms timer: the link's keep-alive step.
    void ispTimerTimer();

    bool RunInProgress() const { return running_; }
    // How many Program commands have run (the automatic start included).
    int ProgramCommands() const { return programCommands_; }
    bool TerminationRequested() const;
    uint32_t ExitCode() const;
    // The process's exit status: the low byte of the exit code.
    int ExitStatus() const { return static_cast<int>(ExitCode() & 0xFF); }
    // True after a start without any firmware: every command stays disabled.
    bool NoFirmware() const { return noFirmware_; }
    const WindowState& Window() const;

private:
    void SetButton(ImageButtonState& b, bool enabled, const char* picture);
    bool PassLoopEnds();
    void DrawRunTag();

    Context& ctx_;
    RunServices& services_;
    bool running_ = false;
    int programCommands_ = 0;
    bool noFirmware_ = false;
};

// FormCreate placement: centred horizontally (left at least 0) and 200 pixels
// above the vertical centre (top 0 when that does not fit), leaving room below
// for the USB list and status lines.
struct WindowPlacement {
    int left = 0;
    int top = 0;
};
WindowPlacement PlaceMainWindow(int workWidth, int workHeight, int windowWidth, int windowHeight);

// The device-type sets of the shell (EndsPassLoopWhenCarried,
// ShowsDoNotScanOnUsb) are in the device registry.

}  // namespace isp
