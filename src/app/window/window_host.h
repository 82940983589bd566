#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/host.h"
#include "platform/qt/qt_event_pump.h"

namespace isp {

struct Session;
class Shell;
class TispFORM;
class UsbHid;

// The Host of the window front end: the status panel is the main window's
// Info1, questions are message boxes over the main window, the dialogs are the
// modal dialog windows, and the window state decided by the shell is rendered on
// the main window's controls. Event pumping serves the Qt event loop and, when
// nothing is pending, sleeps in it until an event (serial input among them) or
// the wait's end.
class WindowHost : public Host {
public:
    WindowHost(TispFORM& form, Session& session);

    // The shell that owns the busy and idle states; set once it exists.
    void SetShell(Shell* shell) { shell_ = shell; }
    // The USB link, whose events every pump serves.
    void SetUsb(UsbHid* usb) { usb_ = usb; }

    TAMStatus& Panel() override;
    BoxAnswer MessageBox(const std::string& text, BoxKind kind) override;
    bool ChooseItem(const std::string& caption, const std::string& info, const std::vector<ChoiceItem>& items,
                    int preselect, int& number) override;
    bool ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) override;
    bool InputText(const std::string& caption, const std::string& prompt, std::string& value) override;
    bool RunPortDialog(PortDialogModel& model) override;
    void ShowInfo(const std::string& text) override;
    void ApplyWindowState() override;
    void AllDisable(bool stopToo) override;
    void AllEnable() override;
    void PumpEvents(uint32_t maxWaitMs) override;

    // A stand-in for the message box in tests: receives the text and the kind
    // and returns the button pressed. Empty: the real box is shown.
    std::function<BoxAnswer(const std::string&, BoxKind)> boxOverride;

private:
    void RenderHidList();

    TispFORM& form_;
    Session& session_;
    Shell* shell_ = nullptr;
    UsbHid* usb_ = nullptr;
    std::string appliedCaption_;
    std::vector<std::string> shownHidList_;
    QtEventPump pump_;
};

}  // namespace isp
