// The Info command in the window: Ctrl+I shows the information window over the
// busy main window, sized to its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>

#include "app/shell/subsystems.h"
#include "app/shell/info_text.h"
#include "app/window/dialog_info.h"
#include "app/window/window_front_end.h"
#include "core/settings.h"
#include "dialogs/modal_answers.h"
#include "platform/clock.h"
#include "qt_print.h"
#include "support/fake_serial_backend.h"
#include "support/firmware_fixture.h"
#include "support/wireless_records.h"

namespace isp {
namespace {

using test::WirelessRecordPatches;

// A test adds its images to `exe` first and then calls Start, which writes the file and builds the
// front end over it. `dir` is declared before `exe` because the path of `exe` comes from it. The
// front end is a local of the test body, so it is gone before the members it was built with.
struct InfoWindowFixture : ::testing::Test {
    InfoWindowFixture() : dir("info-window"), exe(dir.File("isp")) {}

    std::unique_ptr<WindowFrontEnd> Start() {
        exe.Save();
        auto fe = std::make_unique<WindowFrontEnd>(settings, clock, serial, exe, nullptr, [](Context& ctx) {
            return std::make_unique<Subsystems>(ctx);
        });
        fe->Start({});
        QApplication::processEvents();
        return fe;
    }

    // Presses Ctrl+I and returns what the information window showed.
    struct Shown {
        QString text;
        QStringList lines;
        QSize window, memo;
        // These defaults are the opposite of what the tests expect, so a handler that never ran
        // cannot pass for a good result.
        bool mainWindowBusy = false;
        bool nothingSelected = false;
        bool scrollBars = true;
        int firstVisibleLine = -1;
    };
    // The handler is set up before the key is sent because the information window opens, is read
    // and is closed again all inside the sendEvent call for Ctrl+I. What depends on the open
    // window must therefore be copied into `s` by the handler.
    Shown PressInfo(WindowFrontEnd& fe, const char* picture) {
        Shown s;
        // Every line ends in a line break; the lines are what stands before them.
        test::ModalAnswers user({[&](QWidget* w) {
            auto* d = dynamic_cast<TISP_INFO*>(w);
            ASSERT_NE(d, nullptr);
            s.text = d->Minfo->toPlainText();
            s.lines = s.text.split(QLatin1Char('\n'));
            // Text "a\nb\n" splits into "a", "b" and an empty string. Just that one last piece is
            // dropped, so a blank line inside the text still counts.
            if (!s.lines.isEmpty() && s.lines.back().isEmpty()) s.lines.removeLast();
            s.window = d->size();
            s.memo = d->Minfo->size();
            s.mainWindowBusy = !fe.form.Iinfo->isEnabled() && !fe.form.Iprogram->isEnabled();
            s.nothingSelected = !d->Minfo->textCursor().hasSelection() && d->Minfo->textCursor().atEnd();
            s.scrollBars = d->Minfo->horizontalScrollBar()->isVisible() || d->Minfo->verticalScrollBar()->isVisible();
            s.firstVisibleLine = d->Minfo->verticalScrollBar()->value();
            EXPECT_TRUE(d->grab().save(QStringLiteral(ISP_TEST_OUTPUT_DIR "/") + QLatin1String(picture)));
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // Escape goes to the text control, not to the window around it, so the key has to
            // close the window from there too.
            QApplication::sendEvent(d->Minfo, &esc);
        }});
        QKeyEvent ctrlI(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier);
        QApplication::sendEvent(&fe.form, &ctrlI);
        EXPECT_TRUE(user.Done());
        EXPECT_EQ(user.abandoned, 0);
        return s;
    }

    test::TempDir dir;
    test::BundleFile exe;
    Settings settings;
    VirtualClock clock;
    test::FakeSerialBackend serial;
};

// Memo size: 9 pixels per character of the longest line plus 10, 17 per line
// (plus one line) plus 10.
QSize MemoFor(int lines, int longest) { return QSize(9 * longest + 10, 17 * (lines + 1) + 10); }

TEST_F(InfoWindowFixture, ListsTheImagesOfASetWithTheirVersionsAligned) {
    // The readers of one set: Info is offered, and the captions differ in length.
    exe.AddRecorded(190, "1.02");
    exe.AddRecorded(217, "2.10");
    exe.AddRecorded(290, "1.00");
    auto fe = Start();
    ASSERT_TRUE(fe->form.Iinfo->isVisible());
    ASSERT_TRUE(fe->form.Iinfo->isEnabled());

    const Shown s = PressInfo(*fe, "info_window_readers.png");
    const QStringList& lines = s.lines;
    ASSERT_EQ(lines.size(), 3) << s.text.toStdString();
    int longest = 0, moved = 0;
    for (const QString& l : lines) {
        EXPECT_EQ(l.indexOf(QLatin1String(" v")), lines[0].indexOf(QLatin1String(" v"))) << l.toStdString();
        // Two spaces before the "v" mark a line that was padded to bring its version into the
        // common column.
        if (l.contains(QLatin1String("  v"))) ++moved;
        longest = std::max(longest, static_cast<int>(l.size()));
    }
    EXPECT_EQ(moved, 1);  // the card reader's shorter caption
    // Three lines give a height of 17 * 4 + 10 = 78.
    EXPECT_EQ(s.memo, MemoFor(3, longest));
    EXPECT_EQ(s.window, s.memo);
    EXPECT_FALSE(s.scrollBars);
    EXPECT_TRUE(s.mainWindowBusy);
    EXPECT_TRUE(s.nothingSelected);
    // Idle again afterwards.
    EXPECT_TRUE(fe->form.Iinfo->isEnabled());
    EXPECT_TRUE(fe->form.Iprogram->isEnabled());
}

TEST_F(InfoWindowFixture, TheWirelessControllersShowTheirDevicesRecords) {
    RecordSpec r;
    r.Format(5).Type(158).Version("2.00");
    ImageSpec controller;
    controller.Kind(kKindRecordAtEnd).Length(test::kWirelessImageLength).Record(r);
    // Entry 3 gets the code 3 + 100 = 103, which its place does not expect.
    for (auto& p : WirelessRecordPatches({3})) controller.Patch(p.first, p.second);
    exe.AddRecorded(157, "2.00");
    exe.Add(kKindRecordAtEnd, MakeImage(controller));
    exe.AddRecorded(256, "1.10");
    exe.AddRecorded(257, "1.03");
    auto fe = Start();

    const Shown s = PressInfo(*fe, "info_window_wireless.png");
    const InfoText expected = BuildInfoText(fe->session.firmware);
    EXPECT_EQ(s.text, QString::fromStdString(expected.text));
    const QStringList& lines = s.lines;
    // Four images, one blank line, then 21 + 18 = 39 device records.
    ASSERT_EQ(lines.size(), 4 + 1 + 39);
    EXPECT_TRUE(lines[4].isEmpty());
    EXPECT_EQ(lines[5].trimmed(), QString::fromStdString("??? " + test::WirelessVersionText(3)));
    int longest = 0;
    for (const QString& l : lines) longest = std::max(longest, static_cast<int>(l.size()));
    // Every line counts, the blank one too: nothing scrolls out of view.
    EXPECT_EQ(s.memo, MemoFor(4 + 1 + 39, longest));
    EXPECT_EQ(s.firstVisibleLine, 0);
    EXPECT_FALSE(s.scrollBars);
    EXPECT_EQ(s.window, s.memo);
}

}  // namespace
}  // namespace isp
