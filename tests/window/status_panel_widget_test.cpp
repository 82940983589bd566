#include "app/window/status_panel_widget.h"

#include <gtest/gtest.h>

#include <QImage>

#include "qt_print.h"

namespace isp {
namespace {

// The panel as the main window sets it up: 672 x 240, AMinit, 10 points, AMclear.
struct PanelFixture : ::testing::Test {
    StatusPanelWidget w;
    QString title;
    PanelFixture() {
        w.setGeometry(8, 48, 672, 240);
        w.onTitle = [this](const QString& t) { title = t; };
        w.AMinit();
        w.SetFontPoints(10);
        w.Model().AMclear();
    }
    TAMStatus& m() { return w.Model(); }
    QColor face() const { return ColourFromRgb(const_cast<StatusPanelWidget&>(w).Model().FaceColour()); }
    // Pixels of a rectangle of the picture that satisfy `pred`.
    template <class P>
    int Count(QRect r, P pred) const {
        int n = 0;
        const QImage& img = w.Picture();
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (pred(QColor(img.pixel(x, y)))) ++n;
        return n;
    }
    QRect Cells(int line, int firstCol, int lastCol) {
        int cw = m().CharWidth(), ch = m().CharHeight();
        return QRect((firstCol - 1) * cw, (line - 1) * ch, (lastCol - firstCol + 1) * cw, ch);
    }
};

bool RedIsh(const QColor& c) { return c.red() > 150 && c.green() < 90 && c.blue() < 90; }

TEST_F(PanelFixture, TenPointLiberationMonoGivesTheUsualGrid) {
    // Liberation Mono has the metrics of the font the layout was made for: 84 columns.
    EXPECT_EQ(m().CharWidth(), 8);
    EXPECT_EQ(m().Columns(), 84);
    EXPECT_EQ(m().Rows(), 240 / m().CharHeight());
    EXPECT_EQ(w.Picture().size(), QSize(672, 240));
    // The button face of the palette is the background.
    EXPECT_EQ(QColor(w.Picture().pixel(300, 100)), w.palette().color(QPalette::Button));
}

TEST_F(PanelFixture, ErrorWordIsRedAndOnlyThere) {
    m().AMadd("Writing flash: block 3");
    m().AMstatus("ERROR", 4, kAttrError);
    const int cols = m().Columns();
    EXPECT_GT(Count(Cells(1, cols - 4, cols), RedIsh), 10);
    EXPECT_EQ(Count(Cells(1, 1, cols - 5), RedIsh), 0);
    // The text part is drawn in the button-text colour.
    QColor text = w.palette().color(QPalette::ButtonText);
    EXPECT_GT(Count(Cells(1, 1, 7), [&](const QColor& c) { return c == text; }), 5);
    EXPECT_EQ(title, "ISP");
}

TEST_F(PanelFixture, LineWritesSetTheTitleUpToTheColon) {
    m().AMadd("Writing flash: block 3");
    EXPECT_EQ(title, "ISP - Writing flash");
}

TEST_F(PanelFixture, ProgressBandDarkensThePartNotDone) {
    m().AMadd("Erasing");
    m().AMprogress(25, 100, 1);
    const int ch = m().CharHeight();
    const int bandX = 672 * 25 / 100;
    ASSERT_EQ(m().BandX(), bandX);
    const QColor bg = face();
    const QColor mask = ColourFromRgb(m().MaskColour());
    const QColor darkened(bg.red() & mask.red(), bg.green() & mask.green(), bg.blue() & mask.blue());
    ASSERT_NE(darkened, bg);
    const QImage& img = w.Picture();
    // Left of the band: plain background (past the text "Erasing").
    EXPECT_EQ(QColor(img.pixel(bandX - 20, ch / 2)), bg);
    // Inside the band, away from the percentage: background AND pen.
    EXPECT_EQ(QColor(img.pixel(bandX, ch / 2)), darkened);
    EXPECT_EQ(QColor(img.pixel(500, 1)), darkened);
    EXPECT_EQ(QColor(img.pixel(500, ch - 2)), darkened);
    EXPECT_EQ(QColor(img.pixel(671, ch / 2)), darkened);
    // The cell's top and bottom pixel rows stay untouched.
    EXPECT_EQ(QColor(img.pixel(500, 0)), bg);
    EXPECT_EQ(QColor(img.pixel(500, ch - 1)), bg);
    // The next line does not carry a band.
    EXPECT_EQ(QColor(img.pixel(500, ch + ch / 2)), bg);
    // The title carries the line as padded, cut before its first colon.
    EXPECT_EQ(title.trimmed(), "ISP - 25% - Erasing");
}

// A run as the user sees it: a failure, a success, a transfer in progress. The
// picture is kept in the build directory for a person to look at.
TEST_F(PanelFixture, ColoursOfARun) {
    m().AMadd("Opening COM3");
    m().AMstatus("ERROR", 4, kAttrError);
    m().AMadd("Firmware");
    m().AMstatus("firmware successfully updated", 32, kAttrSuccess);
    m().AMadd("Writing flash");
    m().AMprogress(60, 100, 1);
    w.Picture().save(QStringLiteral(ISP_TEST_OUTPUT_DIR "/status_panel_run.png"));
    const int cols = m().Columns();
    auto greenIsh = [](const QColor& c) { return c.green() > 150 && c.red() < 90 && c.blue() < 90; };
    EXPECT_GT(Count(Cells(1, cols - 4, cols), RedIsh), 10);
    EXPECT_GT(Count(Cells(2, cols - 28, cols), greenIsh), 30);
    EXPECT_EQ(Count(Cells(2, cols - 28, cols), RedIsh), 0);
    EXPECT_EQ(Count(Cells(3, 1, cols), greenIsh), 0);
}

TEST_F(PanelFixture, ANewLineRedrawsTheProgressLineWithoutItsBand) {
    m().AMadd("Erasing");
    m().AMprogress(10, 100, 1);
    m().AMadd("Writing");
    const int ch = m().CharHeight();
    EXPECT_EQ(QColor(w.Picture().pixel(500, ch / 2)), face());
}

TEST_F(PanelFixture, ScrollingMovesColoursUp) {
    const int rows = m().Rows();
    m().AMadd("first");
    m().AMstatus("ERROR", 4, kAttrError);
    for (int i = 2; i <= rows; ++i) m().AMadd("line " + std::to_string(i));
    const int cols = m().Columns();
    EXPECT_GT(Count(Cells(1, cols - 4, cols), RedIsh), 10);
    m().AMadd("one more");
    EXPECT_EQ(Count(Cells(1, 1, cols), RedIsh), 0);
}

TEST_F(PanelFixture, ClearFillsTheWholePanel) {
    m().AMadd("Erasing");
    m().AMprogress(10, 100, 1);
    m().AMclear();
    EXPECT_EQ(Count(QRect(0, 0, 672, 240), [&](const QColor& c) { return c != face(); }), 0);
}

}  // namespace
}  // namespace isp
