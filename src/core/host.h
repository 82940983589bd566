#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

class TAMStatus;
class PortDialogModel;  // the port dialog's content and logic (serial port layer)

// The buttons of a message box and the answer given.
enum class BoxKind : int {
    Info = 0,        // OK only (also any unknown kind)
    Confirm = 1,     // Yes, No
    Warning = 2,     // Yes, No, warning look
    ConfirmAll = 3,  // Yes, No, Yes to All
    WarningAll = 4,  // Yes, No, Yes to All, warning look
};
enum class BoxAnswer { Yes, No, YesToAll, Ok, Closed };

// One entry of the choose-hardware and address lists.
struct ChoiceItem {
    std::string text;
    int number = 0;
};
// One entry of the expanders check list.
struct CheckItem {
    std::string text;
    int number = 0;
    bool enabled = true;
    bool checked = false;
};

// Everything the engine needs from the outside world except time and devices:
// the status panel, questions, dialogs, the window's busy state and the event
// pump. Implemented by the Qt window, by the console front end and, in tests, by
// a scripted host that queues answers and records the screen.
class Host {
public:
    virtual ~Host() = default;

    // The status panel; views repaint from it.
    virtual TAMStatus& Panel() = 0;

    // Shows a message box of `kind` and returns the button pressed.
    virtual BoxAnswer MessageBox(const std::string& text, BoxKind kind) = 0;

    // Choose-hardware / address dialog: caption, explanation (may be empty), items,
    // preselected number (-1 = none). Shown again and again until OK with an item
    // selected (answer in `number`, true) or anything else (false).
    virtual bool ChooseItem(const std::string& caption, const std::string& info,
                            const std::vector<ChoiceItem>& items, int preselect, int& number) = 0;

    // Expanders check list: the user ticks items; true on OK.
    virtual bool ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) = 0;

    // Text input box: true on OK, `value` holds the text.
    virtual bool InputText(const std::string& caption, const std::string& prompt, std::string& value) = 0;

    // The port settings dialog, shown modally over `model`; true on OK.
    virtual bool RunPortDialog(PortDialogModel& model) = 0;

    // The information window with `text`, modal.
    virtual void ShowInfo(const std::string& text) = 0;

    // Busy/idle look of the main window (icons, enabled states); the logic of what
    // to show lives in the shell, the host only paints it.
    virtual void ApplyWindowState() = 0;

    // The main window's busy and idle states. The run enters the busy state at
    // its start (stopToo: Stop disabled as well, and all input). The window and
    // console hosts hand these to their shell, whose logic sets the icons and
    // check boxes, keeps or forgets the chosen port and clears the Stop flags.
    virtual void AllDisable(bool stopToo) = 0;
    virtual void AllEnable() = 0;

    // Serves pending window events, timers and input. When nothing is pending it
    // blocks for at most `maxWaitMs` waiting for serial input, a HID report or a
    // window event, so that wait loops never spin.
    virtual void PumpEvents(uint32_t maxWaitMs) = 0;
};

// The yes/no question of the run. A non-zero counter answers yes without asking
// and is decreased; otherwise the box is shown: Yes answers yes and, for kinds 1
// and 2, sets the counter to 3; Yes to All answers yes and sets it to 130; any
// other button answers no.
bool AskUser(Host& host, const std::string& message, BoxKind kind, uint8_t& counter);

}  // namespace isp
