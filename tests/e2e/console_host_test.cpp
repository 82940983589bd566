/*
 * Drives ConsoleHost without a real terminal: typed answers come from one pipe, the stop signal
 * from another, and the output is collected in a memory stream. A scenario starts with Make, puts
 * questions to the host and compares the answers and the text from Out. Several scenarios in one
 * test are separated by TearDown and a new Make, while the Session lives on, so flags set in it
 * carry over until they are cleared. The write end of the answer pipe is closed before the host
 * reads, so running out of answers shows as end of input and not as a hang.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/console/console_host.h"
#include "core/host.h"
#include "core/settings.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "support/fake_serial_backend.h"

namespace isp {
namespace {

// A console host whose terminal is a pipe the test writes answers into and a
// memory buffer for the output.
class Console : public ::testing::Test {
protected:
    void Make(bool terminal, const std::string& answers = "") {
        int in[2], stop[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(stop), 0);
        // The whole text goes in before anything reads the pipe, so it has to fit the pipe's
        // buffer; a longer one would block here.
        ASSERT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        ::close(in[1]);  // then end of input
        inFd_ = in[0];
        stopRead_ = stop[0];
        stopWrite_ = stop[1];
        out_ = ::open_memstream(&buf_, &len_);
        ConsoleHost::Terminal t;
        t.out = out_;
        t.inFd = inFd_;
        t.inIsTerminal = terminal;
        t.stopFd = stopRead_;
        host = std::make_unique<ConsoleHost>(session, t);
        host->Panel().AMinit();
    }
    // The host goes first because it was given the stream and the descriptors. The stream is
    // closed before its buffer is freed, since closing still flushes into it. Tests also call this
    // by hand between scenarios; the members keep their old values, so a Make has to follow before
    // the next call.
    void TearDown() override {
        host.reset();
        if (out_) std::fclose(out_);
        std::free(buf_);
        for (int fd : {inFd_, stopRead_, stopWrite_})
            if (fd >= 0) ::close(fd);
    }
    // Returns all output since the last Make, not just the newest part. The flush is needed
    // because a memory stream brings buf_ and len_ up to date only when it is flushed or closed.
    std::string Out() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }
    // Starts from a zero counter, so no earlier yes can answer in place of the terminal.
    bool AskUserOnce() {
        uint8_t counter = 0;
        return AskUser(*host, "Update firmware?", BoxKind::Confirm, counter);
    }
    // One unread byte keeps the stop pipe readable for the rest of the scenario.
    void SignalStop() { ASSERT_EQ(::write(stopWrite_, "x", 1), 1); }

    // Declared before the host, so it outlives it. The host sees changes made here after Make,
    // which the stop test relies on.
    Session session;
    std::unique_ptr<ConsoleHost> host;

private:
    // -1 means not opened, and TearDown skips such a descriptor.
    int inFd_ = -1, stopRead_ = -1, stopWrite_ = -1;
    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(Console, WithoutATerminalQuestionsAreAnsweredNoAndSaySo) {
    Make(false);
    host->Panel().AMadd("Firmware in the device: v1.02");
    EXPECT_EQ(host->MessageBox("Update firmware?", BoxKind::Confirm), BoxAnswer::No);
    std::string out = Out();
    EXPECT_NE(out.find("Firmware in the device: v1.02\n"), std::string::npos);  // the line comes first
    EXPECT_NE(out.find("Update firmware? [y/n]"), std::string::npos);
    EXPECT_NE(out.find("no terminal to answer"), std::string::npos);
    int n = 0;
    std::vector<ChoiceItem> items{{"one", 1}, {"two", 2}};
    EXPECT_FALSE(host->ChooseItem("Choose firmware", "", items, -1, n));
    std::string text = "x";
    EXPECT_FALSE(host->InputText("Serial number", "Number", text));
    // A message without a choice counts as acknowledged, and its text still reaches the output.
    EXPECT_EQ(host->MessageBox("Incomplete set of firmwares.", BoxKind::Info), BoxAnswer::Ok);
    EXPECT_NE(Out().find("Incomplete set of firmwares.\n"), std::string::npos);
}

TEST_F(Console, AnswersFromTheTerminal) {
    struct Case {
        BoxKind kind;
        std::string typed;
        BoxAnswer answer;
    };
    // Case, surrounding blanks and a carriage return do not matter, so " ALL \r\n" counts as
    // "all". End of input gives Closed, not the No that a host without a terminal answers.
    const Case cases[] = {
        {BoxKind::Confirm, "y\n", BoxAnswer::Yes},
        {BoxKind::Warning, "No\n", BoxAnswer::No},
        {BoxKind::Confirm, "maybe\nyes\n", BoxAnswer::Yes},  // asked again
        {BoxKind::Confirm, "a\n", BoxAnswer::Closed},        // no "all" here; then end of input
        {BoxKind::ConfirmAll, "a\n", BoxAnswer::YesToAll},
        {BoxKind::WarningAll, " ALL \r\n", BoxAnswer::YesToAll},
        {BoxKind::Confirm, "", BoxAnswer::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // In the first round nothing has been made yet: the pointers are null and the descriptors
        // -1, so this does nothing.
        TearDown();
        Make(true, c.typed);
        EXPECT_EQ(host->MessageBox("Erase?", c.kind), c.answer);
    }
}

TEST_F(Console, AskUserCountersWorkThroughTheTerminal) {
    Make(true, "y\n");
    // The typed yes sets the counter to 3. The next three calls answer yes although no input is
    // left, and the fifth has to ask again.
    uint8_t counter = 0;
    EXPECT_TRUE(AskUser(*host, "Update firmware?", BoxKind::Confirm, counter));
    EXPECT_EQ(counter, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(AskUser(*host, "Update firmware?", BoxKind::Confirm, counter));
    EXPECT_FALSE(AskUser(*host, "Update firmware?", BoxKind::Confirm, counter));  // end of input: no
}

TEST_F(Console, StopSignalOrTerminationAnswersAtOnce) {
    Make(true, "y\n");
    // Now both pipes are readable, and the stop has to win over the "y" already waiting.
    SignalStop();
    EXPECT_EQ(host->MessageBox("Update firmware?", BoxKind::Confirm), BoxAnswer::Closed);
    TearDown();
    Make(true, "y\n");
    session.run.StopPressed = true;  // Stop was served: the run only unwinds
    EXPECT_FALSE(AskUserOnce());
    // The session survives TearDown, so the flag is cleared to let the next scenario test
    // termination alone.
    session.run.StopPressed = false;
    TearDown();
    Make(true, "y\n");
    session.app.terminationRequested = true;
    EXPECT_EQ(host->MessageBox("Update firmware?", BoxKind::Confirm), BoxAnswer::Closed);
    EXPECT_EQ(Out(), "");  // the box closes without showing
}

TEST_F(Console, NumberedChoices) {
    std::vector<ChoiceItem> items{{"1: CA-64 v1.04", 1}, {"2: INT-KLCD v2.01", 2}, {"3: ETHM-1", 3}};
    struct Case {
        std::string typed;
        // -1 selects nothing. Otherwise it is not an index from zero: 2 marks the second entry, as
        // the check after the loop shows.
        int preselect;
        bool ok;
        int number;
    };
    // In the second case 9 is above the list, 0 below it and x no number; each uses up one line
    // before 3 is taken. A "q" refuses even when an entry is preselected.
    const Case cases[] = {
        {"2\n", -1, true, 2},   {"9\n0\nx\n3\n", -1, true, 3},  // asked again until a valid number
        {"\n", 1, true, 1},     {"\n", -1, false, 0},           // Enter without selection: asked again, then end
        {"q\n", 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TearDown();
        Make(true, c.typed);
        // Reset for each case, because a refused choice must leave the number untouched at 0.
        int n = 0;
        EXPECT_EQ(host->ChooseItem("Choose firmware", "File contains several firmwares.", items, c.preselect, n), c.ok);
        EXPECT_EQ(n, c.number);
    }
    // Out holds only the last scenario, so the case with preselect 2 has to stay last in the
    // table.
    EXPECT_NE(Out().find(" 2) 2: INT-KLCD v2.01   (selected)"), std::string::npos) << Out();
}

TEST_F(Console, CheckListAndTextInput) {
    Make(true, "1 4\n1, 3\n");
    // The accepted reply replaces the ticks instead of adding to them: entry 2 starts ticked, is
    // not in "1, 3" and ends unticked.
    std::vector<CheckItem> items{{"CA-64 PTSA #1", 1, true, false},
                                 {"CA-64 E #2", 2, true, true},
                                 {"CA-64 O #3", 3, true, false},
                                 {"unknown #4", 4, false, false}};
    ASSERT_TRUE(host->ChooseChecked("Expanders", items));  // 4 cannot be ticked: asked again
    EXPECT_TRUE(items[0].checked);
    EXPECT_FALSE(items[1].checked);
    EXPECT_TRUE(items[2].checked);
    EXPECT_FALSE(items[3].checked);

    TearDown();
    // One input serves three calls, so each may take just its own line and must leave the rest for
    // the next.
    Make(true, "\nSN-77\n");
    std::string value = "SN-1";
    ASSERT_TRUE(host->InputText("Serial number", "Enter the number", value));
    EXPECT_EQ(value, "SN-1");  // Enter keeps it
    ASSERT_TRUE(host->InputText("Serial number", "Enter the number", value));
    EXPECT_EQ(value, "SN-77");
    EXPECT_FALSE(host->InputText("Serial number", "Enter the number", value));  // end of input
}

TEST_F(Console, PortDialogOnTheTerminal) {
    Make(true, "e\nq\n");
    VirtualClock clock;
    Settings settings;
    test::FakeSerialBackend serial;
    serial.ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
    TAMRS rs(serial, clock, *host, settings);
    PortDialogModel model(rs, session.port, session.options);
    model.SetCaptions();
    model.FormShow();
    // Two ports give at least three radios, so the list has an entry besides them.
    ASSERT_GE(rs.Radios.size(), 3u);
    EXPECT_FALSE(host->RunPortDialog(model));  // an option switched, then cancelled
    // Cancelling does not undo the option that "e" switched.
    EXPECT_TRUE(session.port.CBrs485.checked);
    std::string out = Out();
    EXPECT_NE(out.find("Choose port\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[x] Use RS-485"), std::string::npos) << out;

    TearDown();
    Make(true, "2\n");
    EXPECT_TRUE(host->RunPortDialog(model));
    EXPECT_TRUE(model.CanAccept());
    // The typed number is the index into PortNames itself, counted from 0.
    EXPECT_EQ(rs.PortName, rs.PortNames[2]);
}

TEST_F(Console, PumpingServesEventsAndReturns) {
    // QCoreApplication keeps using argc and argv, so they are declared before it and outlive it.
    int argc = 1;
    char name[] = "test_console";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Make(false);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // A tick is due every millisecond, so a few pumps suffice; the limit of 1000 rounds of 50 ms
    // ends a failing loop after about 50 s.
    timer.start(1);
    // Each pump either serves an event that arrived or waits for the next one;
    // without pending events it still comes back after the time asked.
    for (int i = 0; i < 1000 && ticks < 3; ++i) host->PumpEvents(50);
    EXPECT_GE(ticks, 3);
    timer.stop();
    // With the timer stopped nothing is due, so these calls check only that pumping returns; a
    // fault would show as a test that hangs.
    host->PumpEvents(5);
    host->PumpEvents(0);
}

TEST(ConsoleTexts, LineEndsAndAccelerators) {
    EXPECT_EQ(ConsoleText("a\r\nb\rc&d"), "a\nb\nc&d");
    // A single & marks the accelerator key and is dropped, while a doubled one stands for a real
    // &. ConsoleText above leaves it alone.
    EXPECT_EQ(ConsoleCaption("Us&e RS-485 && more"), "Use RS-485 & more");
}

}  // namespace
}  // namespace isp
