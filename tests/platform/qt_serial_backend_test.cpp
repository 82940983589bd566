#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/qt/qt_serial_backend.h"
#include "support/pty_pair.h"

namespace isp {
namespace {

using test::PtyPair;

class QtSerialBackendPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        ASSERT_TRUE(port.Open(pty.SlavePath(), 115200)) << port.LastError();
    }
    // Polls like the engine does: ask for waiting bytes, block briefly otherwise.
    std::string Collect(size_t want) {
        std::string got;
        for (int i = 0; i < 200 && got.size() < want; ++i) {
            if (port.BytesWaiting() == 0) {
                port.WaitReadable(10);
                continue;
            }
            uint8_t b;
            if (port.Read(&b, 1) == 1) got.push_back(static_cast<char>(b));
        }
        return got;
    }

    PtyPair pty;
    QtSerialBackend port;
};

TEST_F(QtSerialBackendPty, CarriesBytesBothWaysWithoutAnEventLoop) {
    EXPECT_EQ(port.BytesWaiting(), 0u);
    ASSERT_TRUE(pty.Send(std::string("\x01\x00\xFF+", 4)));
    EXPECT_EQ(Collect(4), std::string("\x01\x00\xFF+", 4));

    const std::string frame(300, '\x55');
    EXPECT_EQ(port.Write(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), frame.size());
    EXPECT_EQ(pty.ReadAll(frame.size()), frame);
    EXPECT_EQ(port.LastError(), 0);
}

TEST_F(QtSerialBackendPty, WaitReadableEndsOnInputOrTime) {
    EXPECT_FALSE(port.WaitReadable(20));
    ASSERT_TRUE(pty.Send("x"));
    EXPECT_TRUE(port.WaitReadable(1000));
    EXPECT_EQ(port.BytesWaiting(), 1u);
}

TEST_F(QtSerialBackendPty, ParityAndModemLinesAreRefusedNotFatal) {
    // A pseudo-terminal keeps 8N1 whatever is asked; the refusal must show.
    EXPECT_TRUE(port.SetParity(SerialBackend::Parity::None));
    EXPECT_FALSE(port.SetParity(SerialBackend::Parity::Even));
    EXPECT_NE(port.LastError(), 0);
    EXPECT_FALSE(port.SetDtr(true));
    EXPECT_FALSE(port.SetRts(false));
    bool cts = true;
    EXPECT_FALSE(port.GetCts(cts));
    EXPECT_FALSE(cts);
    // The line still works afterwards.
    ASSERT_TRUE(pty.Send("ok"));
    EXPECT_EQ(Collect(2), "ok");
}

TEST_F(QtSerialBackendPty, ReopensAtRatesOutsideTheStandardSet) {
    for (uint32_t baud : {6400u, 28800u, 4800u}) {
        port.Close();
        EXPECT_FALSE(port.IsOpen());
        ASSERT_TRUE(port.Open(pty.SlavePath(), baud)) << baud;
    }
}

TEST_F(QtSerialBackendPty, FarEndClosingIsNoCrashAndNoSpin) {
    pty.CloseMaster();
    // Each call must come back; nothing waits forever on a dead line.
    for (int i = 0; i < 3; ++i) {
        port.WaitReadable(5);
        port.BytesWaiting();
    }
    uint8_t b = 0;
    EXPECT_EQ(port.Read(&b, 1), 0u);
    // A frame for a line that is gone is refused at once, with the line's error.
    EXPECT_EQ(port.Write(&b, 1), 0u);
    EXPECT_EQ(port.LastError(), EIO);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(QtSerialBackendPty, AWriteTheLineDoesNotTakeEndsAfterTheDrainLimit) {
    // Nobody reads the far end: the line's buffers fill and stay full. The
    // write gives up after its limit, with what the line took, and a frame that
    // follows is not held up behind the rest.
    const std::string block(4 << 20, '\x55');
    const auto start = std::chrono::steady_clock::now();
    const size_t taken = port.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(taken, block.size());
    EXPECT_EQ(port.LastError(), ETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(QtSerialBackend::kWriteDrainLimitMs));
    EXPECT_LT(waited, std::chrono::milliseconds(QtSerialBackend::kWriteDrainLimitMs + 5000));
}

TEST(QtSerialBackend, MissingPortFailsWithAnError) {
    QtSerialBackend port;
    EXPECT_FALSE(port.Open("/dev/isp-no-such-port", 115200));
    EXPECT_NE(port.LastError(), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.BytesWaiting(), 0u);
    uint8_t b = 0;
    EXPECT_EQ(port.Write(&b, 1), 0u);
    EXPECT_FALSE(port.SetDtr(true));
}

TEST(QtSerialBackend, SecondOpenOfAnOpenPortFails) {
    // The device line belongs to one program at a time, as on the platform
    // the tool came from; the port scan relies on it to grey out busy ports.
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    QtSerialBackend a, b;
    ASSERT_TRUE(a.Open(pty.SlavePath(), 115200));
    EXPECT_FALSE(b.Open(pty.SlavePath(), 115200));
}

}  // namespace
}  // namespace isp
