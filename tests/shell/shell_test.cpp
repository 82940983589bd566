/*
 * Drives the shell over scripted subsystems and checks what it decides: whether a start begins a
 * run, how many passes a command makes, which exit code remains, and what the window allows
 * meanwhile. A test sets the carried images, calls Start, queues outcomes and then triggers the
 * command by click or key. Each pass takes one outcome from the queue and records the state it saw
 * in services.runs; an empty queue gives the default outcome, no device. A hook named during lets
 * a test look at the shell, or press keys, from inside a pass. The larger rule sets are tables run
 * as parameterized tests.
 */
#include <gtest/gtest.h>

#include "shell_fixture.h"

namespace isp::test {
namespace {

// ---- program start ----

struct StartCase {
    // An empty list stands for a program without firmware.
    std::vector<uint16_t> images;
    std::vector<std::string> words;
    PassOutcome outcome;
    // Expected number of passes. With 0 there is no recorded view to compare, so the fields for
    // the time of the run keep their defaults in such rows.
    size_t runs;
    uint32_t exitCode;
    bool terminate;
    // while the run went on
    bool autoMode = false, restoreDefaults = false, exitWhenDone = false, windowEnabled = true, stopEnabled = true;
};

// The test framework finds this function by argument-dependent lookup and uses it to show the row
// in messages, so it has to stay in the namespace of StartCase.
void PrintTo(const StartCase& c, std::ostream* os) {
    for (const auto& w : c.words) *os << "[" << w << "]";
    *os << (c.images.empty() ? " without firmware" : " with firmware");
}

// Takes the row through WithParamInterface because ShellTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class ProgramStart : public ShellTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ProgramStart, CommandLineDecidesTheRunAndTheEnd) {
    const StartCase& c = GetParam();
    services.images = c.images;
    // Rows without a run queue an outcome as well; it then stays unused.
    services.outcomes = {c.outcome};
    Start(c.words);
    // Has to stop the test on a mismatch, since runs[0] is read further down.
    ASSERT_EQ(services.runs.size(), c.runs);
    EXPECT_EQ(shell.ExitCode(), c.exitCode);
    EXPECT_EQ(shell.TerminationRequested(), c.terminate);
    EXPECT_FALSE(session.run.AutoMode);  // only for the run's length
    EXPECT_TRUE(rs.PortName.empty());    // the next interactive run asks for the port
    if (c.runs == 0) return;
    const RunView& r = services.runs[0];
    // The rows that expect a run all give 3 as their port word, hence the fixed name.
    EXPECT_EQ(r.port, "COM3");
    EXPECT_EQ(r.autoMode, c.autoMode);
    EXPECT_EQ(r.restoreDefaults, c.restoreDefaults);
    EXPECT_EQ(r.exitWhenDone, c.exitWhenDone);
    EXPECT_EQ(r.windowEnabled, c.windowEnabled);
    EXPECT_EQ(r.stopEnabled, c.stopEnabled);
    EXPECT_TRUE(session.window.windowEnabled);  // idle again afterwards
}

// Builds the outcome of a pass from its result byte. loaderEntered is given separately because a
// pass can reach the loader and still end with 3, as entered_but_not_identified does in the loop
// table.
PassOutcome Result(uint8_t result, bool loaderEntered = false, bool terminateAfterRun = false) {
    PassOutcome o;
    o.result = result;
    o.loaderEntered = loaderEntered;
    o.terminateAfterRun = terminateAfterRun;
    return o;
}

// Type 146 is programmed in one pass; type 166 keeps Stop usable in automatic runs.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramStart,
    ::testing::Values(
        // no firmware: no run, exit code 1, the FULL modes end at once
        StartCase{{}, {"3", "FULLAUTO"}, {}, 0, 1, true},
        StartCase{{}, {"3", "fullautodefault"}, {}, 0, 1, true},
        StartCase{{}, {"3", "AUTO"}, {}, 0, 1, false},
        StartCase{{}, {"3"}, {}, 0, 1, false},
        StartCase{{}, {}, {}, 0, 1, false},
        StartCase{{}, {"0", "FULLAUTO"}, {}, 0, 1, false},
        // firmware, no valid port: wait for the user
        StartCase{{146}, {}, {}, 0, 0, false},
        StartCase{{146}, {"0", "FULLAUTO"}, {}, 0, 0, false},
        StartCase{{146}, {"257", "AUTO"}, {}, 0, 0, false},
        StartCase{{146}, {"COM3", "FULLAUTO"}, {}, 0, 0, false},
        // a port alone: an interactive run at once, questions as usual
        StartCase{{146}, {"3"}, Result(3), 1, 3, false, false, false, false, true, true},
        StartCase{{146}, {"3"}, Result(6, true), 1, 6, false, false, false, false, true, true},
        // AUTO: no questions, window disabled, kept open unless the run completed
        StartCase{{146}, {"3", "AUTO"}, Result(3), 1, 3, false, true, false, false, false, false},
        StartCase{{146}, {"3", "AUTO"}, Result(4, true), 1, 4, false, true, false, false, false, false},
        StartCase{{146}, {"3", "AUTO"}, Result(6, true, true), 1, 6, true, true, false, false, false, false},
        StartCase{{146}, {"3", "xyz"}, Result(3), 1, 3, false, true, false, false, false, false},
        StartCase{{146}, {"3", "AUTODEFAULT"}, Result(3), 1, 3, false, true, true, false, false, false},
        // FULLAUTO: ends after any run that reached the loader
        StartCase{{146}, {"3", "FULLAUTO"}, Result(4, true), 1, 4, true, true, false, true, false, false},
        StartCase{{146}, {"3", "FULLAUTO"}, Result(3), 1, 3, false, true, false, true, false, false},
        StartCase{{146}, {"3", "fullautodefault"}, Result(5, true), 1, 5, true, true, true, true, false, false},
        // an automatic run for types 166..168 keeps Stop
        StartCase{{166}, {"3", "AUTO"}, Result(3), 1, 3, false, true, false, false, false, true}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(ShellTest, StartOrderAndFirstImage) {
    services.images = {146};
    Start({"3"});
    // OpenFile stands here twice: the shell loads the first image during start-up, and the pass
    // opens its image again from inside Programowanie. One pass is enough because type 146 ends
    // the loop. EnterProgramFolder comes after the run.
    EXPECT_EQ(services.order, (std::vector<std::string>{"ReadFiles", "OpenFile", "Programowanie", "OpenFile",
                                                        "EnterProgramFolder"}));
    EXPECT_EQ(session.app.arguments, (std::vector<std::string>{"3"}));
    EXPECT_EQ(session.run.PortArgument, 3);
    EXPECT_TRUE(session.run.PortArgumentValid);
}

TEST_F(ShellTest, NoRunAfterTheCatalogueEndedTheProgram) {
    services.images = {146};
    services.terminateInReadFiles = true;
    // Port and mode would be enough for a run, so it is the termination requested in ReadFiles
    // that has to hold it back.
    Start({"3", "FULLAUTO"});
    EXPECT_TRUE(services.runs.empty());
    EXPECT_TRUE(shell.TerminationRequested());
}

TEST_F(ShellTest, WithoutFirmwareEveryCommandStaysDisabled) {
    Start({"3", "AUTO"});
    const WindowState& w = shell.Window();
    EXPECT_TRUE(shell.NoFirmware());
    EXPECT_FALSE(w.Iopen.visible);
    for (const ImageButtonState* b : {&w.Iopen, &w.Iprogram, &w.Istop, &w.Iinfo}) {
        EXPECT_FALSE(b->enabled);
        // Picture names begin with II_ for a disabled button and with IA_ for a usable one.
        EXPECT_EQ(b->picture.substr(0, 3), "II_");
    }
    EXPECT_TRUE(w.inputEnabled);  // the window itself still answers
    EXPECT_TRUE(w.windowEnabled);
    EXPECT_FALSE(w.CBmanVisible);
    EXPECT_FALSE(w.CBdonotscanVisible);
    for (int key : {16, 27, 9, 15}) shell.FormKeyPress(key);
    EXPECT_TRUE(services.runs.empty());
    EXPECT_EQ(shell.ExitStatus(), 1);
    EXPECT_TRUE(shell.FormClose());
}

TEST_F(ShellTest, IdleStateAfterStart) {
    services.images = {146, 138};
    // Makes ReadFiles report that a manual choice is offered. The Info button and the CBman box
    // both depend on it, as the next test shows with the flag left off.
    services.offerManualChoice = true;
    Start({});
    const WindowState& w = shell.Window();
    EXPECT_EQ(w.caption, "ISP");
    EXPECT_FALSE(w.statusPanel0.empty());
    EXPECT_TRUE(w.Iprogram.enabled);
    EXPECT_EQ(w.Iprogram.picture, "IA_prog");
    EXPECT_FALSE(w.Istop.enabled);
    EXPECT_EQ(w.Istop.picture, "II_stop");
    EXPECT_TRUE(w.Iinfo.visible);  // shown because the catalogue offers a choice
    EXPECT_TRUE(w.CBmanVisible);
    EXPECT_TRUE(w.CBdonotscanVisible);
    EXPECT_FALSE(w.LBhiddevsVisible);
    EXPECT_GT(host.windowStateChanges, 0);
}

TEST_F(ShellTest, InfoStaysHiddenWithoutAChoice) {
    services.images = {146};
    Start({});
    EXPECT_FALSE(shell.Window().Iinfo.visible);
    EXPECT_FALSE(shell.Window().CBmanVisible);
    shell.FormKeyPress(9);
    EXPECT_EQ(services.infos, 0);
}

// ---- the pass loop ----

struct LoopCase {
    // Also becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<uint16_t> images;
    // State of the CBrs485 box. In this table it makes a difference for type 199, which ends the
    // loop after one pass only when the box is checked.
    bool rs485;
    std::vector<PassOutcome> outcomes;
    // Counts calls of Programowanie, including a last one that finds no image: three images
    // without an answer give 4.
    size_t passes;
    uint32_t exitCode;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class PassLoop : public ShellTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(PassLoop, EndRules) {
    const LoopCase& c = GetParam();
    services.images = c.images;
    session.port.CBrs485.checked = c.rs485;
    Start({});
    // Start without words begins no run, so the queue can be filled after it and belongs wholly to
    // the click.
    services.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    shell.IprogramClick();
    ASSERT_EQ(services.runs.size(), c.passes);
    // The view is recorded on entry to the pass, before OpenFile turns an index past the end into
    // 0. The fourth pass over three images therefore still shows 4.
    for (size_t i = 0; i < c.passes; ++i) EXPECT_EQ(services.runs[i].catalogueIndex, i + 1);
    EXPECT_EQ(shell.ExitCode(), c.exitCode);
    EXPECT_FALSE(shell.RunInProgress());
    EXPECT_TRUE(shell.Window().Iprogram.enabled);
}

// Leaves the result at no device, which alone would send the loop on to the next image. That the
// stopped row ends after one pass is thus due to Stop.
PassOutcome Stopped() {
    PassOutcome o;
    o.stop = true;
    return o;
}
// Sets a slot as if an image had been picked by hand. The result stays at no device, so it is the
// choice that ends the loop.
PassOutcome Chosen() {
    PassOutcome o;
    o.chosenSlot = 2;
    return o;
}
// The region goes into the second byte of the exit code: 'E' is 0x45, shifted by eight bits and
// joined with 5 it gives 0x4505.
PassOutcome SameWithRegion() {
    PassOutcome o = Result(5, true);
    o.regionCode = 'E';
    return o;
}

// A pass that ends with 3 without entering the loader lets the next image be tried. The command
// ends after the pass when the result is 1, 2, 4 or 5, when the loader was entered, after Stop or
// a choice by hand, and with an image of type 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PassLoop,
    ::testing::Values(
        // unrelated images are tried in container order; the pass after the last
        // finds no image, and the command reports that no device was reached
        LoopCase{"none_answers", {138, 139, 140}, false, {Result(3), Result(3), Result(3)}, 4, 3},
        LoopCase{"second_reaches_loader", {138, 139, 140}, false, {Result(3), Result(4, true)}, 2, 4},
        LoopCase{"entered_but_not_identified", {138, 139}, false, {Result(3, true)}, 1, 3},
        LoopCase{"port_failed", {138, 139}, false, {Result(2)}, 1, 2},
        LoopCase{"no_device_type", {138, 139}, false, {Result(1)}, 1, 1},
        LoopCase{"same_with_region", {138, 139}, false, {SameWithRegion()}, 1, 0x4505},
        LoopCase{"stopped", {138, 139}, false, {Stopped()}, 1, 3},
        LoopCase{"chosen_by_hand", {138, 139}, false, {Chosen()}, 1, 3},
        LoopCase{"type_0_image", {0, 138}, false, {Result(3)}, 1, 3},
        // carrying one of the single-pass types ends after the first pass
        LoopCase{"carries_146", {138, 146}, false, {Result(3)}, 1, 3},
        LoopCase{"carries_expander_193", {138, 193}, false, {Result(3)}, 1, 3},
        LoopCase{"carries_expander_200", {138, 200}, false, {Result(3)}, 1, 3},
        LoopCase{"carries_199_rs485_off", {138, 199}, false, {Result(3), Result(3)}, 3, 3},
        LoopCase{"carries_199_rs485_on", {138, 199}, true, {Result(3)}, 1, 3}),
    [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

TEST(PassLoopTypes, SinglePassTypeTable) {
    const uint16_t yes[] = {5,   26,  28,  34,  39,  41,  99,  100, 105, 131, 135, 137, 146, 148, 152,
                            154, 157, 158, 166, 176, 191, 193, 198, 200, 207, 210, 214, 218, 219, 231,
                            232, 241, 253, 256, 259, 261, 263, 269, 271, 292, 301, 304, 307, 308};
    const uint16_t no[] = {0,   1,   4,   6,   27,  29,  101, 104, 106, 130, 136, 138, 145, 149, 151, 155,
                           156, 159, 165, 177, 189, 190, 192, 208, 209, 215, 217, 220, 230, 233, 240, 254,
                           255, 260, 262, 270, 272, 291, 293, 300, 305, 306, 309, 314};
    // The first list is checked with RS-485 off and the second with it on. As that setting can
    // only add a type, each list meets the value that is harder for it. The second list holds many
    // close neighbours of the first, such as 145 and 149 beside 146 and 148.
    for (uint16_t t : yes) EXPECT_TRUE(EndsPassLoopWhenCarried(t, false)) << t;
    for (uint16_t t : no) EXPECT_FALSE(EndsPassLoopWhenCarried(t, true)) << t;
    EXPECT_FALSE(EndsPassLoopWhenCarried(199, false));
    EXPECT_TRUE(EndsPassLoopWhenCarried(199, true));
}

// ---- end of the Program command ----

struct MarkCase {
    const char* name;
    PassOutcome outcome;
    int lines;            // lines on the panel afterwards
    std::string lastTail; // how the last line ends
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class FailureMark : public ShellTest, public ::testing::WithParamInterface<MarkCase> {};

// A run that fails or is stopped must leave a question mark at the end of the panel. A last line
// without a status word takes the mark itself; one that has a word gets a new line below it. A
// line that already shows the mark is not marked again, and an empty panel stays empty.
TEST_P(FailureMark, QuestionMarkUnlessTheDeviceAnswered) {
    const MarkCase& c = GetParam();
    services.images = {146};
    Start({});
    services.outcomes = {c.outcome};
    shell.IprogramClick();
    TAMStatus& panel = host.Panel();
    ASSERT_EQ(panel.LineCount(), c.lines);
    if (c.lines == 0) return;
    // Lines are counted from 1, so the count is also the number of the last line; an empty panel
    // has none, hence the return above.
    const std::string& last = panel.Line(c.lines).text;
    // Needs a line at least as long as lastTail. With a shorter one the unsigned start would wrap
    // round and substr would throw.
    EXPECT_EQ(last.substr(last.size() - c.lastTail.size()), c.lastTail);
}

// Treats results from 4 up as runs that entered the loader. With an empty line or status the pass
// writes none.
PassOutcome Outcome(uint8_t result, std::string line, std::string status, bool stop = false) {
    PassOutcome o;
    o.result = result;
    o.loaderEntered = result >= 4;
    o.line = std::move(line);
    o.status = std::move(status);
    o.stop = stop;
    return o;
}

// In no_word_mark_on_the_line the text has 20 characters and 60 blanks follow, so the mark's own
// four characters begin after position 80.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMark,
    ::testing::Values(
        MarkCase{"updated", Outcome(6, "Done", "ok"), 1, "  ok"},
        MarkCase{"same", Outcome(5, "Done", "the same"), 1, "  the same"},
        MarkCase{"error_word_gets_a_line_of_its_own", Outcome(4, "Writing", "ERROR"), 2, "   ?"},
        MarkCase{"no_word_mark_on_the_line", Outcome(3, "Waiting for ISP mode", ""), 1, "mode" + std::string(60, ' ') + "   ?"},
        MarkCase{"already_marked", Outcome(3, "Connecting", "?"), 1, "   ?"},
        MarkCase{"updated_but_stopped", Outcome(6, "Done", "ok", true), 2, "   ?"},
        MarkCase{"nothing_written", Outcome(3, "", ""), 0, ""}),
    [](const ::testing::TestParamInfo<MarkCase>& i) { return std::string(i.param.name); });

TEST_F(ShellTest, ProgramCommandPreparesEachRunAndCleansUp) {
    services.images = {146};
    session.options.UsbLink = true;
    Start({});
    // The panel line and the three session values set below stand for traces of an earlier run;
    // the hook checks from inside the pass that they are gone.
    host.Panel().AMadd("old line");
    session.run.AnswerCounters.fill(3);
    session.run.RegionCode = 0x45;
    session.run.LinkSource = 1;
    PassOutcome o = Stopped();
    o.during = [&] {
        EXPECT_EQ(host.Panel().LineCount(), 0);
        EXPECT_EQ(session.run.CatalogueIndex, 1);
        EXPECT_EQ(session.run.AnswerCounters, (std::array<uint8_t, kAnswerCounterCount>{}));
        EXPECT_EQ(session.run.RegionCode, 0u);
        EXPECT_EQ(session.run.LinkSource, 0);
        EXPECT_EQ(session.run.RunTag[0], 12);
        EXPECT_TRUE(shell.RunInProgress());
        // Set inside the pass, after the preparation, so that the 0 found later can only come from
        // the clean-up.
        session.run.KeepAliveTicks = 5;
        // Opens the port so that the command has one to close. A failed ASSERT leaves only this
        // hook; the checks after the click still run.
        ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    };
    services.outcomes = {o};
    shell.IprogramClick();
    EXPECT_EQ(session.run.KeepAliveTicks, 0);
    EXPECT_EQ(services.releases, 1);     // the USB device is let go after every pass
    EXPECT_EQ(services.hidChanges, 1);   // stopped on a USB link: the list is rebuilt
    EXPECT_FALSE(rs.IsOpen());           // the port is closed whatever ended the run
    EXPECT_EQ(serial.closes, 1);
    EXPECT_FALSE(session.run.StopPressed);
    EXPECT_FALSE(session.run.AbortFlag);
}

TEST_F(ShellTest, RunTagIsRedrawnEachTime) {
    services.images = {146};
    Start({});
    shell.IprogramClick();
    auto first = session.run.RunTag;
    EXPECT_EQ(first[0], 12);
    clock.Advance(1234);
    shell.IprogramClick();
    EXPECT_EQ(session.run.RunTag[0], 12);
    // The first byte is fixed at 12, so the difference has to lie in the bytes after it.
    EXPECT_NE(session.run.RunTag, first);
}

// ---- the port kept for the next run ----

TEST_F(ShellTest, PortIsReusedAfterAnAnswerAndAskedAgainOtherwise) {
    services.images = {146};
    Start({});
    struct Step {
        PassOutcome outcome;
        int dialogsAfter;
        bool kept;
    };
    // Each step starts with the port the one before it left, so the order matters. dialogsAfter is
    // a running total: it rises to 2 in the fifth step because the fourth forgot the port, and to
    // 3 in the last because Stop did.
    const Step steps[] = {
        {Result(5, true), 1, true},    // asks, then keeps the port
        {Result(6, true), 1, true},    // reuses it
        {Result(4, true), 1, true},
        {Result(3), 1, false},         // no device: forgotten
        {Result(5, true), 2, true},    // so it asks again
        {Stopped(), 2, false},         // Stop forgets it too
        {Result(2), 3, false},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        services.outcomes = {s.outcome};
        shell.IprogramClick();
        EXPECT_EQ(services.portDialogs, s.dialogsAfter);
        EXPECT_EQ(rs.PortName, s.kept ? "COM7" : "");
        if (!s.kept) {
            EXPECT_EQ(shell.Window().statusPanel1, " ");
        }
    }
}

TEST_F(ShellTest, UsbLinkKeepsItsStatusBarText) {
    services.images = {146};
    Start({});
    session.options.UsbLink = true;
    session.window.statusPanel1 = "ISP device 1234";
    services.outcomes = {Result(3)};
    shell.IprogramClick();
    // The port name is cleared as after any run without a device, but on a USB link the status bar
    // text is left alone instead of being blanked.
    EXPECT_EQ(rs.PortName, "");
    EXPECT_EQ(shell.Window().statusPanel1, "ISP device 1234");
}

// ---- busy and idle states ----

TEST_F(ShellTest, BusyStateWithAndWithoutStop) {
    services.images = {146};
    Start({});
    // Set beforehand to show that going busy clears both, so that an earlier Stop does not carry
    // over into the new run.
    session.run.StopPressed = session.run.AbortFlag = true;
    shell.AllDisable(false);
    // A reference, so the checks after the later calls see the new state without fetching it
    // again.
    const WindowState& w = shell.Window();
    EXPECT_TRUE(w.focusToDoNotScan);
    EXPECT_FALSE(w.Iprogram.enabled);
    EXPECT_EQ(w.Iprogram.picture, "II_prog");
    EXPECT_EQ(w.Iinfo.picture, "II_info");
    EXPECT_TRUE(w.Istop.enabled);
    EXPECT_EQ(w.Istop.picture, "IA_stop");
    EXPECT_FALSE(w.CBmanVisible);
    EXPECT_FALSE(w.CBdonotscanVisible);
    EXPECT_TRUE(w.inputEnabled);
    EXPECT_FALSE(session.run.StopPressed);
    EXPECT_FALSE(session.run.AbortFlag);

    // The argument says whether Stop goes too. With true the window takes no input either, while
    // the call with false left both usable.
    shell.AllDisable(true);
    EXPECT_FALSE(w.Istop.enabled);
    EXPECT_EQ(w.Istop.picture, "II_stop");
    EXPECT_FALSE(w.inputEnabled);

    shell.AllEnable();
    EXPECT_TRUE(w.inputEnabled);
    EXPECT_TRUE(w.Iprogram.enabled);
    EXPECT_FALSE(w.Istop.enabled);
}

TEST_F(ShellTest, DoNotScanOnUsbOnlyForSomeTypes) {
    struct Case {
        bool usb;
        uint16_t type;
        bool shown;
    };
    // Type 39 appears with and without the USB link, and only the link hides the box. Type 300 is
    // hidden although it lies between 295 and 311, so the types that keep the box do not form one
    // range.
    const Case cases[] = {{false, 39, true}, {true, 39, false}, {true, 159, true}, {true, 295, true},
                          {true, 311, true}, {true, 300, false}, {true, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Hides the box first, so that AllEnable has to decide about it anew in each case.
        shell.AllDisable(false);
        session.options.UsbLink = c.usb;
        session.run.DeviceType = c.type;
        shell.AllEnable();
        EXPECT_EQ(shell.Window().CBdonotscanVisible, c.shown);
    }
}

// ---- keyboard, closing, timer ----

TEST_F(ShellTest, KeysActOnlyThroughUsableButtons) {
    services.images = {146, 138};
    services.offerManualChoice = true;
    Start({});
    shell.FormKeyPress(27);  // Stop is disabled while idle
    EXPECT_FALSE(session.run.StopPressed);
    shell.FormKeyPress(15);  // Open is never shown
    // The three entries come from the start itself: ReadFiles, OpenFile and EnterProgramFolder. A
    // fourth would mean that Ctrl+O had opened something.
    EXPECT_EQ(services.order.size(), 3u);
    shell.FormKeyPress(9);
    EXPECT_EQ(services.infos, 1);
    shell.FormKeyPress(1);
    // A plain p is not Ctrl+P, whose code is 16, so no run may begin.
    shell.FormKeyPress('p');
    EXPECT_TRUE(services.runs.empty());

    PassOutcome o;
    o.during = [&] {
        shell.FormKeyPress(16);  // no second run from inside the first
        shell.FormKeyPress(9);
        EXPECT_FALSE(session.run.StopPressed);
        shell.FormKeyPress(27);
        EXPECT_TRUE(session.run.StopPressed);
        EXPECT_TRUE(session.run.AbortFlag);
        EXPECT_EQ(session.run.TimeoutMs, 0u);
    };
    services.outcomes = {o};
    shell.FormKeyPress(16);
    EXPECT_EQ(services.runs.size(), 1u);
    EXPECT_EQ(services.infos, 1);
}

// An automatic run disables the window. For most types it disables Stop and all
// input as well, so Esc does nothing; types 166 to 168 keep Stop, and Esc stops.
class EscInAutomaticRun : public ShellTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(EscInAutomaticRun, StopsOnlyWhereTheRunKeepsStop) {
    const bool keepsStop = GetParam() == 166;
    services.images = {GetParam()};
    PassOutcome o;
    o.during = [&] {
        EXPECT_FALSE(shell.Window().windowEnabled);
        shell.FormKeyPress(27);
        EXPECT_EQ(session.run.StopPressed, keepsStop);
    };
    services.outcomes = {o};
    Start({"3", "AUTO"});
    // Also proves that the pass took place, and with it the checks in the hook.
    EXPECT_EQ(services.runs.size(), 1u);
}

// 146 stands for the types that lose Stop in an automatic run, 166 for those that keep it.
INSTANTIATE_TEST_SUITE_P(Types, EscInAutomaticRun, ::testing::Values(146, 166));

TEST_F(ShellTest, CloseIsRefusedDuringARun) {
    services.images = {166, 146};
    Start({});
    PassOutcome interactive;
    interactive.during = [&] { EXPECT_FALSE(shell.FormClose()); };
    services.outcomes = {interactive};
    shell.IprogramClick();
    // This one release belongs to the single pass; the refused close must not have let the device
    // go.
    EXPECT_EQ(services.releases, 1);

    // an automatic run disables Stop too; closing is still refused
    session.run.AutoMode = true;
    PassOutcome automatic;
    automatic.during = [&] {
        EXPECT_FALSE(shell.Window().Istop.enabled);
        EXPECT_FALSE(shell.FormClose());
    };
    // The scripted pass decides about Stop from the device type before it opens its image. The
    // first run left 166 there, which would keep Stop enabled, so the type is set by hand.
    session.run.DeviceType = 146;
    services.images = {146};
    services.outcomes = {automatic};
    shell.IprogramClick();

    // The automatic pass has released the device as well, so the count is taken again before
    // closing.
    int before = services.releases;
    EXPECT_TRUE(shell.FormClose());
    EXPECT_EQ(services.releases, before + 1);  // the USB device is let go on closing
}

TEST_F(ShellTest, TimerRunsTheKeepAlive) {
    // The timer works without ProgramStart, which this test does not call.
    shell.ispTimerTimer();
    shell.ispTimerTimer();
    EXPECT_EQ(services.keepAlives, 2);
}

// Left is half the spare width and top is half the spare height less 200, neither below 0. For
// 1920 x 1080 that is (1920 - 694) / 2 = 613 and (1080 - 374) / 2 - 200 = 153. For 600 x 400 both
// come out negative, -47 and -187, and become 0.
TEST(WindowPlacement, TwoHundredPixelsAboveTheCentre) {
    struct Case {
        int workW, workH, winW, winH, left, top;
    };
    const Case cases[] = {
        {1920, 1080, 694, 374, 613, 153},
        {1024, 768, 694, 374, 165, 0},  // (768 - 374) / 2 = 197 < 200
        {1024, 774, 694, 374, 165, 0},  // exactly 200: 0
        {600, 400, 694, 374, 0, 0},     // wider than the work area: left 0
    };
    for (const Case& c : cases) {
        WindowPlacement p = PlaceMainWindow(c.workW, c.workH, c.winW, c.winH);
        EXPECT_EQ(p.left, c.left) << c.workW;
        EXPECT_EQ(p.top, c.top) << c.workH;
    }
}

}  // namespace
}  // namespace isp::test
