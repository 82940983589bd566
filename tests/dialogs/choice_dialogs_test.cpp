/*
 * Checks the dialogs that choose one entry from a list, tick several expanders or show a text.
 * Some tests build a dialog directly and read its layout and state. The others call the Run
 * functions, which do not return until the dialog closes, so a ModalAnswers with the user's steps
 * must exist before the call. Choices come back through reference arguments, which are compared
 * after an accepted and a cancelled dialog.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/window/dialog_choose.h"
#include "app/window/dialog_expanders.h"
#include "app/window/dialog_info.h"
#include "app/window/dialogs.h"
#include "modal_answers.h"

namespace isp {
namespace {

using test::ModalAnswers;

// Deliberately not in alphabetical order, and the numbers do not follow the positions, so a mix-up
// of index and number shows.
const std::vector<ChoiceItem> kDevices = {{"keypad B", 12}, {"Alarm panel", 7}, {"expander", 30}};

template <class D>
D* As(QWidget* w) {
    auto* d = dynamic_cast<D*>(w);
    // EXPECT and not ASSERT, because a fatal gtest check can only stand in a function that returns
    // void.
    EXPECT_NE(d, nullptr);
    return d;
}

TEST(ChooseHardware, LayoutSortedListAndPreselection) {
    TISP_CH d;
    EXPECT_EQ(d.size(), QSize(488, 210));
    EXPECT_EQ(d.STinfo->geometry(), QRect(12, 16, 464, 49));
    EXPECT_EQ(d.CBhardware->geometry(), QRect(12, 88, 464, 21));
    EXPECT_EQ(d.CBhardware->maxVisibleItems(), 12);
    EXPECT_EQ(d.Bok->geometry(), QRect(200, 128, 88, 25));
    EXPECT_EQ(d.Bcancel->geometry(), QRect(183, 168, 121, 25));
    // The second argument preselects by the item's number, not by its position: 30 is "expander",
    // which sorting puts at index 1.
    d.Fill(kDevices, 30);
    ASSERT_EQ(d.CBhardware->count(), 3);
    EXPECT_EQ(d.CBhardware->itemText(0), "Alarm panel");
    EXPECT_EQ(d.CBhardware->itemText(1), "expander");
    EXPECT_EQ(d.CBhardware->itemText(2), "keypad B");
    int n = 0;
    ASSERT_TRUE(d.Selected(n));
    EXPECT_EQ(n, 30);
    // No item has the number -1, so nothing is selected and Selected returns false.
    d.Fill(kDevices, -1);
    EXPECT_FALSE(d.Selected(n));
}

TEST(ChooseHardware, OkWithoutSelectionShowsTheDialogAgain) {
    int shows = 0;
    ModalAnswers user({[&](QWidget* w) {
                           ++shows;
                           // Ok without a choice must not end the call; the second step runs only
                           // if a dialog is showing again.
                           As<TISP_CH>(w)->Bok->click();  // nothing selected
                       },
                       [&](QWidget* w) {
                           ++shows;
                           auto* d = As<TISP_CH>(w);
                           EXPECT_EQ(d->windowTitle(), "Choose firmware");
                           EXPECT_EQ(d->STinfo->text(), "File contains several firmwares.");
                           // Index 2 of the sorted list is "keypad B" with number 12; in the order
                           // of kDevices it would be 30.
                           d->CBhardware->setCurrentIndex(2);
                           d->Bok->click();
                       }});
    int number = -1;
    ASSERT_TRUE(RunChooseDialog(nullptr, "Choose firmware", "File contains several firmwares.", kDevices, -1, number));
    EXPECT_EQ(shows, 2);
    EXPECT_EQ(number, 12);
}

TEST(ChooseHardware, CancelAndEscapeCancel) {
    int number = -1;
    {
        // Each ModalAnswers lives in its own block, so its timer has stopped before the next one
        // starts.
        ModalAnswers user({[](QWidget* w) { As<TISP_CH>(w)->Bcancel->click(); }});
        EXPECT_FALSE(RunChooseDialog(nullptr, "Choose device", "Unknown firmware", kDevices, 7, number));
    }
    {
        ModalAnswers user({[](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }});
        EXPECT_FALSE(RunChooseDialog(nullptr, "Choose device", "Unknown firmware", kDevices, 7, number));
    }
    // Although 7 was preselected, a cancelled dialog leaves the caller's variable as it was.
    EXPECT_EQ(number, -1);
}

TEST(ChooseAddress, ListKeepsTheCallersOrderAndOkTakesThePreselection) {
    std::vector<ChoiceItem> items = {{"auto", 255}};
    // With "auto" in front, address a stands at index a + 1, and the 17 entries all fit in the
    // opened list.
    for (int a = 0; a <= 15; ++a) items.push_back({std::to_string(a), a});
    ModalAnswers user({[](QWidget* w) {
        auto* d = As<TISP_ADR>(w);
        EXPECT_EQ(d->size(), QSize(256, 174));
        EXPECT_EQ(d->CBadr->geometry(), QRect(56, 40, 144, 21));
        EXPECT_EQ(d->CBadr->maxVisibleItems(), 17);
        EXPECT_EQ(d->Bok->geometry(), QRect(84, 88, 88, 25));
        EXPECT_EQ(d->Bcancel->geometry(), QRect(68, 128, 121, 25));
        EXPECT_EQ(d->CBadr->itemText(0), "auto");
        EXPECT_EQ(d->CBadr->itemText(11), "10");  // not sorted as text
        // Accepts that no widget has the focus at all, as can happen when the window is not
        // active.
        EXPECT_TRUE(d->CBadr->hasFocus() || !QApplication::focusWidget());
        d->Bok->click();
    }});
    int number = -1;
    ASSERT_TRUE(RunChooseDialog(nullptr, "Choose card address", "", items, 255, number));
    EXPECT_EQ(number, 255);
}

std::vector<CheckItem> Expanders() {
    // The last two values are enabled and checked. The disabled items come once unticked and once
    // ticked, so a button that changed either would show.
    return {{"addr 1 expander", 1, true, false},
            {"addr 2 expander (cannot update)", 2, false, false},
            {"addr 3 expander (cannot update)", 3, false, true},
            {"addr 4 expander", 4, true, true}};
}

std::vector<bool> Ticks(const std::vector<CheckItem>& items) {
    std::vector<bool> t;
    for (auto& i : items) t.push_back(i.checked);
    return t;
}

TEST(Expanders, AllAndNoneLeaveDisabledItemsAsTheyAre) {
    TISP_EXP d;
    EXPECT_EQ(d.CLBexp->geometry(), QRect(16, 16, 721, 68));
    EXPECT_EQ(d.Ball->geometry(), QRect(746, 16, 72, 25));
    EXPECT_EQ(d.Bnone->geometry(), QRect(746, 48, 72, 25));
    EXPECT_EQ(d.Bok->geometry(), QRect(859, 16, 54, 25));
    EXPECT_EQ(d.Bcancel->geometry(), QRect(842, 48, 88, 25));
    EXPECT_EQ(d.Ball->text(), "&All");
    EXPECT_EQ(d.Bnone->text(), "&None");
    auto items = Expanders();
    d.Fill(items);
    d.Ball->click();
    d.Read(items);
    // All ticks items 1 and 4 only; item 2 is disabled and stays unticked.
    EXPECT_EQ(Ticks(items), (std::vector<bool>{true, false, true, true}));
    d.Bnone->click();
    d.Read(items);
    // None clears items 1 and 4, while the disabled item 3 keeps its tick.
    EXPECT_EQ(Ticks(items), (std::vector<bool>{false, false, true, false}));
}

TEST(Expanders, OkWritesTheTicksBackCancelLeavesThem) {
    auto items = Expanders();
    {
        ModalAnswers user({[](QWidget* w) {
            auto* d = As<TISP_EXP>(w);
            EXPECT_EQ(d->windowTitle(), "Choose which ones you want to update");
            d->Ball->click();
            d->Bok->click();
        }});
        ASSERT_TRUE(RunExpandersDialog(nullptr, "Choose which ones you want to update", items));
    }
    EXPECT_EQ(Ticks(items), (std::vector<bool>{true, false, true, true}));
    {
        ModalAnswers user({[](QWidget* w) {
            auto* d = As<TISP_EXP>(w);
            // Changes the ticks in the dialog before cancelling; the list must still hold what the
            // earlier Ok wrote.
            d->Bnone->click();
            d->Bcancel->click();
        }});
        EXPECT_FALSE(RunExpandersDialog(nullptr, "x", items));
    }
    EXPECT_EQ(Ticks(items), (std::vector<bool>{true, false, true, true}));
}

TEST(Info, SizedToTheTextWithCaretAtTheEnd) {
    TISP_INFO d;
    EXPECT_EQ(d.windowTitle(), "Info");
    EXPECT_EQ(d.size(), QSize(194, 74));
    d.SetText("panel A    v1.02\nkeypad     v3.10 extra\n");
    // Longest line 22 characters, two lines: 9 * 22 + 10 by 17 * 3 + 10.
    EXPECT_EQ(d.Minfo->size(), QSize(208, 61));
    // SetText resizes the window in both directions: from 194 x 74 it becomes wider but lower.
    EXPECT_EQ(d.size(), QSize(208, 61));
    EXPECT_TRUE(d.Minfo->isReadOnly());
    EXPECT_FALSE(d.Minfo->textCursor().hasSelection());
    EXPECT_TRUE(d.Minfo->textCursor().atEnd());
}

TEST(Info, CtrlASelectsAllAndEscapeCloses) {
    ModalAnswers user({[](QWidget* w) {
        auto* d = As<TISP_INFO>(w);
        // The keys go to the text field, not to the dialog, so this also shows that Escape closes
        // the window while the text has the focus.
        QTest::keyClick(d->Minfo, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(d->Minfo->textCursor().selectedText(), "one");
        QTest::keyClick(d->Minfo, Qt::Key_Escape);
    }});
    RunInfoWindow(nullptr, "one");
    EXPECT_TRUE(user.Done());
    // Zero means that Escape closed the window, not the time-out of ModalAnswers.
    EXPECT_EQ(user.abandoned, 0);
}

}  // namespace
}  // namespace isp
