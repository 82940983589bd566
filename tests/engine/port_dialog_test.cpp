/*
 * Checks the device-type rules that decide which port options are offered, then the port dialog
 * model and ShowPortDialog, which drives it. The first tests call the rule functions directly. The
 * fixture tests run on three simulated serial ports: they either build a PortDialogModel and click
 * it, or install host.onPortDialog as the user, whose return value is the OK or Cancel answer. The
 * model works on the fixture's rs and session.port, so a choice made through it is read back from
 * there. Tests that build a model call FormShow before clicking, since that scans the ports and
 * sets the OK state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/port_dialog.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/tamrs.h"
#include "support/session_world.h"

namespace isp {
namespace {

// ------------------------------------------------------------ device-type sets

TEST(PortDialogSets, SlowRestartServerAndDirect) {
    struct Case {
        uint16_t type;
        bool slow, restartForced, server, directInFactory;
    } cases[] = {
        {1, true, false, false, false},    {2, true, false, false, false},    {3, false, false, false, false},
        {28, false, true, false, false},   {68, false, true, false, false},   {75, false, true, false, false},
        {76, false, false, false, false},  {94, false, false, false, true},   {95, false, false, false, true},
        {129, false, false, false, true},  {159, true, true, false, false},   {166, false, false, true, false},
        {168, false, false, true, false},  {169, false, false, false, false}, {198, false, true, false, false},
        {200, false, true, false, false},  {217, false, true, false, false},  {218, false, false, false, false},
        {231, true, false, false, false},  {292, true, false, false, false},  {300, false, true, false, false},
        {312, false, false, false, false}, {314, false, true, false, false},  {0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IsSlowModeOffered(c.type), c.slow);
        // Passing the type as both arguments is the case in which 199 is forced too; the next test
        // varies the second argument.
        EXPECT_EQ(IsRestartForced(c.type, c.type), c.restartForced);
        EXPECT_EQ(IsExpanderServerOffered(c.type), c.server);
        EXPECT_EQ(IsDirectConnectionOffered(c.type, true), c.directInFactory);
        // The second argument alone can withdraw the offer: even 94, 95 and 129 are refused
        // without it.
        EXPECT_FALSE(IsDirectConnectionOffered(c.type, false));
    }
}

TEST(PortDialogSets, Type199IsForcedUnlessFramedClassic) {
    EXPECT_TRUE(IsRestartForced(199, 199));
    EXPECT_FALSE(IsRestartForced(199, 0));
    EXPECT_FALSE(IsRestartForced(199, 30199));
}

// Type 199 may stand beside types such as 1 and 208, but 193 or 207 next to it withdraws the
// offer, and 193 without 199 does not earn it.
TEST(PortDialogSets, Rs485OfferedForALoneType199) {
    auto carrying = [](std::vector<uint16_t> types) {
        // The list is captured by value because the parameter is gone once the outer lambda has
        // returned; a reference would dangle.
        return [types](uint16_t t) {
            for (uint16_t x : types)
                if (x == t) return true;
            return false;
        };
    };
    EXPECT_TRUE(IsRs485Offered(carrying({199})));
    EXPECT_TRUE(IsRs485Offered(carrying({199, 1, 208})));
    EXPECT_FALSE(IsRs485Offered(carrying({199, 193})));
    EXPECT_FALSE(IsRs485Offered(carrying({199, 207})));
    EXPECT_FALSE(IsRs485Offered(carrying({193})));
    // With no predicate to ask, the answer is "not offered".
    EXPECT_FALSE(IsRs485Offered(nullptr));
}

// ------------------------------------------------------------ dialog and driver

class PortDialogTest : public ::testing::Test, protected test::SessionWorld<> {
protected:
    PortDialogTest() {
        // Entry 0 of the dialog is "none", so these become entries 1 to 3. Each can be opened
        // until a test names it in failingPaths.
        serial.ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
        session.run.DeviceType = 1;
    }

    // The user picks the entry with `caption` and presses OK (if it is usable).
    void AnswerWith(const std::string& caption) {
        // The caption is copied into the callback, which runs later, inside ShowPortDialog. It
        // must match in full, "&" included; if no entry matches, nothing is clicked.
        host.onPortDialog = [this, caption](PortDialogModel& m) {
            for (size_t i = 0; i < m.Ports().Radios.size(); ++i)
                if (m.Ports().Radios[i].caption == caption) m.ClickPort(static_cast<int>(i));
            // Recorded after the click, so the snapshot shows the OK state that belongs to the
            // chosen port.
            shown.push_back(m);
            return m.BokEnabled;
        };
    }

    // Copies of what the dialog showed at the moment of the answer, unaffected by what happens to
    // the model, rs or the options afterwards. The constructor is left implicit so that push_back
    // can take a model.
    struct Seen {
        Seen(const PortDialogModel& m)
            : captions(m.captions), options(m.Options()), bscan(m.BscanVisible), bok(m.BokEnabled),
              listVisible(m.ListVisible), enabled(m.ControlsEnabled), focus(m.FocusIndex), radios(m.Ports().Radios) {}
        PortDialogCaptions captions;
        PortOptions options;
        bool bscan, bok, listVisible, enabled;
        int focus;
        std::vector<PortEntry> radios;
    };

    std::vector<Seen> shown;
};

// A port name that is already set skips the dialog and the scan. COM3 is not among the fixture's
// ports, so the name is not checked against the list either.
TEST_F(PortDialogTest, ChosenPortIsReusedWithoutAsking) {
    rs.PortName = "COM3";
    EXPECT_TRUE(ShowPortDialog(ctx, {}));
    EXPECT_EQ(host.portDialogs, 0);
    EXPECT_EQ(session.run.LinkSource, 1);
    EXPECT_TRUE(serial.opens.empty());
}

TEST_F(PortDialogTest, OkWithAPortChoosesIt) {
    AnswerWith("ttyS&1");
    ASSERT_TRUE(ShowPortDialog(ctx, {}));
    // The "&" of the caption is a display mark and is dropped from the port name: "ttyS&1" gives
    // "ttyS1".
    EXPECT_EQ(rs.PortName, "ttyS1");
    EXPECT_EQ(session.run.LinkSource, 1);
    EXPECT_FALSE(session.run.StopPressed);
    ASSERT_EQ(shown.size(), 1u);
    const Seen& s = shown[0];
    EXPECT_EQ(s.captions.form, "Choose port");
    EXPECT_EQ(s.captions.ok, "&Ok");
    EXPECT_TRUE(s.bok);
    EXPECT_TRUE(s.listVisible);
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.bscan);
    // The scan test-opened every port before the dialog appeared.
    EXPECT_EQ(serial.opens.size(), 3u);
}

TEST_F(PortDialogTest, CancelStopsTheRunAndClearsTheRunOptions) {
    session.port.CBslow.checked = true;
    session.port.CBrst.checked = true;
    session.port.CBrs485.checked = true;
    session.options.ManualSelect = true;
    host.onPortDialog = [](PortDialogModel& m) {
        // A real port is picked first so that Cancel has a choice to undo; afterwards "none" is
        // checked and the name is empty.
        m.ClickPort(1);
        return false;
    };
    // The first offer is the RS-485 one. Without it the tick would be removed as not offered, and
    // the test could not tell what Cancel itself clears.
    EXPECT_FALSE(ShowPortDialog(ctx, {true, false}));
    EXPECT_TRUE(session.run.StopPressed);
    EXPECT_EQ(session.run.LinkSource, 0);
    EXPECT_TRUE(rs.PortName.empty());
    EXPECT_EQ(rs.CheckedIndex(), 0);
    EXPECT_FALSE(session.port.CBslow.checked);
    EXPECT_FALSE(session.port.CBrst.checked);
    EXPECT_FALSE(session.options.ManualSelect);
    EXPECT_TRUE(session.port.CBrs485.checked);  // kept: only slow, restart and manual are cleared
}

// The driver does not rely on the host's answer alone: OK with "none" checked still stops the run.
TEST_F(PortDialogTest, OkWithoutUsablePortCountsAsCancel) {
    host.onPortDialog = [](PortDialogModel&) { return true; };  // "none" still checked
    EXPECT_FALSE(ShowPortDialog(ctx, {}));
    EXPECT_TRUE(session.run.StopPressed);
}

TEST_F(PortDialogTest, OkIsEnabledOnlyWhileAUsablePortIsChecked) {
    serial.failingPaths = {"/dev/ttyS1"};
    PortDialogModel m(rs, session.port, session.options);
    m.FormShow();
    EXPECT_FALSE(m.BokEnabled);  // "none"
    m.ClickPort(1);
    EXPECT_TRUE(m.BokEnabled);
    m.ClickPort(2);  // disabled: the click does not take
    EXPECT_EQ(rs.CheckedIndex(), 1);
    EXPECT_TRUE(m.BokEnabled);
    m.ClickPort(0);
    EXPECT_FALSE(m.BokEnabled);
    // Check gets round the refusal that a click meets, so the entry is now checked but disabled,
    // and OK has to stay off.
    rs.Check(2);  // checked from the program although it cannot be opened
    EXPECT_FALSE(m.BokEnabled);
}

TEST_F(PortDialogTest, NoPortCanBeOpenedLeavesOkDisabled) {
    serial.failingPaths = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
    PortDialogModel m(rs, session.port, session.options);
    m.FormShow();
    // The bound is inclusive because entry 0 is "none" and the ports start at 1.
    for (int i = 1; i <= rs.PortCount; ++i) {
        m.ClickPort(i);
        EXPECT_FALSE(m.BokEnabled);
    }
}

TEST_F(PortDialogTest, RescanKeepsAPortWhoseCaptionStayedAndLosesOneThatChanged) {
    PortDialogModel m(rs, session.port, session.options);
    m.FormShow();
    m.ClickPort(2);  // ttyS&1
    ASSERT_EQ(rs.PortName, "ttyS1");

    // Same captions after the rescan: still chosen, focus on it.
    m.FormShow();
    EXPECT_EQ(rs.PortName, "ttyS1");
    EXPECT_EQ(rs.CheckedIndex(), 2);
    EXPECT_EQ(m.FocusIndex, 2);
    EXPECT_TRUE(m.BokEnabled);

    // A new ttyS10 takes the digit 1 away from ttyS1: the choice is lost.
    serial.ports.push_back("/dev/ttyS10");
    serial.ports.push_back("/dev/ttyACM1");
    m.FormShow();
    // The added ttyACM1 is now listed first with the mark on its digit. The old caption "ttyS&1"
    // is no longer found, so the choice falls back to entry 0, which empties the name and disables
    // OK.
    EXPECT_EQ(rs.Radios[1].caption, "ttyACM&1");
    EXPECT_EQ(rs.CheckedIndex(), 0);
    EXPECT_TRUE(rs.PortName.empty());
    EXPECT_FALSE(m.BokEnabled);
}

// The caption is unchanged, so the check survives the rescan, but the entry is disabled: it gets
// no focus (-1) and OK stays off.
TEST_F(PortDialogTest, ChosenPortThatCannotBeOpenedAnyMoreStaysCheckedWithoutOk) {
    PortDialogModel m(rs, session.port, session.options);
    m.FormShow();
    m.ClickPort(1);
    serial.failingPaths = {"/dev/ttyS0"};
    m.FormShow();
    EXPECT_EQ(rs.CheckedIndex(), 1);
    EXPECT_EQ(m.FocusIndex, -1);
    EXPECT_FALSE(m.BokEnabled);
}

TEST_F(PortDialogTest, DoNotScanHidesScanAndEnablesEveryPortUnopened) {
    // A port that would fail makes the difference visible: had it been tried, its entry would be
    // disabled.
    serial.failingPaths = {"/dev/ttyS0"};
    session.options.DoNotScan = true;
    PortDialogModel m(rs, session.port, session.options);
    m.FormShow();
    EXPECT_FALSE(m.BscanVisible);
    EXPECT_TRUE(serial.opens.empty());
    for (const PortEntry& r : rs.Radios) EXPECT_TRUE(r.enabled);
}

TEST_F(PortDialogTest, ScanHidesTheListAndDisablesTheFormWhileItRuns) {
    PortDialogModel m(rs, session.port, session.options);
    std::vector<std::pair<bool, bool>> states;
    m.OnChanged = [&] { states.push_back({m.ListVisible, m.ControlsEnabled}); };
    bool sawBusy = false;
    // The flag is sticky: one pump that sees the busy form is enough, whatever later pumps see.
    host.onPump = [&] { sawBusy = sawBusy || (!m.ListVisible && !m.ControlsEnabled); };
    m.FormShow();
    EXPECT_TRUE(sawBusy);  // events served during the scan see the busy form
    ASSERT_GE(states.size(), 2u);
    // Only the first and last notifications are fixed, busy and then ready; any number may come
    // between.
    EXPECT_EQ(states.front(), std::make_pair(false, false));
    EXPECT_EQ(states.back(), std::make_pair(true, true));
}

TEST_F(PortDialogTest, UsbEntryIsAlwaysEnabledAndNeverOpened) {
    serial.failingPaths = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
    rs.ExtraItem = "&USB";
    session.run.DeviceType = 159;
    AnswerWith("&USB");
    ASSERT_TRUE(ShowPortDialog(ctx, {}));
    // Unlike a serial port's name, the extra item keeps its "&". The three opens counted below are
    // the real ports, all of which fail without affecting this entry.
    EXPECT_EQ(rs.PortName, "&USB");
    for (const auto& o : serial.opens) EXPECT_NE(o.path, "&USB");
    EXPECT_EQ(serial.opens.size(), 3u);
}

TEST_F(PortDialogTest, OptionsOfferedByTheDeviceType) {
    // The offers are RS-485 first, direct connection second. A row gives the boxes that must be
    // visible; for 199 the first offer decides both the RS-485 and the restart box.
    struct Case {
        uint16_t type;
        PortDialogOffers offers;
        bool slow, rst, rs485, direct, valtrix;
    } cases[] = {
        {1, {}, true, true, false, false, false},
        {28, {}, false, false, false, false, false},
        {94, {false, true}, false, true, false, true, false},
        {167, {}, false, false, false, false, true},
        {199, {true, false}, false, true, true, false, false},  // classic while RS-485 is unticked
        {199, {false, false}, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The name chosen for the previous row would make ShowPortDialog return without a dialog,
        // leaving shown empty.
        rs.PortName.clear();
        // Ticked anew for each row to show that the dialog removes these ticks, even for type 167,
        // where the box is visible.
        session.port.CBvaltrix2expanders.checked = true;
        session.port.CBlogging.checked = true;
        session.run.DeviceType = c.type;
        shown.clear();
        AnswerWith("ttyS&0");
        ASSERT_TRUE(ShowPortDialog(ctx, c.offers));
        const PortOptions& o = shown.at(0).options;
        EXPECT_EQ(o.CBslow.visible, c.slow);
        EXPECT_EQ(o.CBrst.visible, c.rst);
        EXPECT_EQ(o.CBrs485.visible, c.rs485);
        EXPECT_EQ(o.CBdirectRS.visible, c.direct);
        EXPECT_EQ(o.CBvaltrix2expanders.visible, c.valtrix);
        EXPECT_FALSE(o.CBvaltrix2expanders.checked);
        EXPECT_FALSE(o.CBlogging.visible || o.CBlogging.checked);
        EXPECT_FALSE(o.CBnoencryption.visible || o.CBnoencryption.checked);
    }
}

TEST_F(PortDialogTest, OptionsNotOfferedAreUnticked) {
    session.port.CBslow.checked = true;
    session.port.CBrs485.checked = true;
    session.port.CBdirectRS.checked = true;
    session.run.DeviceType = 3;
    AnswerWith("ttyS&0");
    ASSERT_TRUE(ShowPortDialog(ctx, {}));
    EXPECT_FALSE(session.port.CBslow.checked);
    EXPECT_FALSE(session.port.CBrs485.checked);
    EXPECT_TRUE(session.port.CBdirectRS.checked);  // kept; the run unticks it while hidden
    // On() takes visibility into account, so a tick left on a hidden box has no effect.
    EXPECT_FALSE(session.port.CBdirectRS.On());
}

// The same type and offers without the tick show the restart box, as in the table of
// OptionsOfferedByTheDeviceType.
TEST_F(PortDialogTest, RestartOfType199FollowsTheRs485Tick) {
    session.run.DeviceType = 199;
    session.port.CBrs485.checked = true;
    AnswerWith("ttyS&0");
    ASSERT_TRUE(ShowPortDialog(ctx, {true, false}));
    EXPECT_FALSE(shown.at(0).options.CBrst.visible);  // addressed expander protocol: restart forced
}

TEST_F(PortDialogTest, ModelLeavesTheComponentClickEventAsItFoundIt) {
    int outer = 0;
    rs.OnClick = [&] { ++outer; };
    {
        // The model takes over rs.OnClick while it lives; the block ends its life before the last
        // click, which must reach the outer handler again.
        PortDialogModel m(rs, session.port, session.options);
        m.FormShow();
        // Counted after FormShow, so that only the click itself is measured.
        int before = outer;
        m.ClickPort(1);
        EXPECT_EQ(outer, before);
    }
    rs.Click(0);
    EXPECT_GE(outer, 1);
}

}  // namespace
}  // namespace isp
