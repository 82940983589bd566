#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/status_panel.h"

namespace isp {

// Prints the status panel as lines of text. A line is printed once it is
// finished (the next line starts, the panel is cleared, or the program ends),
// with its status word at the right as the window shows it. On a terminal the
// line being worked on is shown at once and rewritten in place (carriage return)
// as its status word or percentage changes, and attribute colours become ANSI
// colours.
class ConsolePrinter : public TAMStatus::View {
public:
    // `terminal`: `out` is a terminal (rewrite in place); `colour`: it shows
    // ANSI colours.
    ConsolePrinter(TAMStatus& panel, std::FILE* out, bool terminal, bool colour);

    // The main window's panel: 84 columns of 8 x 16 cells, 15 rows.
    void MeasureCell(int& width, int& height) override;
    void PanelSize(int& width, int& height) override;
    void Redrawn(int firstLine, int lastLine) override;
    void TitleChanged(const std::string&) override {}

    // Before anything else is printed (a question, a note): the line being
    // worked on is put out as it stands, so that what follows starts on a line
    // of its own. The line is printed again when it changes afterwards.
    void BreakLine();
    // At the end: the last line, finished.
    void Finish();

    // The text of the current line as printed: the panel's line with trailing
    // blanks removed, or, when the text is longer than the panel, the whole text
    // followed by the status word.
    static std::string Compose(const TAMStatus& panel);

private:
    void Show(bool finished);
    std::string Coloured() const;

    TAMStatus& panel_;
    std::FILE* out_;
    bool terminal_;
    bool colour_;
    uint64_t linesSeen_ = 0;
    bool pending_ = false;      // a current line exists that is not printed finished
    std::string pendingText_;   // its text as last composed
    std::string printedText_;   // what was last put out for it
    bool printedValid_ = false; // printedText_ belongs to the current line
    bool partial_ = false;      // the terminal shows it without a line end
};

}  // namespace isp
