/*
 * Drives a status panel through its public calls and checks what comes out: line text, one
 * attribute per character, the window title, redraw requests and change events. The fixture
 * connects the panel to a recording view, sets the button colours and calls AMinit, so each
 * fixture test starts from an empty panel of known size. The tests then add lines, write status
 * words or progress into the last line, and compare columns counted from 1. The colour test builds
 * panels of its own without a view, and the last test attaches an event recorder to the fixture's
 * panel.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status_panel.h"

namespace isp {
namespace {

// An 84 x 15 panel of 8 x 16 cells (the main window's) that records what the
// panel asks it to redraw and every title.
class RecordingView : public TAMStatus::View {
public:
    void MeasureCell(int& w, int& h) override { w = 8; h = 16; }
    // Divided by the cell size this gives 672 / 8 = 84 columns and 240 / 16 = 15 rows; the column
    // numbers in the tests depend on both.
    void PanelSize(int& w, int& h) override { w = 672; h = 240; }
    // Both ends are inclusive line numbers, so a single redrawn line arrives as a pair of equal
    // numbers.
    void Redrawn(int first, int last) override { redraws.push_back({first, last}); }
    void TitleChanged(const std::string& t) override { titles.push_back(t); }

    std::vector<std::pair<int, int>> redraws;
    std::vector<std::string> titles;
};

class StatusPanel : public ::testing::Test {
protected:
    StatusPanel() {
        panel.SetView(&view);
        panel.SetButtonColours(0x808080, 0x000000);
        panel.AMinit();
        // Drops whatever the setup asked to redraw, so a test counts only its own redraws. The
        // titles are not cleared, so tests look at the last one.
        view.redraws.clear();
    }
    // The characters from..to (1-based, inclusive) of line i and their attributes.
    std::string Text(int i, int from, int to) const {
        // The text is a string indexed from 0, so column 81 is index 80: Text(i, 81, 84) takes
        // four characters from index 80. A start beyond the end of the text makes substr throw.
        return panel.Line(i).text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
    }
    std::vector<int> Attrs(int i, int from, int to) const {
        std::vector<int> r;
        // Unlike the text, attr is indexed by the column number itself, so no 1 is subtracted
        // here.
        for (int j = from; j <= to; ++j) r.push_back(panel.Line(i).attr[static_cast<size_t>(j)]);
        return r;
    }

    // Declared before panel, which holds a pointer to it: members are destroyed in reverse order,
    // so the view outlives the panel.
    RecordingView view;
    TAMStatus panel;
};

TEST_F(StatusPanel, GeometryFollowsTheCellAndPanelSize) {
    EXPECT_EQ(panel.Columns(), 84);
    EXPECT_EQ(panel.Rows(), 15);
    EXPECT_EQ(panel.LineCount(), 0);
    panel.AMadd("Connecting");
    EXPECT_EQ(panel.Line(1).text.size(), 84u);  // padded to the column count
    EXPECT_EQ(panel.CurrentText(), "Connecting");
}

TEST_F(StatusPanel, FullPanelScrollsTextAndAttributesUp) {
    for (int i = 1; i <= 15; ++i) {
        panel.AMadd("line " + std::to_string(i));
        // Gives each of the 15 rows its own attribute, 1 to 15, so a row whose attributes did not
        // move with its text would show.
        panel.AMstatus("ok", 4, static_cast<uint8_t>(i % 16));
    }
    ASSERT_EQ(panel.LineCount(), 15);
    panel.AMadd("line 16");
    EXPECT_EQ(panel.LineCount(), 15);
    for (int i = 1; i <= 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Text(i, 1, 8), "line " + std::to_string(i + 1) + std::string(i + 1 < 10 ? 2 : 1, ' '));
        int a = (i + 1) % 16;
        EXPECT_EQ(Attrs(i, 81, 84), std::vector<int>(4, a));
        EXPECT_EQ(Text(i, 81, 84), "  ok");
    }
    EXPECT_EQ(panel.Line(15).text, "line 16" + std::string(77, ' '));
    // The new bottom row starts with cleared attributes and does not inherit those of the row that
    // stood there before.
    EXPECT_EQ(Attrs(15, 1, 84), std::vector<int>(84, 0));
    // Counts lines ever started, 15 + 1, while LineCount stays at the number of rows.
    EXPECT_EQ(panel.LinesStarted(), 16u);
}

TEST_F(StatusPanel, StatusWordPaddingAndCutting) {
    // The tail is as wide as the larger of minWidth and the word plus two blanks, but at most 84.
    // "ERROR" with 4 gives 5 + 2 = 7 columns, "new" with 32 gives 29 blanks and the word, and 83
    // letters would need 85, so one blank is left.
    struct Case {
        std::string word;
        int minWidth;
        std::string tail;  // what the line ends with
    };
    const std::string full(84, 'W');
    const Case cases[] = {
        {"ok", 4, "  ok"},
        {"ok", 0, "  ok"},                                   // two leading blanks at least
        {"ERROR", 4, "  ERROR"},
        {"new", 32, std::string(29, ' ') + "new"},
        {std::string(83, 'W'), 4, " " + std::string(83, 'W')},  // blanks stop at the column count
        {full, 4, full},                                     // as long as the panel: the whole line
        {std::string(100, 'W'), 0, full},                    // cut to the column count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.substr(0, 10) + " width " + std::to_string(c.minWidth));
        // Each case gets a fresh line; there are fewer cases than rows, so nothing scrolls.
        panel.AMadd("Erasing flash");
        panel.AMstatus(c.word, c.minWidth, kAttrError);
        int n = static_cast<int>(c.tail.size());
        // The tail is right-aligned: with n = 4 it occupies columns 81 to 84.
        EXPECT_EQ(Text(panel.LineCount(), 85 - n, 84), c.tail);
        EXPECT_EQ(Attrs(panel.LineCount(), 85 - n, 84), std::vector<int>(static_cast<size_t>(n), kAttrError));
        // A tail of 84 columns leaves no column before it and overwrites the line's own text, so
        // these checks apply to shorter tails only.
        if (n < 84) {
            EXPECT_EQ(panel.Line(panel.LineCount()).attr[static_cast<size_t>(84 - n)], 0);
            EXPECT_EQ(Text(panel.LineCount(), 1, 13), "Erasing flash");
        }
        EXPECT_EQ(panel.StatusText(), c.word);  // the word as given, not cut
    }
}

TEST_F(StatusPanel, StatusWordRedrawsOnlyItsLineAndResetsTheTitle) {
    panel.AMadd("first");
    panel.AMadd("Erasing: sector 3");
    EXPECT_EQ(view.titles.back(), "ISP - Erasing");
    view.redraws.clear();
    panel.AMstatus("ok", 4, kAttrNormal);
    ASSERT_EQ(view.redraws.size(), 1u);
    // Only the second line, which holds the status word, is redrawn.
    EXPECT_EQ(view.redraws[0], std::make_pair(2, 2));
    EXPECT_EQ(panel.Title(), "ISP");
}

TEST_F(StatusPanel, EmptyPanelIgnoresStatusAndProgress) {
    panel.AMstatus("ok", 4, kAttrNormal);
    panel.AMprogress(50, 100, 1);
    EXPECT_EQ(panel.StatusText(), "");
    // -100 is the value before any progress; 50 of 100 would have made it 50.
    EXPECT_EQ(panel.LastPercent(), -100);
    EXPECT_TRUE(view.redraws.empty());
}

TEST_F(StatusPanel, ProgressStepsClampingAndReset) {
    panel.AMadd("Writing");
    panel.AMprogress(50, 200, 1);
    EXPECT_EQ(panel.StatusText(), "25%");
    EXPECT_EQ(panel.LastPercent(), 25);
    EXPECT_EQ(Text(1, 82, 84), "25%");
    EXPECT_EQ(panel.PlainLine(), 1);
    EXPECT_EQ(panel.BandX(), 672 * 25 / 100);
    // Without a colon the title takes the padded line up to the percentage: columns 1 to 81, which
    // is 7 letters and 74 blanks.
    EXPECT_EQ(panel.Title(), "ISP - 25% - Writing" + std::string(74, ' '));

    size_t before = view.redraws.size();
    panel.AMprogress(50, 200, 1);  // same value: nothing drawn
    // The third argument is the smallest rise that is drawn.
    panel.AMprogress(60, 200, 10);  // 30 - 25 < 10: nothing drawn
    panel.AMprogress(10, 200, 1);   // falling: nothing drawn
    EXPECT_EQ(view.redraws.size(), before);
    EXPECT_EQ(panel.LastPercent(), 25);

    struct Case {
        int32_t position, maximum;
        std::string shown;
    };
    const Case cases[] = {
        {150, 0, "100%"},   // maximum 0: the position is the percentage, clamped
        {-7, 0, "0%"},
        {42, 0, "42%"},
        {300, 200, "100%"},
        {-50, 200, "0%"},
        {1, 3, "33%"},      // truncating
    };
    // 300 of 200 works out at 150 and is clamped to 100, -50 of 200 at -25 and is clamped to 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        panel.AMadd("Verifying");  // a new line starts again at -100, so 0% is drawn too
        EXPECT_EQ(panel.LastPercent(), -100);
        panel.AMprogress(c.position, c.maximum, 1);
        EXPECT_EQ(panel.StatusText(), c.shown);
    }
}

TEST_F(StatusPanel, ProgressTitleIsCutBeforeTheFirstColon) {
    panel.AMadd("Block 2: writing");
    panel.AMprogress(1, 2, 1);
    EXPECT_EQ(panel.Title(), "ISP - 50% - Block 2");
}

TEST_F(StatusPanel, LongLineIsCutOnScreenButWholeInTheTitle) {
    // With the detail the text has 108 characters: the line shows 84, the title the 100 before the
    // colon, and the current text keeps them all.
    std::string text(100, 'x');
    text += ": detail";
    panel.AMadd(text);
    EXPECT_EQ(panel.Line(1).text, std::string(84, 'x'));
    EXPECT_EQ(panel.Title(), "ISP - " + std::string(100, 'x'));
    EXPECT_EQ(panel.CurrentText(), text);
}

TEST_F(StatusPanel, ReplaceExtendAndTheTextLimit) {
    panel.AMadd("Reading version");
    panel.AMstatus("ok", 4, kAttrNormal);
    panel.AMins(" 1.23");
    EXPECT_EQ(panel.CurrentText(), "Reading version 1.23");
    EXPECT_EQ(Attrs(1, 81, 84), std::vector<int>(4, 0));  // a line write clears the attributes
    EXPECT_EQ(panel.StatusText(), "");
    panel.AMrep("Replaced");
    EXPECT_EQ(panel.CurrentText(), "Replaced");
    EXPECT_EQ(panel.LineCount(), 1);
    // 8 + 300 characters exceed the limit of 255; the end is cut and the beginning stays.
    panel.AMins(std::string(300, 'y'));
    EXPECT_EQ(panel.CurrentText().size(), 255u);
    EXPECT_EQ(panel.CurrentText().substr(0, 8), "Replaced");
}

TEST_F(StatusPanel, ClearEmptiesLinesButKeepsCurrentTextAndLastPercent) {
    panel.AMadd("Writing");
    panel.AMprogress(3, 4, 1);
    panel.AMclear();
    EXPECT_EQ(panel.LineCount(), 0);
    EXPECT_EQ(panel.StatusText(), "");
    EXPECT_EQ(panel.Line(1).text, "");
    EXPECT_EQ(panel.CurrentText(), "Writing");
    // 3 of 4 is 75. Clearing leaves it, whereas adding a line would set it back to -100.
    EXPECT_EQ(panel.LastPercent(), 75);
}

TEST(StatusPanelColours, PrimariesAndMaskFollowTheButtonFace) {
    struct Case {
        uint32_t face;
        uint32_t red, green, blue;
    };
    // The face counts as light when its three channels add up to more than 672, so one step in one
    // channel decides between the second and third case.
    const Case cases[] = {
        {0xF0F0F0, 0x0000D0, 0x00D000, 0xD00000},  // light face (720): darker primaries
        {0xE0E0E1, 0x0000D0, 0x00D000, 0xD00000},  // 673
        {0xE0E0E0, 0x0000FF, 0x00FF00, 0xFF0000},  // exactly 672 is not light
        {0x808080, 0x0000FF, 0x00FF00, 0xFF0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        TAMStatus panel;
        panel.SetButtonColours(c.face, 0x000000);
        panel.AMinit();
        EXPECT_EQ(panel.AttrColour(kAttrRed), c.red);
        EXPECT_EQ(panel.AttrColour(kAttrGreen), c.green);
        EXPECT_EQ(panel.AttrColour(kAttrBlue), c.blue);
        EXPECT_EQ(panel.AttrColour(kAttrError), c.red);  // bold red
        // The colour bits combine, so an attribute with all three gives the primaries joined by
        // OR.
        EXPECT_EQ(panel.AttrColour(7), c.red | c.green | c.blue);
        EXPECT_EQ(panel.AttrColour(kAttrNormal), 0x000000u);  // no colour bit: button text
        EXPECT_EQ(panel.AttrColour(kAttrBold), 0x000000u);
    }
    TAMStatus panel;
    // Each channel differs in both colours, so swapped channels would show. The first is (7 x 240
    // + 16) / 8 = 212, the others 200 and 188, which makes 0xD4C8BC.
    panel.SetButtonColours(0xF0E0D0, 0x102030);
    panel.AMinit();
    // per channel (7 x face + text) / 8
    uint32_t expect = ((7 * 0xF0 + 0x10) >> 3) << 16 | ((7 * 0xE0 + 0x20) >> 3) << 8 | ((7 * 0xD0 + 0x30) >> 3);
    EXPECT_EQ(panel.MaskColour(), expect);
}

}  // namespace
}  // namespace isp

namespace isp {
namespace {

// Writes down what the panel reports each change to mean.
class RecordingEvents : public TAMStatus::Events {
public:
    void OnLine(LineWrite how, const std::string& text) override {
        const char* op = how == LineWrite::Add ? "add " : how == LineWrite::Replace ? "rep " : "ins ";
        seen.push_back(op + text);
    }
    void OnStatus(const std::string& word, uint8_t attribute) override {
        // to_string turns the attribute into decimal digits; a uint8_t appended directly would
        // become a character.
        seen.push_back("status " + word + " " + std::to_string(attribute));
    }
    void OnProgress(int percent) override { seen.push_back("progress " + std::to_string(percent)); }
    std::vector<std::string> seen;
};

TEST_F(StatusPanel, EventsTellEachChangeThatTakesEffect) {
    RecordingEvents events;
    panel.SetEvents(&events);
    panel.AMstatus("ok", 4, kAttrNormal);  // nothing happens on an empty panel
    panel.AMadd("Programming");
    panel.AMprogress(50, 200, 1);
    panel.AMprogress(50, 200, 1);  // the same percentage is not drawn again
    panel.AMprogress(200, 200, 1);
    panel.AMins(" done");
    panel.AMrep("Verifying");
    panel.AMstatus("ERROR", 4, kAttrError);
    // The status on the empty panel and the repeated percentage leave no entry. An insertion
    // reports the whole resulting text, not just the part added.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"add Programming", "progress 25", "progress 100",
                                                     "ins Programming done", "rep Verifying", "status ERROR 9"}));
}

}  // namespace
}  // namespace isp
