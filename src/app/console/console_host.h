#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "app/console/console_printer.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "platform/qt/qt_event_pump.h"

namespace isp {

struct Session;
class Shell;
class UsbHid;

// The Host of the console front end. The status panel is printed line by line
// on standard output; questions and dialogs are asked on the terminal when
// standard input is one, and otherwise answered No (dialogs cancelled), saying
// so; a stop signal pending (Ctrl+C) answers every question No. Event pumping
// serves Qt's events (the 100 ms timer, the stop signal, input on the open
// serial line) and blocks, when nothing is pending, until the next of them or
// for the time asked.
class ConsoleHost : public Host {
public:
    struct Terminal {
        std::FILE* out = stdout;
        bool outIsTerminal = false;  // rewrite lines in place
        bool colour = false;         // ANSI colours for the attributes
        int inFd = 0;                // where answers are read
        bool inIsTerminal = false;   // someone can answer
        int stopFd = -1;             // readable while a stop signal is pending; -1 none
        // Where questions and dialogs go when someone can answer; nullptr = out.
        // When the output is a file, the person at the terminal still sees them.
        std::FILE* ask = nullptr;
    };

    ConsoleHost(Session& session, const Terminal& terminal);

    void SetShell(Shell* shell) { shell_ = shell; }
    // The USB link: served on every pump; its device list, while the run asks
    // for a choice, is printed as a numbered list and answered on the terminal.
    void SetUsb(UsbHid* usb) { usb_ = usb; }
    ConsolePrinter& Printer() { return printer_; }

    // A line of its own on the output (a note of the front end).
    void Note(const std::string& text);

    TAMStatus& Panel() override { return panel_; }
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

private:
    // Prints `text` without a line end and reads one line of answer. False at the
    // end of input, on a stop signal or once the program is to end.
    bool Ask(const std::string& prompt, std::string& answer);
    bool ReadLine(std::string& line);
    // Whether a question can be put at all; otherwise says why and returns false.
    bool CanAsk(const char* outcome);
    // Put: questions and dialogs; Print: the program's output.
    void Put(const std::string& text);
    void Print(const std::string& text);
    // The USB device list while the run waits for a choice.
    void ShowHidList();
    void ReadHidChoice();
    bool ServeUsb();  // true when it took a report

    Session& session_;
    Terminal term_;
    TAMStatus panel_;
    ConsolePrinter printer_;
    Shell* shell_ = nullptr;
    UsbHid* usb_ = nullptr;
    QtEventPump pump_;
    std::string shownLabel_;
    std::vector<std::string> shownHidList_;
    bool hidListShown_ = false;
    std::string hidAnswer_;
};

// A message for the terminal: CR LF and CR become line ends.
std::string ConsoleText(const std::string& text);
// A caption for the terminal: as ConsoleText, and the '&' accelerator marks are
// dropped ("&&" is one '&').
std::string ConsoleCaption(const std::string& text);

}  // namespace isp
