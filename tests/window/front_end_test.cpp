#include "app/window/window_front_end.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include "core/settings.h"
#include "platform/clock.h"
#include "platform/own_executable.h"
#include "qt_print.h"
#include "support/fake_serial_backend.h"
#include "support/scripted_services.h"

namespace isp {
namespace {

// Subsystems for a program that carries one image: the default image loads,
// and a run enters the busy state, then pumps events (as a wait for the device
// does) until Stop or until it has pumped `runPumps` times, and ends with
// `result`. `duringRun` is called once inside the run.
class OneImage : public test::ScriptedServices {
public:
    using ScriptedServices::ScriptedServices;
    void OpenFile(const std::string&, uint32_t, uint32_t, uint16_t) override {
        ctx_.session.run.ImageSourcePath = "carried #1";
        ctx_.session.run.DeviceType = 50;
    }
    void Programowanie() override {
        ++runs;
        RunControl& run = ctx_.session.run;
        ctx_.host.AllDisable(false);
        ctx_.host.Panel().AMadd("Waiting for the device");
        if (duringRun) duringRun();
        for (int i = 0; i < runPumps && !run.AbortFlag; ++i) ctx_.host.PumpEvents(1);
        stoppedInRun = run.StopPressed;
        run.LoaderEntered = true;
        run.SetResult(run.StopPressed ? uint8_t(kExitNoDevice) : result);
    }
    int runs = 0;
    int runPumps = 0;
    uint8_t result = kExitSame;
    bool stoppedInRun = false;
    std::function<void()> duringRun;
};

struct FrontEndFixture : ::testing::Test {
    Settings settings;
    VirtualClock clock;
    test::FakeSerialBackend serial;
    FileExecutable exe;
    OneImage* carried = nullptr;

    std::unique_ptr<WindowFrontEnd> Make(bool withFirmware) {
        WindowFrontEnd::ServicesFactory make;
        if (withFirmware)
            make = [this](Context& ctx) {
                auto s = std::make_unique<OneImage>(ctx);
                carried = s.get();
                return s;
            };
        return std::make_unique<WindowFrontEnd>(settings, clock, serial, exe, nullptr, make);
    }
};

QString OutputPath(const char* name) { return QStringLiteral(ISP_TEST_OUTPUT_DIR "/") + QLatin1String(name); }

TEST_F(FrontEndFixture, WithoutFirmwareEveryCommandStaysDisabled) {
    auto fe = Make(false);
    fe->Start({});
    TispFORM& f = fe->form;
    QApplication::processEvents();

    // The picture a user sees; kept in the build directory.
    const QPixmap shot = f.grab();
    ASSERT_TRUE(shot.save(OutputPath("main_window_no_firmware.png")));
    EXPECT_EQ(shot.size(), QSize(688, 350));

    EXPECT_EQ(f.size(), QSize(688, 350));
    EXPECT_EQ(f.Info1->geometry(), QRect(8, 48, 672, 240));
    EXPECT_EQ(f.Iprogram->geometry(), QRect(48, 8, 31, 31));
    EXPECT_EQ(f.Istop->geometry(), QRect(88, 8, 31, 31));
    EXPECT_EQ(f.StatusBar1->geometry(), QRect(0, 326, 688, 24));

    // Program and Stop show their disabled pictures and take no clicks; Open
    // and Info are hidden.
    EXPECT_FALSE(f.Iprogram->isEnabled());
    EXPECT_EQ(f.Iprogram->IconName(), "II_PROG");
    EXPECT_FALSE(f.Istop->isEnabled());
    EXPECT_EQ(f.Istop->IconName(), "II_STOP");
    EXPECT_TRUE(f.Iprogram->isVisible());
    EXPECT_TRUE(f.Istop->isVisible());
    EXPECT_FALSE(f.Iopen->isVisible());
    EXPECT_FALSE(f.Iinfo->isVisible());
    // The shown pixels are those of the disabled picture.
    QPixmap disabled(TAMImage::ResourcePath("II_prog"));
    EXPECT_EQ(shot.copy(48, 8, 31, 31).toImage().pixel(15, 20),
              [&] {
                  QPixmap bg(31, 31);
                  bg.fill(f.palette().color(QPalette::Window));
                  QPainter p(&bg);
                  p.drawPixmap(0, 0, disabled);
                  p.end();
                  return bg.toImage().pixel(15, 20);
              }());

    // The window still answers (moving, minimising); the exit code is 1.
    EXPECT_TRUE(f.isEnabled());
    EXPECT_EQ(fe->shell.ExitStatus(), 1);
    EXPECT_FALSE(fe->shell.TerminationRequested());

    // Ctrl+P does nothing.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier);
    QApplication::sendEvent(&f, &key);
    EXPECT_FALSE(f.Istop->isEnabled());
    EXPECT_EQ(f.windowTitle(), "ISP");
    EXPECT_TRUE(f.StatusPanel0->text().contains(ISP_BUILD_DATE));
}

TEST_F(FrontEndFixture, FullAutoWithoutFirmwareEndsAtOnce) {
    auto fe = Make(false);
    fe->Start({"3", "FULLAUTO"});
    EXPECT_TRUE(fe->shell.TerminationRequested());
    EXPECT_EQ(fe->shell.ExitStatus(), 1);
}

TEST_F(FrontEndFixture, IdleWithFirmwareOffersProgram) {
    auto fe = Make(true);
    fe->Start({});
    TispFORM& f = fe->form;
    QApplication::processEvents();
    f.grab().save(OutputPath("main_window_idle.png"));
    EXPECT_TRUE(f.Iprogram->isEnabled());
    EXPECT_EQ(f.Iprogram->IconName(), "IA_PROG");
    EXPECT_FALSE(f.Istop->isEnabled());
    EXPECT_EQ(f.Istop->IconName(), "II_STOP");
    EXPECT_TRUE(f.CBdonotscan->isVisible());
    EXPECT_FALSE(f.CBman->isVisible());
    EXPECT_EQ(carried->runs, 0);
}

TEST_F(FrontEndFixture, DuringARunStopWorksAndTheWindowStaysOpen) {
    auto fe = Make(true);
    fe->Start({});
    TispFORM& f = fe->form;
    carried->runPumps = 100000;
    bool closedDuringRun = true;
    QString stopIcon;
    bool programEnabledDuringRun = true;
    carried->duringRun = [&] {
        stopIcon = f.Istop->IconName();
        programEnabledDuringRun = f.Iprogram->isEnabled();
        closedDuringRun = f.close();
        // Esc arrives through the event queue while the run waits.
        QCoreApplication::postEvent(f.CBdonotscan->isVisible() ? static_cast<QWidget*>(f.CBdonotscan) : &f,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    };
    QKeyEvent ctrlP(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier);
    QApplication::sendEvent(&f, &ctrlP);

    EXPECT_EQ(carried->runs, 1);
    EXPECT_EQ(stopIcon, "IA_STOP");
    EXPECT_FALSE(programEnabledDuringRun);
    EXPECT_FALSE(closedDuringRun);
    EXPECT_TRUE(carried->stoppedInRun);
    // Back to idle, and now the window may close.
    EXPECT_TRUE(f.Iprogram->isEnabled());
    EXPECT_FALSE(f.Istop->isEnabled());
    // A stopped run is marked "?".
    EXPECT_EQ(fe->form.Info1->Model().StatusText(), "?");
    f.grab().save(OutputPath("main_window_after_stop.png"));
    EXPECT_TRUE(f.close());
}

// Cancelling the port dialog clears "Manual firmware select" for the run (the
// port dialog driver's own test shows that); the box on screen follows, so it
// never shows ticked while the next run ignores it.
TEST_F(FrontEndFixture, AnOptionTheRunClearsIsUntickedOnScreen) {
    auto fe = Make(true);
    fe->Start({});
    TispFORM& f = fe->form;
    f.CBman->setChecked(true);
    ASSERT_TRUE(fe->session.options.ManualSelect);
    carried->duringRun = [&] { fe->session.options.ManualSelect = false; };
    QKeyEvent ctrlP(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier);
    QApplication::sendEvent(&f, &ctrlP);
    EXPECT_EQ(carried->runs, 1);
    EXPECT_FALSE(f.CBman->isChecked());
    EXPECT_FALSE(fe->session.options.ManualSelect);
}

TEST_F(FrontEndFixture, QuestionsOfTheRunAreMessageBoxes) {
    auto fe = Make(true);
    fe->Start({});
    std::vector<BoxKind> asked;
    fe->host.boxOverride = [&](const std::string&, BoxKind k) {
        asked.push_back(k);
        return BoxAnswer::Yes;
    };
    uint8_t counter = 0;
    EXPECT_TRUE(AskUser(fe->host, "Update?", BoxKind::Confirm, counter));
    EXPECT_EQ(counter, 3);
    // After a termination request, no box is shown and the answer is no.
    fe->session.app.terminationRequested = true;
    counter = 0;
    EXPECT_FALSE(AskUser(fe->host, "Update?", BoxKind::Confirm, counter));
    EXPECT_EQ(asked.size(), 1u);
}

// Waiting in the pump sleeps in the event loop rather than spinning, and an
// event that arrives ends the wait early.
TEST_F(FrontEndFixture, PumpBlocksUntilAnEventOrTheEndOfTheStep) {
    auto fe = Make(false);
    QApplication::processEvents();
    QElapsedTimer t;
    t.start();
    fe->host.PumpEvents(60);
    EXPECT_GE(t.elapsed(), 40);

    bool fired = false;
    QTimer::singleShot(5, [&] { fired = true; });
    t.restart();
    while (!fired && t.elapsed() < 20000) fe->host.PumpEvents(10000);
    EXPECT_TRUE(fired);
    EXPECT_LT(t.elapsed(), 5000);
}

}  // namespace
}  // namespace isp
