/*
 * Runs TAMRS against a pseudo-terminal through the real Qt serial backend, so buffering,
 * reopening, clearing and the port scan are seen at the far end of a line. Calls pass from TAMRS
 * through a counting wrapper to the backend, and the tests compare the wrapper's records with the
 * bytes read from the pty. Port names such as COM1 are aliases that the settings text maps to the
 * pty's path, so the settings must be loaded before a port is opened by name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "platform/qt/qt_serial_backend.h"
#include "support/pty_pair.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

using test::PtyPair;
using test::ScriptedHost;

// The real backend, with every Open and every Write counted.
class CountingBackend : public SerialBackend {
public:
    // Both lists are filled before the real call is made, so they hold attempts: a failed open
    // counts, and a write is recorded with the size asked for, not the size taken.
    std::vector<std::string> opens;
    std::vector<size_t> writes;

    // Returns an empty list instead of asking the real backend, so no port of the machine is
    // listed through this class.
    std::vector<std::string> ListPorts() override { return {}; }
    bool Open(const std::string& path, uint32_t baud) override {
        opens.push_back(path);
        return real.Open(path, baud);
    }
    bool SetParity(Parity p) override { return real.SetParity(p); }
    void Close() override { real.Close(); }
    bool IsOpen() const override { return real.IsOpen(); }
    size_t BytesWaiting() override { return real.BytesWaiting(); }
    size_t Read(uint8_t* dst, size_t max) override { return real.Read(dst, max); }
    size_t Write(const uint8_t* src, size_t n) override {
        writes.push_back(n);
        return real.Write(src, n);
    }
    bool WaitReadable(uint32_t ms) override { return real.WaitReadable(ms); }
    bool SetDtr(bool on) override { return real.SetDtr(on); }
    bool SetRts(bool on) override { return real.SetRts(on); }
    bool GetCts(bool& on) override { return real.GetCts(on); }
    int LastError() const override { return real.LastError(); }

    // Public so that a test can wait on the line directly, without going through TAMRS.
    QtSerialBackend real;
};

class TamrsOnPty : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. On success the port is already open,
    // so line.opens starts with one entry.
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        std::string err;
        ASSERT_TRUE(settings.LoadText("[ports]\nCOM1 = \"" + pty.SlavePath() + "\"\n", "pty.toml", err)) << err;
        rs.PortName = "COM1";
        ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    }

    PtyPair pty;
    VirtualClock clock{5000};
    ScriptedHost host{&clock};
    Settings settings;
    CountingBackend line;
    // Declared last because it is built from the members above; it is also destroyed first, while
    // they still exist.
    TAMRS rs{line, clock, host, settings};
};

TEST_F(TamrsOnPty, FrameLeavesInOneWrite) {
    std::string frame = "\xFF\xFF\x01\x23\x04\xFF" + std::string(200, 'W') + "\x12\x34";
    rs.RSadd(frame.substr(0, 6));
    rs.RSadd(frame.substr(6));
    rs.RSflush();
    // Neither RSadd may write by itself: the list must hold a single entry of 6 + 200 + 2 = 208
    // bytes, made by the flush.
    EXPECT_EQ(line.writes, std::vector<size_t>{frame.size()});
    EXPECT_EQ(pty.ReadAll(frame.size()), frame);
}

TEST_F(TamrsOnPty, BufferOf1024LeavesWhenThe1025thByteIsAdded) {
    std::string all;
    for (int i = 0; i < 1030; ++i) all.push_back(static_cast<char>('A' + i % 26));
    // Four pieces of 255 make 1020 bytes. The last piece has 10: four fill the buffer to 1024, the
    // fifth forces the write, and it stays behind with the five after it, 6 bytes in all.
    for (size_t pos = 0; pos < all.size(); pos += 255) rs.RSadd(all.substr(pos, 255));
    EXPECT_EQ(line.writes, std::vector<size_t>{1024});
    EXPECT_EQ(rs.PendingWrite(), 6u);
    rs.RSflush();
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(line.writes, (std::vector<size_t>{1024, 6}));
    EXPECT_EQ(pty.ReadAll(all.size()), all);
}

TEST_F(TamrsOnPty, SameSettingsKeepThePortAndDropWaitingInput) {
    ASSERT_TRUE(pty.Send("stale reply"));
    // The bytes must have reached the port before the next call; otherwise they could arrive after
    // the input was dropped, and the read below would find them.
    ASSERT_TRUE(line.real.WaitReadable(1000));
    ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    EXPECT_EQ(line.opens.size(), 1u);
    uint8_t b;
    EXPECT_FALSE(rs.RSread(b));

    // Even parity: a new open. The pseudo-terminal refuses parity, the port
    // still opens and still carries bytes.
    ASSERT_TRUE(rs.RSinitbps(115200, 'E'));
    EXPECT_EQ(line.opens.size(), 2u);
    // The parity asked for is remembered even though the line refused it. That is why the repeated
    // call at the end finds the same settings and the count of opens stays at 2.
    EXPECT_EQ(rs.OpenParity, 'E');
    ASSERT_TRUE(pty.Send("+"));
    ASSERT_TRUE(line.real.WaitReadable(1000));
    ASSERT_TRUE(rs.RSread(b));
    EXPECT_EQ(b, '+');
    // RSwrite needs no RSflush after it: the bytes reach the far end at once.
    rs.RSwrite("ok");
    EXPECT_EQ(pty.ReadAll(2), "ok");

    ASSERT_TRUE(rs.RSinitbps(115200, 'E'));
    EXPECT_EQ(line.opens.size(), 2u);
}

TEST_F(TamrsOnPty, ClearDiscardsWhatArrivesMeanwhile) {
    ASSERT_TRUE(pty.Send("noise"));
    // Makes sure there is input to discard, so the failed read below shows that clearing removed
    // it.
    ASSERT_TRUE(line.real.WaitReadable(1000));
    EXPECT_GE(rs.RSclear(500), 500);
    uint8_t b;
    EXPECT_FALSE(rs.RSread(b));
}

TEST(TamrsScanOnPty, PortThatCannotBeOpenedIsListedDisabled) {
    PtyPair free, busy;
    ASSERT_TRUE(free.Ok() && busy.Ok());
    QtSerialBackend other;  // another program holds this one
    ASSERT_TRUE(other.Open(busy.SlavePath(), 9600));
    Settings settings;
    std::string err;
    ASSERT_TRUE(settings.LoadText("[ports]\nCOM1 = \"" + busy.SlavePath() + "\"\nCOM2 = \"/dev/isp-missing\"\n" +
                                      "COM3 = \"" + free.SlavePath() + "\"\n",
                                  "pty.toml", err))
        << err;
    VirtualClock clock;
    ScriptedHost host{&clock};
    CountingBackend line;
    TAMRS rs{line, clock, host, settings};

    // Builds the port list that CheckAvail then marks, so it has to come first.
    rs.AMinit(0, 0, 0, true);
    // The machine may have serial ports of its own; look at the aliases only.
    auto enabledOf = [&rs](const std::string& name) {
        // The list counts from 1, and PortCount is the last valid index.
        for (int i = 1; i <= rs.PortCount; ++i)
            if (rs.PortNames[static_cast<size_t>(i)] == name) return rs.Radios[static_cast<size_t>(i)].enabled;
        // A missing name is reported as a failure of its own, since the false returned here would
        // otherwise pass for a disabled port.
        ADD_FAILURE() << name << " not listed";
        return false;
    };
    rs.CheckAvail(false);
    EXPECT_FALSE(enabledOf("COM1"));
    EXPECT_FALSE(enabledOf("COM2"));
    EXPECT_TRUE(enabledOf("COM3"));
    // The scan must not leave the free port open after trying it.
    EXPECT_FALSE(line.IsOpen());

    // Forgets the first scan's attempts, so an empty list below proves that CheckAvail(true)
    // enables the ports without opening them, even the busy and the missing one.
    line.opens.clear();
    rs.AMinit(0, 0, 0, true);
    rs.CheckAvail(true);
    EXPECT_TRUE(enabledOf("COM1"));
    EXPECT_TRUE(enabledOf("COM2"));
    EXPECT_TRUE(line.opens.empty());
}

}  // namespace
}  // namespace isp
