/*
 * Checks what ConsolePrinter writes while the TAMStatus panel it is attached to changes. Without a
 * terminal, a line is held back until the next one starts, the panel is cleared, or BreakLine or
 * Finish is called, so passing states of a line never show. On a terminal the current line is
 * redrawn in place. Make has to come before any use of the panel, and Out returns the whole text
 * so far.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console/console_printer.h"

namespace isp {
namespace {

// The printer writing into memory.
class Printed : public ::testing::Test {
protected:
    void Make(bool terminal, bool colour = false) {
        file_ = ::open_memstream(&buf_, &len_);
        printer_ = std::make_unique<ConsolePrinter>(panel, file_, terminal, colour);
        // Attached before AMinit, so the printer follows the panel from its first state.
        panel.SetView(printer_.get());
        panel.AMinit();
    }
    void TearDown() override {
        // The printer is destroyed only after this, so its destructor must not write to the closed
        // stream; tests call Finish for the last line.
        if (file_) std::fclose(file_);
        std::free(buf_);
    }
    std::string Out() {
        std::fflush(file_);
        return std::string(buf_, len_);
    }

    TAMStatus panel;
    std::unique_ptr<ConsolePrinter> printer_;

private:
    std::FILE* file_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(Printed, PlainOutputHasEachFinishedLineOnce) {
    Make(false);
    panel.AMadd("Connecting");
    // The word is set to end at column 84: 10 letters, 72 blanks and 2 letters here, 7 + 72 + 5
    // for "Writing" and "ERROR" below.
    panel.AMstatus("ok", 4, kAttrNormal);
    panel.AMadd("Writing");
    EXPECT_EQ(Out(), "Connecting" + std::string(72, ' ') + "ok\n");  // as the window shows it
    for (int i = 0; i <= 100; i += 10) panel.AMprogress(i, 100, 1);
    panel.AMstatus("ERROR", 4, kAttrError);
    panel.AMadd("");
    // Fills the empty line just added, and AMins appends to it, so the three calls make one line.
    panel.AMrep("Restarting");
    panel.AMins(" the device");
    printer_->Finish();
    EXPECT_EQ(Out(), "Connecting" + std::string(72, ' ') + "ok\n" +  //
                         "Writing" + std::string(72, ' ') + "ERROR\n" + "Restarting the device\n");
}

TEST_F(Printed, LongTextKeepsAllOfItAndTheWord) {
    Make(false);
    // 100 characters already pass column 84, so the word follows after two blanks instead of being
    // aligned.
    std::string text(100, 'x');
    panel.AMadd(text);
    panel.AMstatus("ok", 4, kAttrNormal);
    panel.AMadd("");
    printer_->Finish();
    EXPECT_EQ(Out(), text + "  ok\n\n");  // an empty line stays a line
}

TEST_F(Printed, ClearingThePanelFinishesItsLine) {
    Make(false);
    panel.AMadd("first run");
    panel.AMclear();
    panel.AMadd("second run");
    // "second run" is still the open line, so it is not out yet.
    EXPECT_EQ(Out(), "first run\n");
}

TEST_F(Printed, ScrollingDoesNotLoseLines) {
    Make(false);
    for (int i = 1; i <= 40; ++i) panel.AMadd("line " + std::to_string(i));
    printer_->Finish();
    std::string expect;
    for (int i = 1; i <= 40; ++i) expect += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(Out(), expect);
}

TEST_F(Printed, BreakLinePutsOutTheLineOnceBeforeAQuestion) {
    Make(false);
    panel.AMadd("Firmware in the device");
    // The line stays current after this, so the printer has to remember that it is already out.
    printer_->BreakLine();
    EXPECT_EQ(Out(), "Firmware in the device\n");
    printer_->Finish();  // unchanged: not again
    EXPECT_EQ(Out(), "Firmware in the device\n");
}

TEST_F(Printed, TerminalRewritesTheLineInPlace) {
    Make(true, true);
    panel.AMadd("Writing");
    // 1 of 2 gives "50%", which also ends at column 84: 7 + 74 + 3.
    panel.AMprogress(1, 2, 1);
    panel.AMstatus("ERROR", 4, kAttrError);
    panel.AMadd("next");
    std::string out = Out();
    // Each redraw returns to the line start, and the closing \033[K erases what a longer earlier
    // text left behind.
    EXPECT_EQ(out.find("\rWriting\033[K"), 0u) << out;
    EXPECT_NE(out.find("\rWriting" + std::string(74, ' ') + "50%\033[K"), std::string::npos);
    // the word with its two leading blanks in bold red, back to normal, the line end
    EXPECT_NE(out.find("Writing" + std::string(70, ' ') + "\033[0;1;31m  ERROR\033[0m\033[K\n"), std::string::npos)
        << out;
    // The 8 characters are the return, the four letters and the three of the erase sequence; no
    // line end follows, as the line is still open.
    EXPECT_EQ(out.substr(out.size() - 8), "\rnext\033[K");

    printer_->BreakLine();  // a question starts on a line of its own
    EXPECT_EQ(Out().back(), '\n');
    printer_->Finish();  // nothing changed: no second copy
    EXPECT_EQ(Out(), out + "\n");
}

}  // namespace
}  // namespace isp
