#include "app/console/console_printer.h"

#include <algorithm>

namespace isp {

namespace {
constexpr int kCellWidth = 8, kCellHeight = 16;
constexpr int kPanelWidth = 672, kPanelHeight = 240;

std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Attribute bits 1 red, 2 green, 4 blue are the ANSI colour numbers 30 + bits;
// 8 is bold. No colour bit: the terminal's own colour.
std::string AnsiFor(uint8_t attr) {
    std::string s = "\033[0";
    if (attr & kAttrBold) s += ";1";
    if (attr & 7) s += ";" + std::to_string(30 + (attr & 7));
    return s + "m";
}
}  // namespace

ConsolePrinter::ConsolePrinter(TAMStatus& panel, std::FILE* out, bool terminal, bool colour)
    : panel_(panel), out_(out), terminal_(terminal), colour_(colour) {}

void ConsolePrinter::MeasureCell(int& width, int& height) {
    width = kCellWidth;
    height = kCellHeight;
}

void ConsolePrinter::PanelSize(int& width, int& height) {
    width = kPanelWidth;
    height = kPanelHeight;
}

std::string ConsolePrinter::Compose(const TAMStatus& panel) {
    if (panel.LineCount() == 0) return {};
    const std::string& text = panel.CurrentText();
    const std::string& word = panel.StatusText();
    const std::string& line = panel.Line(panel.LineCount()).text;
    // The panel's line holds everything when the text and the word fit with the
    // two blanks between them.
    if (text.size() + 2 + word.size() <= line.size() || (word.empty() && text.size() <= line.size()))
        return TrimRight(line);
    if (word.empty()) return text;
    return text + "  " + word;
}

std::string ConsolePrinter::Coloured() const {
    if (!colour_ || panel_.LineCount() == 0) return pendingText_;
    const StatusLine& line = panel_.Line(panel_.LineCount());
    const std::string& shown = pendingText_;
    std::string r;
    uint8_t current = 0;
    bool fromPanel = shown.size() <= line.text.size() && line.text.compare(0, shown.size(), shown) == 0;
    // Where the line is not the panel's (a long text), only the status word has
    // a colour: that of the panel's last column.
    uint8_t wordAttr = line.text.empty() ? 0 : line.attr[line.text.size()];
    size_t wordStart = shown.size() - std::min(shown.size(), panel_.StatusText().size());
    for (size_t i = 0; i < shown.size(); ++i) {
        uint8_t a = fromPanel ? line.attr[i + 1] : (i >= wordStart ? wordAttr : 0);
        if (a != current) {
            r += AnsiFor(a);
            current = a;
        }
        r += shown[i];
    }
    if (current != 0) r += "\033[0m";
    return r;
}

void ConsolePrinter::Show(bool finished) {
    bool changed = !printedValid_ || pendingText_ != printedText_;
    if (terminal_) {
        if (changed) {
            std::fputs("\r", out_);
            std::fputs(Coloured().c_str(), out_);
            std::fputs("\033[K", out_);
            partial_ = true;
        }
        if (finished && partial_) {
            std::fputs("\n", out_);
            partial_ = false;
        }
    } else if (finished && changed) {
        std::fputs((pendingText_ + "\n").c_str(), out_);
    }
    if (changed && (terminal_ || finished)) {
        printedText_ = pendingText_;
        printedValid_ = true;
    }
    std::fflush(out_);
}

void ConsolePrinter::Redrawn(int, int) {
    // The panel was cleared: whatever was on it is finished.
    if (panel_.LineCount() == 0) {
        if (pending_) Show(true);
        pending_ = false;
        printedValid_ = false;
        linesSeen_ = panel_.LinesStarted();
        return;
    }
    if (panel_.LinesStarted() != linesSeen_) {
        if (pending_) Show(true);
        linesSeen_ = panel_.LinesStarted();
        printedValid_ = false;
    }
    pending_ = true;
    pendingText_ = Compose(panel_);
    if (terminal_) Show(false);
}

void ConsolePrinter::BreakLine() {
    if (!pending_) return;
    if (terminal_) {
        // The line stays as it was put out; it is printed again only when it changes.
        if (partial_) std::fputs("\n", out_);
        partial_ = false;
        std::fflush(out_);
        return;
    }
    Show(true);
}

void ConsolePrinter::Finish() {
    if (pending_) Show(true);
    pending_ = false;
}

}  // namespace isp
