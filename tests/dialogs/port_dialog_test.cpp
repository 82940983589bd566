/*
 * Tests the serial port dialog at three levels. The first tests build the widget over its model,
 * after the model's FormShow, and check layout, port list and check boxes. The next call
 * ShowPortDialog while ModalAnswers plays the user. The last one runs the shell's Program command
 * several times to see when the port is asked for again. The chosen port arrives in rs.PortName,
 * while check boxes and the outcome show in the session.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/shell/shell.h"
#include "app/window/dialog_port.h"
#include "app/window/dialogs.h"
#include "engine/port_dialog.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/tamrs.h"
#include "modal_answers.h"
#include "support/scripted_services.h"
#include "support/session_world.h"

namespace isp {
namespace {

using test::ModalAnswers;

TISP_RS* PortDialog(QWidget* w) {
    auto* d = dynamic_cast<TISP_RS*>(w);
    // A wrong window is recorded as a failure and null is returned, so the click steps below do
    // nothing with it.
    EXPECT_NE(d, nullptr) << "the modal window is not the port dialog";
    return d;
}

// Steps of a user in the port dialog.
ModalAnswers::Step ClickRadio(int index) {
    // The index is captured by value because the step runs from a timer, long after this function
    // has returned.
    return [index](QWidget* w) {
        if (TISP_RS* d = PortDialog(w)) d->Radio(index)->click();
    };
}
ModalAnswers::Step ClickOk() {
    return [](QWidget* w) {
        if (TISP_RS* d = PortDialog(w)) d->Bok->click();
    };
}
ModalAnswers::Step ClickCancel() {
    return [](QWidget* w) {
        if (TISP_RS* d = PortDialog(w)) d->Bcancel->click();
    };
}

class PortDialogWidget : public ::testing::Test, protected test::SessionWorld<> {
protected:
    PortDialogWidget() {
        // Radio 0 is "none", so with this list radio 1 is ttyS0, radio 2 ttyS1 and radio 3
        // ttyUSB0.
        serial.ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
        session.run.DeviceType = 1;
        // The window host shows the real dialog; the test answers it.
        host.onPortDialog = [](PortDialogModel& m) { return RunPortDialogModal(nullptr, m); };
    }
};

TEST_F(PortDialogWidget, ControlsSitAtTheirPlacesWithTheirCaptions) {
    PortDialogModel model(rs, session.port, session.options);
    model.SetCaptions();
    model.FormShow();
    TISP_RS d(model);
    EXPECT_EQ(d.size(), QSize(280, 172));
    // Equal limits mean that the user cannot resize the window.
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_EQ(d.windowTitle(), "Choose port");
    struct Place {
        QWidget* w;
        QRect r;
        const char* caption;
    } places[] = {
        {d.AMRS, {14, 8, 98, 124}, nullptr},
        {d.CBslow, {128, 8, 137, 17}, "&Slow mode"},
        {d.CBrst, {128, 25, 137, 17}, "&Restart"},
        {d.CBrs485, {128, 42, 137, 17}, "Us&e RS-485"},
        {d.CBdirectRS, {128, 59, 137, 17}, "&Direct connection"},
        {d.CBlogging, {128, 76, 137, 17}, "Lo&gging"},
        {d.CBnoencryption, {128, 93, 137, 17}, "No encry&ption"},
        {d.CBvaltrix2expanders, {128, 110, 137, 17}, "&VALTRIX 2 expanders"},
        {d.Bscan, {14, 139, 98, 25}, "S&can"},
        {d.Bok, {124, 139, 53, 25}, "&Ok"},
        {d.Bcancel, {184, 139, 88, 25}, "Cance&l"},
    };
    for (const Place& p : places) {
        EXPECT_EQ(p.w->geometry(), p.r);
        // Captions are compared for buttons only; the AMRS entry has none.
        if (auto* b = qobject_cast<QAbstractButton*>(p.w)) {
            EXPECT_EQ(b->text(), p.caption);
        }
    }
    EXPECT_TRUE(d.Bok->isDefault());
    // Three ports and "none".
    ASSERT_EQ(d.RadioCount(), 4);
    EXPECT_EQ(d.Radio(0)->text(), "&none");
    // The ampersand makes the digit the shortcut key; the rescan test depends on this too.
    EXPECT_EQ(d.Radio(1)->text(), "ttyS&0");
    EXPECT_EQ(d.Radio(2)->geometry(), QRect(8, 44, 64, 17));
    EXPECT_TRUE(d.Radio(0)->isChecked());
}

TEST_F(PortDialogWidget, OkIsEnabledOnlyWhileAUsablePortIsChecked) {
    // A port that fails to open during the scan gets a disabled radio button.
    serial.failingPaths = {"/dev/ttyS1"};
    PortDialogModel model(rs, session.port, session.options);
    model.FormShow();
    TISP_RS d(model);
    // "none" is checked at first, and it does not count as a port.
    EXPECT_FALSE(d.Bok->isEnabled());
    EXPECT_FALSE(d.Radio(2)->isEnabled());  // cannot be opened
    d.Radio(1)->click();
    EXPECT_TRUE(d.Bok->isEnabled());
    EXPECT_EQ(rs.PortName, "ttyS0");
    // In Qt, click() does nothing on a disabled button, so the choice stays with ttyS0.
    d.Radio(2)->click();  // disabled: nothing changes
    EXPECT_TRUE(d.Radio(1)->isChecked());
    d.Radio(0)->click();
    EXPECT_FALSE(d.Bok->isEnabled());
    // Going back to "none" also clears the port name taken before.
    EXPECT_TRUE(rs.PortName.empty());
}

TEST_F(PortDialogWidget, RescanKeepsAnUnchangedCaptionAndLosesAChangedOne) {
    PortDialogModel model(rs, session.port, session.options);
    model.FormShow();
    TISP_RS d(model);
    d.Radio(2)->click();  // ttyS&1
    d.Bscan->click();
    ASSERT_EQ(d.RadioCount(), 4);
    // The list is built anew, and the checked entry is found again by its caption "ttyS&1".
    EXPECT_TRUE(d.Radio(2)->isChecked());
    EXPECT_EQ(rs.PortName, "ttyS1");
    EXPECT_TRUE(d.Bok->isEnabled());

    // ttyACM1 now comes first and takes the digit 1: ttyS1 shows as "ttyS1".
    serial.ports.push_back("/dev/ttyACM1");
    d.Bscan->click();
    ASSERT_EQ(d.RadioCount(), 5);
    // The order is now none, ttyACM1, ttyS0, ttyS1, ttyUSB0. The caption changed from "ttyS&1" to
    // "ttyS1", so the old choice finds no match and "none" is checked.
    EXPECT_EQ(d.Radio(3)->text(), "ttyS1");
    EXPECT_TRUE(d.Radio(0)->isChecked());
    EXPECT_FALSE(d.Radio(3)->isChecked());
    EXPECT_TRUE(rs.PortName.empty());
    EXPECT_FALSE(d.Bok->isEnabled());
}

TEST_F(PortDialogWidget, ScanIsHiddenWithoutScanningAndEveryPortIsUsable) {
    serial.failingPaths = {"/dev/ttyS0", "/dev/ttyS1"};
    session.options.DoNotScan = true;
    PortDialogModel model(rs, session.port, session.options);
    model.FormShow();
    TISP_RS d(model);
    // isHidden tells that the button itself was hidden; isVisible would be false for any control
    // here, since the window is not shown.
    EXPECT_TRUE(d.Bscan->isHidden());
    for (int i = 0; i < d.RadioCount(); ++i) EXPECT_TRUE(d.Radio(i)->isEnabled());
    // No port was opened, which is why the two failing ones are still offered.
    EXPECT_TRUE(serial.opens.empty());
}

TEST_F(PortDialogWidget, CheckBoxesShowAndEditTheSessionOptions) {
    session.port.CBrst.checked = true;
    session.port.CBvaltrix2expanders.visible = true;
    PortDialogModel model(rs, session.port, session.options);
    model.FormShow();
    TISP_RS d(model);
    // isVisible is true only for controls in a window that is shown, so the checks below need
    // this.
    d.show();
    EXPECT_TRUE(d.CBrst->isChecked());
    EXPECT_FALSE(d.CBlogging->isVisible());
    EXPECT_FALSE(d.CBnoencryption->isVisible());
    EXPECT_FALSE(d.CBdirectRS->isVisible());
    EXPECT_TRUE(d.CBvaltrix2expanders->isVisible());
    d.CBslow->click();
    d.CBrst->click();
    // A click reaches the session at once, without Ok.
    EXPECT_TRUE(session.port.CBslow.checked);
    EXPECT_FALSE(session.port.CBrst.checked);
}

TEST_F(PortDialogWidget, ChosenPortAndOkLeaveTheDialogWithThePort) {
    ModalAnswers user({ClickRadio(3), ClickOk()});
    ASSERT_TRUE(ShowPortDialog(ctx, {}));
    EXPECT_TRUE(user.Done());
    EXPECT_EQ(rs.PortName, "ttyUSB0");
    EXPECT_EQ(session.run.LinkSource, 1);
}

TEST_F(PortDialogWidget, OkWithoutAPortDoesNotCloseTheDialog) {
    // With "none" checked the Ok button is disabled, so the first step changes nothing and the
    // second finds the dialog still open.
    ModalAnswers user({ClickOk(), [](QWidget* w) {
                           EXPECT_TRUE(w->isVisible());  // still asking
                           PortDialog(w)->Radio(1)->click();
                           PortDialog(w)->Bok->click();
                       }});
    ASSERT_TRUE(ShowPortDialog(ctx, {}));
    EXPECT_EQ(rs.PortName, "ttyS0");
}

TEST_F(PortDialogWidget, CancelReturnsFalseAndSetsStopPressed) {
    // Both options are set beforehand to show that cancelling switches them off.
    session.port.CBslow.checked = true;
    session.options.ManualSelect = true;
    // A port is picked first, so the empty name below shows that cancelling discards it.
    ModalAnswers user({ClickRadio(1), ClickCancel()});
    EXPECT_FALSE(ShowPortDialog(ctx, {}));
    EXPECT_TRUE(session.run.StopPressed);
    EXPECT_TRUE(rs.PortName.empty());
    EXPECT_FALSE(session.port.CBslow.checked);
    EXPECT_FALSE(session.options.ManualSelect);
}

TEST_F(PortDialogWidget, EscapeCancelsToo) {
    ModalAnswers user({ClickRadio(1), [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }});
    EXPECT_FALSE(ShowPortDialog(ctx, {}));
    EXPECT_TRUE(session.run.StopPressed);
}

// ---------------------------------------------------------------- the shell's use

// Runs that open their port through the port dialog and end as the test says.
class DialogRunServices : public test::ScriptedServices {
public:
    using ScriptedServices::ScriptedServices;
    // The result of each run, in order; a run takes the first one when it ends.
    std::deque<uint8_t> results;
    // The port each run had after ShowPortDialog returned.
    std::vector<std::string> ports;

    void OpenFile(const std::string&, uint32_t, uint32_t, uint16_t) override {
        // Sets only the path and the device type; no file is read.
        ctx_.session.run.ImageSourcePath = "image";
        ctx_.session.run.DeviceType = 1;
    }
    void Programowanie() override {
        RunControl& run = ctx_.session.run;
        ctx_.host.AllDisable(false);
        run.LoaderEntered = false;
        // Called on every run. With a port kept from the run before, it returns true without
        // opening a dialog. After a cancel the run ends here and its result stays in the queue.
        if (!ShowPortDialog(ctx_, {})) return;
        ports.push_back(ctx_.rs.PortName);
        run.LoaderEntered = true;  // one pass per Program command
        run.SetResult(results.front());
        results.pop_front();
    }
};

TEST_F(PortDialogWidget, PortIsReusedAfterResult5AndAskedForAgainAfter3) {
    DialogRunServices services(ctx);
    Shell shell(ctx, services);
    // The host's calls are passed on to the shell, so these can be set only once the shell exists.
    host.onAllDisable = [&](bool stopToo) { shell.AllDisable(stopToo); };
    host.onAllEnable = [&] { shell.AllEnable(); };
    shell.FormCreate();
    shell.ProgramStart({});
    // Three runs: the first keeps its port, the second loses it, and the third has to ask again.
    services.results = {kExitSame, kExitNoDevice, kExitSame};

    {
        ModalAnswers user({ClickRadio(2), ClickOk()});
        shell.IprogramClick();
        EXPECT_TRUE(user.Done());
    }
    EXPECT_EQ(host.portDialogs, 1);
    EXPECT_EQ(rs.PortName, "ttyS1");  // kept after "the same firmware"

    // There is no ModalAnswers here, since no dialog may open.
    shell.IprogramClick();  // no dialog: the port is reused; this run ends with 3
    EXPECT_EQ(host.portDialogs, 1);
    EXPECT_TRUE(rs.PortName.empty());

    {
        ModalAnswers user({ClickRadio(1), ClickOk()});
        shell.IprogramClick();
        EXPECT_TRUE(user.Done());
    }
    EXPECT_EQ(host.portDialogs, 2);
    // The second ttyS1 is the port reused without a dialog; ttyS0 comes from the second dialog.
    EXPECT_EQ(services.ports, (std::vector<std::string>{"ttyS1", "ttyS1", "ttyS0"}));
}

}  // namespace
}  // namespace isp
