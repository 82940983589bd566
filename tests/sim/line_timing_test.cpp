// Character times of a serial line, and a pseudo-terminal paced like one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim/pty_line.h"
#include "sim/virtual_line.h"

namespace isp::sim {
namespace {

TEST(LineTiming, ACharacterIsStartBitDataParityAndStopBits) {
    EXPECT_EQ(CharacterTimeNs({115200}), 86805u);            // 10 bits: 86.8 us, not 86 or 87
    EXPECT_EQ(CharacterTimeNs({4800, 8, true, 1}), 2291666u);  // 11 bits with parity
    EXPECT_EQ(CharacterTimeNs({9600, 7, false, 2}), 1041666u);
    EXPECT_EQ(CharacterTimeNs({0}), 0u);
}

TEST(LineTiming, ABurstEndsOnExactBitTimesAndAnIdleLineStartsAfresh) {
    LineDirection d;
    const LineFraming f{115200};
    uint64_t end = 0;
    for (int i = 0; i < 1152; ++i) end = d.Carry(1000, f);
    // 11520 bits at 115200 baud: exactly 100 ms, where adding 86805 ns per byte
    // would have come out 640 ns short.
    EXPECT_EQ(end, 1000 + 100000000u);
    EXPECT_EQ(d.CarriedNs(), 100000000u);
    // Ready while the line is still busy: queued behind; ready later: from then.
    EXPECT_EQ(d.Carry(2000, f), end + 86805);
    EXPECT_EQ(d.Carry(end + 1000000, f), end + 1000000 + 86805);
    // Another speed starts a stretch of its own behind the last character.
    const uint64_t before = d.BusyUntilNs();
    EXPECT_EQ(d.Carry(0, LineFraming{9600}), before + 1041666);
}

TEST(LineTiming, TheVirtualLineCountsAParityBit) {
    VirtualClock clock;
    VirtualLine line(clock);
    SerialBackend& port = line.ProgramEnd();
    ASSERT_TRUE(port.Open(VirtualLine::kDefaultPath, 4800));
    ASSERT_TRUE(port.SetParity(SerialBackend::Parity::Even));
    const uint8_t bytes[2] = {1, 2};
    port.Write(bytes, 2);
    EXPECT_EQ(line.WireNsToDevice(), 22ull * 1000000000 / 4800);  // two characters of 11 bits
}

// Answers '+' once it has heard `count` bytes.
class CountingDevice : public SimDevice {
public:
    explicit CountingDevice(size_t count) : count_(count) {}
    void OnByte(uint8_t, DeviceLink& link) override {
        if (++heard_ == count_) {
            const uint8_t plus = '+';
            link.Send(&plus, 1, 0);
        }
    }

private:
    size_t count_;
    size_t heard_ = 0;
};

// The program's end of the terminal: raw, at `speed`.
int OpenProgramEnd(const std::string& path, speed_t speed) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) return -1;
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

TEST(PacedPty, TheAnswerComesNoSoonerThanTheRequestAndItCouldCrossTheLine) {
    CountingDevice device(10);
    PtyLine line;
    std::string error;
    ASSERT_TRUE(line.Open(error)) << error;
    line.Attach(device);
    line.SetPacing(true);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::thread server([&] { line.Serve({stop[0]}, [](int) { return true; }); });

    int fd = OpenProgramEnd(line.SlavePath(), B1200);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(line.Framing(), (LineFraming{1200, 8, false, 1}));
    const auto t0 = std::chrono::steady_clock::now();
    const uint8_t request[10] = {};
    ASSERT_EQ(::write(fd, request, sizeof request), 10);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    uint8_t answer = 0;
    EXPECT_EQ(::read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, '+');
    // Eleven characters of 8.33 ms at 1200 baud: ten to the device, one back.
    EXPECT_GE(ms, 91.6);

    // A speed the program sets later is what the line then runs at.
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfsetspeed(&tio, B38400);
    ::tcsetattr(fd, TCSANOW, &tio);
    EXPECT_EQ(line.Framing().baud, 38400u);
    EXPECT_EQ(line.LineBaud(), 38400u);

    ::close(fd);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    server.join();
    ::close(stop[0]);
    ::close(stop[1]);
}

}  // namespace
}  // namespace isp::sim
