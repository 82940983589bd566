/*
 * Exercises the serial port object from both sides: the radio list in which a port is chosen, and
 * the open line with its buffered writes, reads and modem signals. A fake backend records opens,
 * writes and signal changes, and a virtual clock driven by the scripted host makes waits exact
 * without real time passing. AMinit builds the list, CheckAvail enables its entries, and a click
 * sets PortName, which RSinitbps then opens. Tests of the line alone skip the list and set
 * PortName themselves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/settings.h"
#include "link/tamrs.h"
#include "support/fake_serial_backend.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

using test::FakeSerialBackend;
using test::ScriptedHost;

// The objects are joined by reference, so a test can change the fake line, the clock or the
// settings at any moment and rs sees it on its next call.
class TamrsTest : public ::testing::Test {
protected:
    // A failed ASSERT in a helper leaves the helper, not the test, so the test body carries on
    // after it.
    void LoadSettings(const std::string& toml) {
        std::string err;
        ASSERT_TRUE(settings.LoadText(toml, "test.toml", err)) << err;
    }
    // Entry 0 is the "none" choice, so port n is found at index n.
    std::vector<std::string> Captions() const {
        std::vector<std::string> c;
        for (auto& r : rs.Radios) c.push_back(r.caption);
        return c;
    }
    std::vector<bool> Enabled() const {
        std::vector<bool> e;
        for (auto& r : rs.Radios) e.push_back(r.enabled);
        return e;
    }
    // Opens the port the way the run does.
    void OpenCom1(uint32_t baud = 115200, char parity = 'N') {
        // With no alias in the settings, COM1 stands for /dev/ttyS0.
        rs.PortName = "COM1";
        ASSERT_TRUE(rs.RSinitbps(baud, parity));
    }

    // Members are built in the order declared and destroyed in reverse. The clock must precede the
    // host that points to it, and rs must come last because it refers to all the others.
    VirtualClock clock{1000};
    ScriptedHost host{&clock};
    FakeSerialBackend line;
    Settings settings;
    TAMRS rs{line, clock, host, settings};
};

// ------------------------------------------------------------ list order

TEST(PortListOrder, SortsNumbersAfterACommonPrefix) {
    // Numbers compare by value, so COM2 precedes COM10, but only behind the same prefix: ttyS1
    // comes before ttyUSB2 because of its letters.
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"COM10", "COM2", "COM1"}, {"COM1", "COM2", "COM10"}},
        {{"COM3", "COM1"}, {"COM1", "COM3"}},
        {{"ttyUSB10", "ttyS1", "ttyUSB2"}, {"ttyS1", "ttyUSB2", "ttyUSB10"}},
        // Names without a number after the prefix sort as text.
        {{"COMX", "COMA", "COM9"}, {"COM9", "COMA", "COMX"}},
        {{}, {}},
    };
    for (auto& c : cases) {
        // SortPortNames works in place, so the input is copied first.
        auto v = c.in;
        SortPortNames(v);
        EXPECT_EQ(v, c.out);
    }
}

TEST(PortListOrder, AcceleratorsComeFromOneDigitPool) {
    // Each digit can mark one caption. COM1 takes 1 and COM3 takes 3; COM10 finds 1 used and marks
    // its 0; COM11 has no free digit and stays plain. A name that already contains '&' is left as
    // it is.
    struct Case {
        std::vector<std::string> names, captions;
    } cases[] = {
        {{"COM1", "COM3", "COM10", "COM11"}, {"COM&1", "COM&3", "COM1&0", "COM11"}},
        {{"COM1", "COM2", "COM10"}, {"COM&1", "COM&2", "COM1&0"}},
        {{"COM12", "COM21"}, {"COM&12", "COM&21"}},
        {{"&USB", "COM5"}, {"&USB", "COM&5"}},
    };
    for (auto& c : cases) EXPECT_EQ(AcceleratorCaptions(c.names), c.captions);
}

TEST_F(TamrsTest, ListsMachinePortsThenAliasesWithNoneFirst) {
    line.ports = {"/dev/ttyUSB0", "/dev/ttyS1", "/dev/ttyS0"};
    // The aliases are given in the wrong order, to show that they are sorted among themselves yet
    // stay behind the machine's ports.
    LoadSettings("[ports]\nCOM10 = \"/dev/pts/9\"\nCOM2 = \"/dev/pts/8\"\n");
    rs.AMinit(0, 0, 0, true);
    // The count leaves out the "none" entry, so there are six captions for five ports.
    EXPECT_EQ(rs.PortCount, 5);
    // ttyS0 has used the 0, so ttyUSB0 gets no mark; COM10 finds both its 1 and its 0 taken.
    EXPECT_EQ(Captions(), (std::vector<std::string>{"&none", "ttyS&0", "ttyS&1", "ttyUSB0", "COM&2", "COM10"}));
    EXPECT_EQ(rs.CheckedIndex(), 0);
    EXPECT_TRUE(rs.PortName.empty());

    // With the last argument false the port captions carry no accelerators, and "none" moves its
    // own to the 'e'.
    rs.AMinit(0, 0, 0, false);
    EXPECT_EQ(Captions().front(), "non&e");
    EXPECT_EQ(Captions()[1], "ttyS0");
}

TEST_F(TamrsTest, DefaultAndGivenGeometry) {
    // Zeros ask for the default measures; for radio 2 that means a top of 44.
    rs.AMinit(0, 0, 0, true);
    EXPECT_EQ(rs.Geometry.boxWidth, 98);
    EXPECT_EQ(rs.Geometry.boxHeight, 124);
    EXPECT_EQ(rs.Geometry.RadioTop(2), 18 * 2 + 8);
    rs.AMinit(4, 6, 20, true);
    EXPECT_EQ(rs.Geometry.RadioLeft(), 4);
    EXPECT_EQ(rs.Geometry.RadioTop(1), 27);
    EXPECT_EQ(rs.Geometry.boxWidth, 98);
}

TEST_F(TamrsTest, AtMost255PortsAndTheExtraItemReplacesTheLast) {
    // Added from the highest down, so cutting before sorting would keep COM300 to COM46 and lose
    // COM1.
    for (int i = 300; i >= 1; --i) line.ports.push_back("COM" + std::to_string(i));
    rs.AMinit(0, 0, 0, true);
    ASSERT_EQ(rs.PortCount, 255);
    EXPECT_EQ(rs.PortNames[1], "COM1");
    EXPECT_EQ(rs.PortNames[255], "COM255");
    // One more than the ports, for "none".
    EXPECT_EQ(rs.Radios.size(), 256u);

    // The list is full, so the extra item takes slot 255 and COM255 drops out. When there is room,
    // as further down, it is appended and counted.
    rs.ExtraItem = "&USB";
    rs.AMinit(0, 0, 0, true);
    EXPECT_EQ(rs.PortCount, 255);
    EXPECT_EQ(rs.PortNames[254], "COM254");
    EXPECT_EQ(rs.PortNames[255], "&USB");

    line.ports = {"COM4"};
    rs.AMinit(0, 0, 0, true);
    EXPECT_EQ(rs.PortCount, 2);
    EXPECT_EQ(rs.PortNames[2], "&USB");
}

TEST_F(TamrsTest, ScanDisablesPortsThatCannotBeOpened) {
    line.ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};
    // The middle port fails, which also shows that the scan goes on after a failure.
    line.failingPaths = {"/dev/ttyS1"};
    rs.ExtraItem = "&USB";
    rs.AMinit(0, 0, 0, true);
    uint32_t before = clock.NowMs();
    rs.CheckAvail(false);
    // The order is none, three ports, extra item. The first and last need no test and are enabled
    // regardless.
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, false, true, true}));
    // Each port is test-opened once at the scan speed, "&USB" never; nothing stays open.
    ASSERT_EQ(line.opens.size(), 3u);
    EXPECT_EQ(line.opens[1].path, "/dev/ttyS1");
    EXPECT_EQ(line.opens[0].baud, TAMRS::kScanBaud);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(rs.IsOpen());
    // Two pauses per port and one at the end, 24 ms each, pumping the host.
    EXPECT_EQ(clock.NowMs() - before, 7u * 24u);
    // The virtual clock moves when the host is pumped, and each pause has to pump at least four
    // times so that the host stays responsive.
    EXPECT_GE(host.pumps, 7 * 4);
}

TEST_F(TamrsTest, WithoutScanEveryPortIsEnabledUnopened) {
    line.ports = {"/dev/ttyS0", "/dev/ttyS1"};
    line.failingPaths = {"/dev/ttyS1"};
    rs.AMinit(0, 0, 0, true);
    // Everything is switched off first, "none" included, so the enabled states below must come
    // from CheckAvail.
    rs.AMdisable();
    EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false}));
    // True skips the test opening, so even the port that would fail is offered.
    rs.CheckAvail(true);
    EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(line.opens.empty());
}

TEST_F(TamrsTest, ClickSetsPortNameAndRaisesTheEventEvenWhenAlreadyChecked) {
    line.ports = {"/dev/ttyS0", "/dev/ttyS1"};
    rs.AMinit(0, 0, 0, true);
    rs.CheckAvail(true);
    std::vector<std::string> seen;
    // The name is recorded inside the handler, which proves that PortName is already set when the
    // event is raised.
    rs.OnClick = [&] { seen.push_back(rs.PortName); };
    rs.Click(2);
    rs.Click(2);
    rs.Click(0);
    EXPECT_EQ(seen, (std::vector<std::string>{"ttyS1", "ttyS1", ""}));
    // Checking from the program raises it only on a change.
    rs.Check(1);
    // The first Check moved the mark from "none" to port 1 and raised the fourth event; this
    // repeat raises none.
    rs.Check(1);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(rs.PortName, "ttyS0");
    rs.CheckNone();
    EXPECT_EQ(rs.CheckedIndex(), 0);
    EXPECT_TRUE(rs.PortName.empty());
}

TEST_F(TamrsTest, DisabledRadioCannotBeClicked) {
    line.ports = {"/dev/ttyS0"};
    line.failingPaths = {"/dev/ttyS0"};
    rs.AMinit(0, 0, 0, true);
    rs.CheckAvail(false);
    // The failed scan has disabled the radio, so the click must change neither the mark nor the
    // name.
    rs.Click(1);
    EXPECT_EQ(rs.CheckedIndex(), 0);
    EXPECT_TRUE(rs.PortName.empty());
}

TEST_F(TamrsTest, PortExistsKnowsMachinePortsAndAliases) {
    line.ports = {"/dev/ttyUSB0"};
    line.presentPaths = {"/dev/pts/4"};
    LoadSettings("[ports]\nCOM3 = \"/dev/pts/4\"\nCOM5 = \"/dev/serial/by-id/usb-gone\"\n");
    EXPECT_TRUE(rs.PortExists("ttyUSB0"));
    EXPECT_TRUE(rs.PortExists("/dev/ttyUSB0"));
    EXPECT_TRUE(rs.PortExists("COM3"));
    EXPECT_FALSE(rs.PortExists("COM4"));
    // A name has to match whole; the beginning of an existing one is not enough.
    EXPECT_FALSE(rs.PortExists("ttyUSB"));
    // An alias is there while its line is: a USB serial device that left the
    // bus takes it along, and brings it back under the same name.
    EXPECT_FALSE(rs.PortExists("COM5"));
    line.presentPaths.insert("/dev/serial/by-id/usb-gone");
    EXPECT_TRUE(rs.PortExists("COM5"));
}

TEST_F(TamrsTest, ListedPortsOpenByTheirDevicePathAndComNamesByTheSettings) {
    line.ports = {"/dev/ttyACM0"};
    LoadSettings("[ports]\nCOM3 = \"/dev/pts/4\"\n");
    rs.AMinit(0, 0, 0, true);
    rs.CheckAvail(true);
    rs.Click(1);
    ASSERT_TRUE(rs.RSinitbps(57600, 'N'));
    EXPECT_EQ(line.openPath, "/dev/ttyACM0");
    // The speed and parity stay the same, so it is the changed name alone that makes the next call
    // open another line.
    rs.PortName = "COM3";
    ASSERT_TRUE(rs.RSinitbps(57600, 'N'));
    EXPECT_EQ(line.openPath, "/dev/pts/4");
    // Without an alias, a COM number maps to the ttyS device numbered one lower.
    rs.PortName = "COM7";
    ASSERT_TRUE(rs.RSinitbps(57600, 'N'));
    EXPECT_EQ(line.openPath, "/dev/ttyS6");
}

TEST_F(TamrsTest, RebuildingTheListClosesAnOpenPort) {
    OpenCom1();
    // The list is rebuilt while a port is open, and both the backend and rs must afterwards agree
    // that it is closed.
    rs.AMinit(0, 0, 0, true);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(rs.IsOpen());
}

// ------------------------------------------------------------ port side

TEST_F(TamrsTest, FrameLeavesInOneWrite) {
    OpenCom1();
    // The 'h' ends the hex escape. A text beginning with a digit or with a to f would be read as
    // part of it.
    rs.RSadd("\x02head");
    rs.RSadd("body");
    rs.RSadd("\x03");
    // Adding only collects bytes; nothing reaches the line before the flush.
    EXPECT_TRUE(line.writes.empty());
    rs.RSflush();
    ASSERT_EQ(line.writes.size(), 1u);
    EXPECT_EQ(line.Written(), "\x02headbody\x03");
    // RSwrite adds and flushes in one call, so this goes out as a second write.
    rs.RSwrite("x");
    EXPECT_EQ(line.writes.size(), 2u);
}

TEST_F(TamrsTest, FullBufferIsWrittenWhenThe1025thByteArrives) {
    OpenCom1();
    std::string all;
    // Neighbouring bytes differ, so lost or swapped bytes show up in the final comparison.
    for (int i = 0; i < 1030; ++i) all.push_back(static_cast<char>(i * 7));
    size_t pos = 0;
    for (size_t piece : {255u, 255u, 255u, 255u}) {
        rs.RSadd(std::string_view(all).substr(pos, piece));
        pos += piece;
    }
    EXPECT_TRUE(line.writes.empty());  // 1020 bytes held
    rs.RSadd(std::string_view(all).substr(pos, 4));
    pos += 4;
    EXPECT_TRUE(line.writes.empty());  // exactly 1024 held: nothing forces a write yet
    // 1024 bytes are held and six more arrive: the full buffer is written as one block and the six
    // stay behind until the flush.
    rs.RSadd(std::string_view(all).substr(pos, 6));
    ASSERT_EQ(line.writes.size(), 1u);
    EXPECT_EQ(line.writes[0].size(), 1024u);
    EXPECT_EQ(rs.PendingWrite(), 6u);
    rs.RSflush();
    ASSERT_EQ(line.writes.size(), 2u);
    EXPECT_EQ(line.writes[1].size(), 6u);
    EXPECT_EQ(line.Written(), all);
}

TEST_F(TamrsTest, NothingHappensOnAClosedPort) {
    uint8_t b;
    rs.RSadd("abc");
    rs.RSflush();
    EXPECT_FALSE(rs.RSread(b));
    EXPECT_FALSE(rs.RSgetCTS());
    // The signal calls have to be harmless as well: without an open port no change may reach the
    // line.
    rs.RSsetDTR();
    EXPECT_TRUE(line.writes.empty());
    EXPECT_TRUE(line.lineEvents.empty());
    rs.PortName.clear();
    // An empty name is what the "none" choice leaves behind, so opening must fail cleanly and set
    // LastError.
    EXPECT_FALSE(rs.RSinitbps(115200, 'N'));
    EXPECT_EQ(rs.LastError, 1);
}

TEST_F(TamrsTest, SameSettingsKeepThePortAndDropWaitingInput) {
    OpenCom1();
    rs.RSadd("stale");  // a reopen-or-keep drops what was not written
    line.Receive("old reply");
    ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    // Name, speed and parity are unchanged, so the port stays open; the call just empties both
    // directions.
    EXPECT_EQ(line.opens.size(), 1u);
    EXPECT_TRUE(line.inbound.empty());
    EXPECT_EQ(rs.PendingWrite(), 0u);
    EXPECT_EQ(rs.LastError, 0);  // the last drained byte was read cleanly

    // With nothing to drain the call leaves LastError at 1: callers read it
    // only after a read of their own.
    ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    EXPECT_EQ(rs.LastError, 1);
    EXPECT_EQ(line.opens.size(), 1u);
}

TEST_F(TamrsTest, AnotherSpeedOrParityReopensWithAPulseOnDtrAndRts) {
    OpenCom1();
    // Both signals drop before either rises again, which gives the attached device a visible edge.
    EXPECT_EQ(line.lineEvents, (std::vector<std::string>{"DTR0", "RTS0", "DTR1", "RTS1"}));
    // Parity alone is enough to force a reopen.
    ASSERT_TRUE(rs.RSinitbps(115200, 'E'));
    EXPECT_EQ(line.opens.size(), 2u);
    EXPECT_EQ(line.parity, SerialBackend::Parity::Even);
    EXPECT_EQ(rs.OpenParity, 'E');
    ASSERT_TRUE(rs.RSinitbps(9600, 'E'));
    EXPECT_EQ(line.opens.size(), 3u);
    EXPECT_EQ(line.opens.back().baud, 9600u);
    EXPECT_EQ(rs.LastError, 0);
}

TEST_F(TamrsTest, LineWithoutParityOrModemLinesStillOpens) {
    // The fake refuses parity and modem lines, as some adapters may. Neither may make the open
    // fail; CTS then simply reads as false.
    line.parityWorks = false;
    line.modemLinesWork = false;
    OpenCom1(115200, 'O');
    EXPECT_TRUE(rs.IsOpen());
    EXPECT_FALSE(rs.RSgetCTS());
    rs.RSwrite("still talks");
    EXPECT_EQ(line.Written(), "still talks");
}

TEST_F(TamrsTest, FailedOpenLeavesThePortClosed) {
    line.failingPaths = {"/dev/ttyS0"};
    rs.PortName = "COM1";
    EXPECT_FALSE(rs.RSinitbps(115200, 'N'));
    EXPECT_FALSE(rs.IsOpen());
    // The remembered name and speed are reset too, so a failed attempt is not mistaken for an open
    // port with the same settings.
    EXPECT_TRUE(rs.OpenPortName.empty());
    EXPECT_EQ(rs.OpenSpeed, 0u);
}

// A port that does not open is named with its device path and the reason, and
// where the user can do something about it, what.
TEST_F(TamrsTest, AFailedOpenSaysWhyAndWhatToDo) {
    // An alias is used so that the message has to show both the name the user chose and the device
    // behind it.
    LoadSettings("[ports]\nCOM3 = \"/dev/ttyUSB0\"\n");
    struct Case {
        int error;
        const char* line;
        const char* hint;
    } cases[] = {
        {EACCES, "cannot open COM3 (/dev/ttyUSB0): permission denied", "is the user in the dialout group?"},
        {ENOENT, "cannot open COM3 (/dev/ttyUSB0): no such port", "is the adapter plugged in?"},
        {EBUSY, "cannot open COM3 (/dev/ttyUSB0): in use by another program", ""},
        {EIO, "cannot open COM3 (/dev/ttyUSB0): input/output error", "is the adapter still working?"},
        {ENOTTY, "cannot open COM3 (/dev/ttyUSB0): not a serial port", ""},
    };
    // The same open is repeated with a different errno each time, so each failure must replace the
    // text of the one before. Hints are empty where there is no advice to give.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        line.failingPaths = {"/dev/ttyUSB0"};
        line.failErrno = c.error;
        rs.PortName = "COM3";
        EXPECT_FALSE(rs.RSinitbps(115200, 'N'));
        EXPECT_EQ(rs.OpenFailure(), c.line);
        EXPECT_EQ(rs.OpenFailureHint(), c.hint);
    }
    line.failingPaths.clear();
    EXPECT_TRUE(rs.RSinitbps(115200, 'N'));
    // A successful open clears the message of the last failure.
    EXPECT_EQ(rs.OpenFailure(), "");
}

TEST_F(TamrsTest, ReadReportsTheLineError) {
    OpenCom1();
    line.Receive("ab");
    uint8_t b = 0;
    ASSERT_TRUE(rs.RSread(b));
    EXPECT_EQ(b, 'a');
    EXPECT_EQ(rs.LastError, 0);
    // The error does not cost the byte: 'b' is still delivered, and LastError carries the 5 beside
    // it.
    line.readError = 5;
    ASSERT_TRUE(rs.RSread(b));
    EXPECT_EQ(rs.LastError, 5);
    EXPECT_FALSE(rs.RSread(b));
}

TEST_F(TamrsTest, ClearWaitsAtLeastTheTimeAndDiscardsWhatArrives) {
    OpenCom1();
    int delivered = 0;
    // Input is scheduled every 50 ms from 50 to 450, nine times in all, so that some arrives well
    // after the first drain.
    for (uint32_t t = 50; t < 500; t += 50)
        clock.Schedule(clock.NowMs() + t, [&] {
            line.Receive("noise");
            ++delivered;
        });
    uint16_t waited = rs.RSclear(500);
    // The result is the time actually waited, which comes out exact on the virtual clock.
    EXPECT_EQ(waited, 500);
    EXPECT_EQ(delivered, 9);
    EXPECT_TRUE(line.inbound.empty());
    uint8_t b;
    EXPECT_FALSE(rs.RSread(b));
}

TEST_F(TamrsTest, ClearMeasuresAcrossTheTickWrap) {
    // The clock starts 256 ms before its 32-bit count wraps, so a wait of 600 ms crosses zero.
    // Elapsed time must therefore come from unsigned differences, not from comparing against an
    // end time.
    VirtualClock late{0xFFFFFF00u};
    ScriptedHost h{&late};
    TAMRS port{line, late, h, settings};
    port.PortName = "COM1";
    ASSERT_TRUE(port.RSinitbps(115200, 'N'));
    EXPECT_GE(port.RSclear(600), 600);
}

TEST_F(TamrsTest, ModemLinesFollowTheCalls) {
    OpenCom1();
    // Opening has already pulsed both lines; those events are removed so that the list holds just
    // the calls below.
    line.lineEvents.clear();
    rs.RSclrDTR();
    rs.RSsetRTS();
    rs.RSclrRTS();
    rs.RSsetDTR();
    EXPECT_EQ(line.lineEvents, (std::vector<std::string>{"DTR0", "RTS1", "RTS0", "DTR1"}));
    line.cts = true;
    EXPECT_TRUE(rs.RSgetCTS());
    rs.RSdone();
    // The fake still has CTS raised, so false here comes from the port being closed.
    EXPECT_FALSE(rs.RSgetCTS());
    EXPECT_EQ(line.closes, 1);
}

}  // namespace
}  // namespace isp
