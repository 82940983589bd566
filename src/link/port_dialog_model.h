#pragma once
#include <functional>
#include <string>

#include "link/port_options.h"
#include "link/tamrs.h"

namespace isp {

struct MainOptions;

// The captions of the port dialog.
struct PortDialogCaptions {
    std::string form = "Choose port";
    std::string slow = "&Slow mode";
    std::string restart = "&Restart";
    std::string rs485 = "Us&e RS-485";
    std::string direct = "&Direct connection";
    std::string logging = "Lo&gging";
    std::string noEncryption = "No encry&ption";
    std::string valtrix2 = "&VALTRIX 2 expanders";
    std::string scan = "S&can";
    std::string ok = "&Ok";
    std::string cancel = "Cance&l";
};

// What the port dialog (TISP_RS) shows and edits, without any widget: the port
// list of the serial port component, the port options of the session, and the
// state of the dialog's own controls. The window renders it and forwards the
// user's clicks; the console front end does the same on the terminal; tests
// drive it directly.
class PortDialogModel {
public:
    // Hooks the component's click event for the life of the model.
    PortDialogModel(TAMRS& rs, PortOptions& options, const MainOptions& main);
    ~PortDialogModel();
    PortDialogModel(const PortDialogModel&) = delete;
    PortDialogModel& operator=(const PortDialogModel&) = delete;

    TAMRS& Ports() { return rs_; }
    const TAMRS& Ports() const { return rs_; }
    PortOptions& Options() { return options_; }
    const PortOptions& Options() const { return options_; }

    // Once at program start: the port list without a scan.
    void FormCreate();
    // Each time the dialog is shown, and the Scan button: rebuild and test the
    // list, keep the checked port when its caption is unchanged.
    void FormShow();
    // OK is usable exactly while an enabled port entry is checked.
    void AMRSClick();
    // Sets every caption of the dialog.
    void SetCaptions() { captions = PortDialogCaptions{}; }

    // A user click on port entry `index` (0 = none).
    void ClickPort(int index) { rs_.Click(index); }
    // What OK/Cancel would leave: OK only counts while Bok is enabled.
    bool CanAccept() const { return BokEnabled && ControlsEnabled; }

    PortDialogCaptions captions;
    bool ListVisible = true;      // AMRS shown (hidden while the list is rebuilt)
    bool ControlsEnabled = true;  // every control of the form (off during a scan)
    bool BscanVisible = true;     // hidden while "Do not scan COM ports" is ticked
    bool BokEnabled = false;
    int FocusIndex = -1;          // the entry to give the focus; -1 = none
    int ShowCount = 0;            // FormShow runs so far: a view moves the focus once per run

    // Raised after every change a view must show (scan start and end, clicks).
    std::function<void()> OnChanged;

private:
    void Changed() {
        if (OnChanged) OnChanged();
    }

    TAMRS& rs_;
    PortOptions& options_;
    const MainOptions& main_;
    std::function<void()> savedClick_;
};

}  // namespace isp
