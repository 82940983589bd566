/*
 * Checks the main form on its own, with no shell or session behind it. Each test builds a fresh
 * TispFORM and looks at its geometry, texts and states, or drives it with key events, close
 * requests and panel lines. What the form would ask or tell the shell goes through the callbacks
 * onKey, canClose and onClosed, which the tests replace with lambdas. Tests that depend on
 * visibility, focus or closing show the form first.
 */
#include "app/window/main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>

#include "qt_print.h"

namespace isp {
namespace {

TEST(MainForm, ControlsSitAtTheirPlaces) {
    TispFORM f;
    EXPECT_EQ(f.size(), QSize(688, 350));
    EXPECT_EQ(f.minimumSize(), f.maximumSize());  // fixed size
    EXPECT_EQ(f.windowTitle(), "ISP");
    // Places are checked without showing the form, also for controls that start hidden. Mlog
    // reaches down to 326 + 711 = 1037, far below the form's height of 350.
    struct Place {
        QWidget* w;
        QRect r;
    } places[] = {
        {f.Iopen, {8, 8, 31, 31}},       {f.Iprogram, {48, 8, 31, 31}},  {f.Istop, {88, 8, 31, 31}},
        {f.Iinfo, {128, 8, 31, 31}},     {f.Lver, {168, 7, 512, 33}},    {f.Info1, {8, 48, 672, 240}},
        {f.CBman, {8, 288, 233, 17}},    {f.CBdonotscan, {8, 305, 233, 17}},
        {f.LBhiddevs, {88, 289, 593, 32}}, {f.Bclearlog, {472, 304, 65, 19}},
        {f.CBlogcomm, {545, 305, 66, 17}}, {f.CBlogprog, {611, 305, 70, 17}},
        {f.Mlog, {8, 326, 664, 711}},    {f.StatusBar1, {0, 326, 688, 24}},
    };
    for (const Place& p : places) EXPECT_EQ(p.w->geometry(), p.r) << p.w->metaObject()->className();
    // The list's designed top is kept apart from its geometry because the list grows upwards: five
    // entries move it to 289 - 42 = 247.
    EXPECT_EQ(f.HidListTop, 289);
    EXPECT_EQ(f.StatusPanel0->width(), 456);
}

TEST(MainForm, CaptionsHintsAndStartVisibility) {
    TispFORM f;
    // Children of a hidden window are never visible, so without this the visibility checks below
    // would prove nothing.
    f.show();
    EXPECT_EQ(f.Iopen->toolTip(), "Open file (Ctrl+O)");
    EXPECT_EQ(f.Iprogram->toolTip(), "Program (Ctrl+P)");
    EXPECT_EQ(f.Istop->toolTip(), "Stop (ESC)");
    EXPECT_EQ(f.Iinfo->toolTip(), "Info (Ctrl+I)");
    EXPECT_EQ(f.CBman->text(), "&Manual firmware select");
    EXPECT_EQ(f.CBdonotscan->text(), "Do &not scan COM ports");
    EXPECT_EQ(f.Bclearlog->text(), "&Clear log");
    EXPECT_EQ(f.CBlogcomm->text(), "&Logging");
    EXPECT_EQ(f.CBlogprog->text(), "Log &prog");
    for (QWidget* w : std::initializer_list<QWidget*>{f.Iinfo, f.CBman, f.CBdonotscan, f.LBhiddevs, f.Bclearlog,
                                                      f.CBlogcomm, f.CBlogprog, f.Mlog})
        EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
    EXPECT_FALSE(f.LBhiddevs->isEnabled());
    EXPECT_FALSE(f.StatusBar1->isEnabled());
    EXPECT_TRUE(f.Mlog->isReadOnly());
    EXPECT_EQ(f.Lver->font().pixelSize(), 15);
    EXPECT_TRUE(f.Lver->font().bold());
    EXPECT_EQ(f.font().pixelSize(), 11);
    EXPECT_EQ(f.ispTimer->interval(), 100);
    // Panel 0 names the tool and its build date.
    EXPECT_TRUE(f.StatusPanel0->text().contains("isp"));
    EXPECT_TRUE(f.StatusPanel0->text().contains(ISP_BUILD_DATE));
}

TEST(MainForm, PlacedTwoHundredAboveTheCentre) {
    TispFORM f;
    // In numbers: the first case gives (616, 145). In the second, 175 - 200 = -25 becomes 0; in
    // the third, the horizontal -44 becomes 0 and the height is 209 - 200 = 9.
    struct Case {
        QRect work;
        QPoint expect;
    } cases[] = {
        {{0, 0, 1920, 1040}, {(1920 - 688) / 2, (1040 - 350) / 2 - 200}},
        // Less than 200 pixels above the centred place: the top of the work area.
        {{0, 0, 1024, 700}, {(1024 - 688) / 2, 0}},
        // Narrower than the window: the left edge.
        {{0, 0, 600, 768}, {0, (768 - 350) / 2 - 200}},
        // Exactly 200 above: moves to 0.
        {{0, 0, 1024, 750}, {(1024 - 688) / 2, 0}},
    };
    for (const Case& c : cases) {
        f.PlaceOn(c.work);
        EXPECT_EQ(f.pos(), c.expect) << c.work.width() << "x" << c.work.height();
    }
}

TEST(MainForm, CommandKeysReachTheShellFirst) {
    TispFORM f;
    f.show();
    std::vector<int> codes;
    f.onKey = [&](int c) { codes.push_back(c); };
    // The check box starts hidden and must be shown before it can take the focus.
    f.CBdonotscan->show();
    f.CBdonotscan->setFocus();
    struct Key {
        int key;
        Qt::KeyboardModifiers mods;
    } keys[] = {{Qt::Key_P, Qt::ControlModifier}, {Qt::Key_Escape, Qt::NoModifier},
                {Qt::Key_I, Qt::ControlModifier}, {Qt::Key_O, Qt::ControlModifier},
                {Qt::Key_P, Qt::NoModifier},      {Qt::Key_X, Qt::ControlModifier}};
    for (const Key& k : keys) {
        QKeyEvent e(QEvent::KeyPress, k.key, k.mods);
        QApplication::sendEvent(f.CBdonotscan, &e);
    }
    EXPECT_EQ(codes, (std::vector<int>{16, 27, 9, 15}));
}

TEST(MainForm, CloseRefusedWhileTheShellSaysSo) {
    TispFORM f;
    bool busy = true;
    int closed = 0;
    // `busy` is captured by reference, so the same callback refuses the first close and allows the
    // second.
    f.canClose = [&] { return !busy; };
    f.onClosed = [&] { ++closed; };
    f.show();
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(closed, 0);
    busy = false;
    EXPECT_TRUE(f.close());
    EXPECT_EQ(closed, 1);
}

TEST(MainForm, PanelLinesShowInTheTitle) {
    TispFORM f;
    f.Info1->AMinit();
    f.Info1->Model().AMadd("Erasing flash: please wait");
    // The title takes the line's text up to the colon. Once the line gets its status, the title
    // falls back to the bare name.
    EXPECT_EQ(f.windowTitle().trimmed(), "ISP - Erasing flash");
    f.Info1->Model().AMstatus("ok", 4, kAttrNormal);
    EXPECT_EQ(f.windowTitle(), "ISP");
}

TEST(MainForm, ImageButtonsSwitchPictureAndStateTogether) {
    TispFORM f;
    // Picture names match in any mix of cases and read back in capitals. The return value tells
    // whether the picture was found, not whether the state changed.
    EXPECT_TRUE(f.Iprogram->AMenable("IA_prog"));
    EXPECT_TRUE(f.Iprogram->isEnabled());
    EXPECT_EQ(f.Iprogram->IconName(), "IA_PROG");
    EXPECT_EQ(f.Iprogram->Picture().size(), QSize(31, 31));
    EXPECT_TRUE(f.Iprogram->AMdisable("ii_PROG"));
    EXPECT_FALSE(f.Iprogram->isEnabled());
    EXPECT_EQ(f.Iprogram->IconName(), "II_PROG");
    // A missing picture: the state is switched all the same, the control is blank.
    EXPECT_FALSE(f.Iprogram->AMenable("IA_nothing"));
    EXPECT_TRUE(f.Iprogram->isEnabled());
    EXPECT_TRUE(f.Iprogram->Picture().isNull());
}

}  // namespace
}  // namespace isp
