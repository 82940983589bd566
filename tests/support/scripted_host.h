#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/status_panel.h"
#include "link/usb_hid.h"
#include "platform/clock.h"

namespace isp::test {

// A host for tests: answers come from queues, every question and status line is
// recorded, and pumping events advances the virtual clock instead of waiting: to
// the next moment something falls due on it (a byte arriving, a scheduled call),
// or by the whole time the pump may wait when nothing does.
class ScriptedHost : public Host, public TAMStatus::View {
public:
    explicit ScriptedHost(VirtualClock* clock = nullptr) : clock_(clock) {
        panel_.SetView(this);
        panel_.AMinit();
    }

    TAMStatus& Panel() override { return panel_; }

    BoxAnswer MessageBox(const std::string& text, BoxKind kind) override {
        questions.push_back(text);
        kinds.push_back(kind);
        if (boxAnswers.empty()) return kind == BoxKind::Info ? BoxAnswer::Ok : BoxAnswer::No;
        BoxAnswer a = boxAnswers.front();
        boxAnswers.pop_front();
        return a;
    }
    bool ChooseItem(const std::string& caption, const std::string&, const std::vector<ChoiceItem>& items, int,
                    int& number) override {
        questions.push_back(caption);
        lastChoices = items;
        if (choiceAnswers.empty()) return false;
        number = choiceAnswers.front();
        choiceAnswers.pop_front();
        return number >= 0;
    }
    bool ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) override {
        questions.push_back(caption);
        if (checkAnswers.empty()) return false;
        auto numbers = checkAnswers.front();
        checkAnswers.pop_front();
        for (auto& it : items) {
            it.checked = false;
            for (int n : numbers)
                if (n == it.number && it.enabled) it.checked = true;
        }
        return true;
    }
    bool InputText(const std::string& caption, const std::string& prompt, std::string& value) override {
        questions.push_back(caption);
        prompts.push_back(prompt);
        inputValues.push_back(value);
        // A test that answers from what it is shown (the prompt) does so here.
        if (onInputText) return onInputText(prompt, value);
        if (textAnswers.empty()) return false;
        value = textAnswers.front();
        textAnswers.pop_front();
        return true;
    }
    bool RunPortDialog(PortDialogModel& model) override {
        ++portDialogs;
        // A test answers the dialog itself (clicks a port, presses OK) through
        // onPortDialog; otherwise the fixed result.
        if (onPortDialog) return onPortDialog(model);
        return portDialogResult;
    }
    void ShowInfo(const std::string& text) override { infoTexts.push_back(text); }
    void ApplyWindowState() override { ++windowStateChanges; }
    // Recorded; a test that needs the shell's real busy/idle logic forwards them.
    void AllDisable(bool stopToo) override {
        allDisables.push_back(stopToo);
        if (onAllDisable) onAllDisable(stopToo);
    }
    void AllEnable() override {
        ++allEnables;
        if (onAllEnable) onAllEnable();
    }
    void PumpEvents(uint32_t maxWaitMs) override {
        ++pumps;
        // A USB report taken now is input for the wait: the time does not move
        // on before the wait has seen it, as a real pump would not sleep.
        const bool took = serveUsb && serveUsb->Serve();
        if (onPump) onPump();
        if (clock_ && !took) clock_->AdvanceToNextEvent(maxWaitMs);
    }

    // TAMStatus::View: an 84 x 15 panel of 8 x 16 cells, like the window's.
    void MeasureCell(int& w, int& h) override { w = 8; h = 16; }
    void PanelSize(int& w, int& h) override { w = 672; h = 240; }
    void Redrawn(int, int) override {}
    void TitleChanged(const std::string&) override {}

    // Every line of the panel that was ever written, as "text|status".
    std::vector<std::string> Screen() const {
        std::vector<std::string> r;
        for (int i = 1; i <= panel_.LineCount(); ++i) r.push_back(panel_.Line(i).text);
        return r;
    }

    std::deque<BoxAnswer> boxAnswers;
    std::deque<int> choiceAnswers;
    std::deque<std::vector<int>> checkAnswers;
    std::deque<std::string> textAnswers;
    bool portDialogResult = false;
    std::vector<std::string> questions;
    std::vector<BoxKind> kinds;
    std::vector<ChoiceItem> lastChoices;
    std::vector<std::string> infoTexts;
    std::vector<std::string> prompts;      // of the text input box, in order
    std::vector<std::string> inputValues;  // the value each text input box offered
    std::function<bool(const std::string& prompt, std::string& value)> onInputText;
    int portDialogs = 0, windowStateChanges = 0, pumps = 0;
    std::function<void()> onPump;
    UsbHid* serveUsb = nullptr;  // served on every pump
    std::function<bool(PortDialogModel&)> onPortDialog;
    std::vector<bool> allDisables;
    int allEnables = 0;
    std::function<void(bool)> onAllDisable;
    std::function<void()> onAllEnable;

private:
    VirtualClock* clock_;
    TAMStatus panel_;
};

}  // namespace isp::test
