/*
 * Puts the program's boxes, lists and dialogs to the user as text: each question is written out, a
 * line is read back, and the result is returned or written into the caller's data. Blocking
 * questions take their line through Ask and ReadLine, which give up when a stop is pending, so a
 * false result has to be treated as a cancel. The USB device list works differently:
 * ApplyWindowState prints it and returns, and PumpEvents gathers the typed answer piece by piece
 * while the run goes on. Both ways read the same input descriptor one byte at a time, so neither
 * may buffer ahead of the line it needs.
 */
#include "app/console/console_host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <QCoreApplication>

#include "app/shell/shell.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/usb_hid.h"

namespace isp {

namespace {

// While waiting for an answer the Qt events are still served (the keep-alive
// timer, the stop signal), as a modal box serves the window's messages.
constexpr int kAnswerPollMs = 100;

// Only ASCII letters change, whatever the locale; the bytes of UTF-8 characters pass through
// untouched.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// A whole decimal number from 1 to `max`; 0 otherwise.
int Number(const std::string& s, size_t max) {
    // Six digits at most keep the value below a million, so the sum cannot overflow. Callers read
    // 0 as "not a valid choice", which works because lists are numbered from 1.
    if (s.empty() || s.size() > 6) return 0;
    size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v >= 1 && v <= max ? static_cast<int>(v) : 0;
}

// "   3) " for item 3 of a numbered list.
std::string Numbered(size_t i) {
    // One digit gets three blanks and two digits get two, so 3 and 12 line up at the bracket; from
    // 100 on the column shifts right.
    std::string n = std::to_string(i);
    return std::string(n.size() < 2 ? 4 - n.size() : 2, ' ') + n + ") ";
}

// Runs of separators give no empty words: "1, 3" becomes "1" and "3", and "," alone gives an empty
// list.
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> r;
    std::string w;
    for (char c : s) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!w.empty()) r.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    // The last word has no separator behind it to push it.
    if (!w.empty()) r.push_back(w);
    return r;
}

}  // namespace

namespace {
// Turns CR and CRLF into a plain newline. In a caption a single & marks the shortcut key and is
// dropped, while && stands for a real one: "&Save && exit" becomes "Save & exit". Other text keeps
// its & characters.
std::string Flatten(const std::string& text, bool caption) {
    std::string r;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            // Skips the LF of a CRLF pair, which would otherwise give a second newline.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            r += '\n';
        } else if (c == '&' && caption) {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                r += '&';
                ++i;
            }
        } else {
            r += c;
        }
    }
    return r;
}
}  // namespace

std::string ConsoleText(const std::string& text) { return Flatten(text, false); }
std::string ConsoleCaption(const std::string& text) { return Flatten(text, true); }

ConsoleHost::ConsoleHost(Session& session, const Terminal& terminal)
    : session_(session), term_(terminal), printer_(panel_, terminal.out, terminal.outIsTerminal, terminal.colour) {
    panel_.SetView(&printer_);
}

void ConsoleHost::Print(const std::string& text) {
    std::fputs(text.c_str(), term_.out);
    std::fflush(term_.out);
}

// Questions go to the separate ask stream when someone is at the terminal and there is one, so
// they stay out of what is written to term_.out. Without a terminal they go to term_.out with
// everything else.
void ConsoleHost::Put(const std::string& text) {
    std::FILE* f = term_.inIsTerminal && term_.ask ? term_.ask : term_.out;
    std::fputs(text.c_str(), f);
    std::fflush(f);
}

// BreakLine comes first because the printer writes to the same output stream.
void ConsoleHost::Note(const std::string& text) {
    printer_.BreakLine();
    Print(ConsoleText(text) + "\n");
}

// Reads one line without its line end. False means a stop, a failed poll, or an end of input with
// nothing typed; the line may then hold a partial answer. Text cut off by the end of input still
// counts: "y" without a newline is returned as "y", and the next call gives false.
bool ConsoleHost::ReadLine(std::string& line) {
    line.clear();
    for (;;) {
        // After Stop (served by the event loop below, or before the question) the
        // run only unwinds: it gets No without waiting for anyone.
        if (session_.app.terminationRequested || session_.run.StopPressed) return false;
        // The stop descriptor is optional: when it is negative only the first entry is polled. The
        // timeout brings the loop back to the flags above even if nobody types.
        pollfd fds[2] = {{term_.inFd, POLLIN, 0}, {term_.stopFd, POLLIN, 0}};
        int n = ::poll(fds, term_.stopFd >= 0 ? 2 : 1, kAnswerPollMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pending stop answers No; the stop itself is served by the event loop.
        if (term_.stopFd >= 0 && (fds[1].revents & POLLIN)) return false;
        if (n == 0) {
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            continue;
        }
        // Hang-up and error are handled like input so that read reports the end; left out, poll
        // would return at once each time and the loop would spin.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c;
            ssize_t r = ::read(term_.inFd, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return !line.empty();
            if (c == '\n') return true;
            if (c != '\r') line += c;
        }
    }
}

// Trimming makes an answer of blanks the same as a bare Enter, which several callers take as "keep
// what is shown". When no line comes, the newline closes the prompt the user never finished.
bool ConsoleHost::Ask(const std::string& prompt, std::string& answer) {
    Put(prompt);
    if (!ReadLine(answer)) {
        Put("\n");
        return false;
    }
    answer = Trim(answer);
    return true;
}

// The outcome is only the text to print; the caller has to return the matching result itself.
// Callers write their question or list first, so the output shows what was left unanswered.
bool ConsoleHost::CanAsk(const char* outcome) {
    if (term_.inIsTerminal) return true;
    Put(std::string("  -> ") + outcome + " (no terminal to answer)\n");
    return false;
}

// Kinds that ask nothing are printed and return Ok without waiting for a key. For the others, no
// terminal means No, and a stop or the end of input means Closed. An answer that is not
// understood, an empty one included, brings the same prompt again.
BoxAnswer ConsoleHost::MessageBox(const std::string& text, BoxKind kind) {
    // Once the program is to end, further boxes close at once.
    if (session_.app.terminationRequested) return BoxAnswer::Closed;
    printer_.BreakLine();
    std::string t = ConsoleText(text);
    bool all = kind == BoxKind::ConfirmAll || kind == BoxKind::WarningAll;
    bool warning = kind == BoxKind::Warning || kind == BoxKind::WarningAll;
    if (kind != BoxKind::Confirm && kind != BoxKind::Warning && !all) {
        Print(t + "\n");
        return BoxAnswer::Ok;
    }
    std::string prompt = (warning ? "Warning: " : "") + t + (all ? " [y/n/a] " : " [y/n] ");
    if (!term_.inIsTerminal) {
        Put(prompt + "\n");
        CanAsk("No");
        return BoxAnswer::No;
    }
    for (;;) {
        std::string a;
        if (!Ask(prompt, a)) return BoxAnswer::Closed;
        a = Lower(a);
        if (a == "y" || a == "yes") return BoxAnswer::Yes;
        if (a == "n" || a == "no") return BoxAnswer::No;
        if (all && (a == "a" || a == "all")) return BoxAnswer::YesToAll;
    }
}

// The user picks by position in the list, the caller gets the item's own number. With items
// numbered 4 and 7 and a preselect of 7, the second line is marked; Enter gives k = 2 and returns
// 7. If no item matches the preselect, Enter only asks again. On false, number is left as it was.
bool ConsoleHost::ChooseItem(const std::string& caption, const std::string& info,
                             const std::vector<ChoiceItem>& items, int preselect, int& number) {
    if (session_.app.terminationRequested) return false;
    printer_.BreakLine();
    Put(ConsoleCaption(caption) + "\n");
    if (!info.empty()) Put(ConsoleText(info) + "\n");
    int preselected = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        bool sel = preselect >= 0 && items[i].number == preselect;
        if (sel) preselected = static_cast<int>(i) + 1;
        std::string num = Numbered(i + 1);
        Put(num + ConsoleText(items[i].text) + (sel ? "   (selected)" : "") + "\n");
    }
    if (!CanAsk("cancelled")) return false;
    for (;;) {
        std::string a;
        if (!Ask(preselected ? "Number (Enter keeps the selection, q cancels): " : "Number (q cancels): ", a))
            return false;
        if (Lower(a) == "q") return false;
        int k = a.empty() ? preselected : Number(a, items.size());
        if (k > 0) {
            number = items[static_cast<size_t>(k - 1)].number;
            return true;
        }
    }
}

// The answer replaces the whole set of ticks instead of switching single ones: with 1 and 2
// ticked, "2 3" leaves 2 and 3. Enter keeps the ticks, and a lone comma clears them, as it is not
// empty but holds no words.
bool ConsoleHost::ChooseChecked(const std::string& caption, std::vector<CheckItem>& items) {
    if (session_.app.terminationRequested) return false;
    printer_.BreakLine();
    Put(ConsoleCaption(caption) + "\n");
    for (size_t i = 0; i < items.size(); ++i) {
        std::string num = Numbered(i + 1);
        const CheckItem& it = items[i];
        Put(num + std::string(it.checked ? "[x] " : "[ ] ") + ConsoleText(it.text) +
            (it.enabled ? "" : "   (cannot be chosen)") + "\n");
    }
    if (!CanAsk("cancelled")) return false;
    for (;;) {
        std::string a;
        if (!Ask("Numbers to tick, separated by blanks (Enter keeps the ticks shown, q cancels): ", a)) return false;
        if (Lower(a) == "q") return false;
        if (a.empty()) return true;
        // The new ticks are gathered apart, so that one bad or disabled number rejects the whole
        // answer and leaves the items unchanged.
        std::vector<bool> tick(items.size(), false);
        bool ok = true;
        for (const std::string& w : Words(a)) {
            int k = Number(w, items.size());
            if (k == 0 || !items[static_cast<size_t>(k - 1)].enabled) ok = false;
            else tick[static_cast<size_t>(k - 1)] = true;
        }
        if (!ok) continue;
        for (size_t i = 0; i < items.size(); ++i) items[i].checked = tick[i];
        return true;
    }
}

// Enter keeps the value shown in brackets, so an existing value can be replaced here but not
// emptied.
bool ConsoleHost::InputText(const std::string& caption, const std::string& prompt, std::string& value) {
    if (session_.app.terminationRequested) return false;
    printer_.BreakLine();
    Put(ConsoleCaption(caption) + "\n");
    if (!CanAsk("cancelled")) return false;
    std::string a;
    if (!Ask(ConsoleText(prompt) + (value.empty() ? "" : " [" + value + "]") + ": ", a)) return false;
    if (!a.empty()) value = a;
    return true;
}

bool ConsoleHost::RunPortDialog(PortDialogModel& model) {
    if (session_.app.terminationRequested) return false;
    printer_.BreakLine();
    // The entries point into the model, so a switched option takes effect there at once and the
    // next round prints its new state.
    struct Option {
        char key;
        CheckOption* box;
        const std::string* caption;
    };
    PortOptions& o = model.Options();
    // The letters q and c are taken by the commands tested before this table, so an option must
    // not use them.
    const Option options[] = {
        {'s', &o.CBslow, &model.captions.slow},        {'r', &o.CBrst, &model.captions.restart},
        {'e', &o.CBrs485, &model.captions.rs485},      {'d', &o.CBdirectRS, &model.captions.direct},
        {'v', &o.CBvaltrix2expanders, &model.captions.valtrix2},
    };
    for (;;) {
        Put(ConsoleCaption(model.captions.form) + "\n");
        // Fetched anew in each round, since a new scan may change the list. Entry 0 is not shown,
        // which makes the printed number the same as the index handed to ClickPort.
        const std::vector<PortEntry>& radios = model.Ports().Radios;
        for (size_t i = 1; i < radios.size(); ++i) {
            std::string num = Numbered(i);
            Put(num + ConsoleCaption(radios[i].caption) + (radios[i].enabled ? "" : "   (not available)") + "\n");
        }
        if (radios.size() <= 1) Put("  (no serial port found)\n");
        for (const Option& op : options)
            if (op.box->visible)
                Put(std::string("  ") + op.key + ") [" + (op.box->checked ? "x" : " ") + "] " +
                    ConsoleCaption(*op.caption) + "\n");
        if (!CanAsk("cancelled")) return false;
        std::string a;
        if (!Ask("Port number, option letter to switch it, c to scan again, q to cancel: ", a)) return false;
        std::string l = Lower(a);
        if (l == "q") return false;
        if (l == "c") {
            model.FormShow();
            continue;
        }
        bool handled = false;
        for (const Option& op : options)
            if (l.size() == 1 && l[0] == op.key && op.box->visible) {
                op.box->checked = !op.box->checked;
                handled = true;
            }
        if (handled) continue;
        // The size check also keeps size() - 1 from wrapping round when the list is empty.
        int k = radios.size() > 1 ? Number(a, radios.size() - 1) : 0;
        if (k > 0) {
            model.ClickPort(k);
            if (model.CanAccept()) return true;
            Put("  that port cannot be used now\n");
        }
    }
}

void ConsoleHost::ShowInfo(const std::string& text) {
    printer_.BreakLine();
    Print(ConsoleText(text) + "\n");
}

// May be called again and again: the label is printed only when it differs from the last one seen.
// An emptied label is remembered but not printed, so the same firmware is announced again if it
// comes back.
void ConsoleHost::ApplyWindowState() {
    // The version label tells which firmware the program is about to write.
    const std::string& label = session_.window.Lver;
    if (label != shownLabel_) {
        shownLabel_ = label;
        std::string flat = ConsoleText(label);
        for (char& c : flat)
            if (c == '\n') c = ' ';
        if (!flat.empty()) Note("Firmware: " + flat);
    }
    ShowHidList();
}

// Prints the list when it first shows and again when its names change, not on each call. Hiding it
// forgets both the names and any half-typed answer, so the next showing starts afresh.
void ConsoleHost::ShowHidList() {
    const WindowState& w = session_.window;
    if (!w.LBhiddevsVisible || !w.LBhiddevsEnabled) {
        hidListShown_ = false;
        shownHidList_.clear();
        hidAnswer_.clear();
        return;
    }
    std::vector<std::string> names;
    for (const auto& e : session_.usb.List) names.push_back(e.name);
    if (hidListShown_ && names == shownHidList_) return;
    hidListShown_ = true;
    shownHidList_ = names;
    printer_.BreakLine();
    Put("USB devices:\n");
    for (size_t i = 0; i < names.size(); ++i) Put(Numbered(i + 1) + names[i] + "\n");
    // Without a terminal the run waits until all but one are unplugged, or Stop.
    if (CanAsk("unplug all devices but one"))
        Put("Number of the USB device (q stops): ");
}

// Takes only what is already typed, without waiting, because it runs inside the event pump. An
// unfinished line stays in hidAnswer_ for the next call: "1" now and the newline later still
// choose the first device.
void ConsoleHost::ReadHidChoice() {
    if (!hidListShown_ || !term_.inIsTerminal || !usb_) return;
    pollfd p{term_.inFd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
        char c;
        if (::read(term_.inFd, &c, 1) != 1) return;
        if (c == '\r') continue;
        if (c != '\n') {
            hidAnswer_ += c;
            continue;
        }
        const std::string a = Trim(hidAnswer_);
        hidAnswer_.clear();
        if (Lower(a) == "q") {
            // Stop, as Esc in the window.
            session_.run.Stop();
            return;
        }
        const int k = Number(a, session_.usb.List.size());
        if (k > 0) {
            // The list is numbered from 1 for the user, the window's handler counts from 0.
            // Returning here leaves further input for the next question.
            usb_->LBhiddevsDblClick(k - 1);
            return;
        }
        Put("Number of the USB device (q stops): ");
    }
}

void ConsoleHost::AllDisable(bool stopToo) {
    if (shell_) shell_->AllDisable(stopToo);
}

void ConsoleHost::AllEnable() {
    if (shell_) shell_->AllEnable();
}

// USB is served before the wait and again after it, so a report that ends the wait is handled in
// this same call.
void ConsoleHost::PumpEvents(uint32_t maxWaitMs) {
    // A report taken now is input for the wait: no sleep.
    if (ServeUsb()) maxWaitMs = 0;
    if (maxWaitMs != 0 && usb_ && usb_->HasDevice() && usb_->Backend()) {
        // The chosen USB device's input reports arrive on its backend, not
        // through Qt's dispatcher: sleep on them instead.
        QCoreApplication::processEvents();
        // This sleep uses up the whole wait, so Pump below gets 0 and does not wait a second time.
        // Qt events are served just before it, as none run while it sleeps.
        usb_->Backend()->WaitReadable(maxWaitMs);
        maxWaitMs = 0;
    }
    pump_.Pump(maxWaitMs);
    ServeUsb();
}

// The result tells only whether the USB side took something; a typed device choice does not count.
bool ConsoleHost::ServeUsb() {
    if (!usb_) return false;
    const bool took = usb_->Serve();
    ReadHidChoice();
    return took;
}

}  // namespace isp
