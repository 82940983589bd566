#include <gtest/gtest.h>

#include <optional>

#include "sim/virtual_line.h"

namespace isp::sim {
namespace {

// A device that writes down what it hears and can echo it back.
class Recorder : public SimDevice {
public:
    void OnByte(uint8_t b, DeviceLink& link) override {
        bytes.push_back(b);
        times.push_back(link.NowMs());
        if (echo) link.Send(&b, 1, echoDelayMs);
    }
    void OnModemLines(bool dtr, bool rts, DeviceLink&) override { lines.push_back({dtr, rts}); }
    void OnLineSettings(uint32_t baud, SerialBackend::Parity p, DeviceLink&) override {
        bauds.push_back(baud);
        parities.push_back(p);
    }
    uint32_t DeviceBaud() const override { return ownBaud; }
    std::optional<SerialBackend::Parity> DeviceParity() const override { return ownParity; }

    std::vector<uint8_t> bytes;
    std::vector<uint32_t> times;
    std::vector<std::pair<bool, bool>> lines;
    std::vector<uint32_t> bauds;
    std::vector<SerialBackend::Parity> parities;
    bool echo = false;
    uint32_t echoDelayMs = 0;
    uint32_t ownBaud = 0;
    std::optional<SerialBackend::Parity> ownParity;
};

class VirtualLineTest : public ::testing::Test {
protected:
    VirtualLineTest() : line(clock) { line.Attach(dev); }
    size_t Waiting() { return line.ProgramEnd().BytesWaiting(); }
    void Write(const std::vector<uint8_t>& v) { ASSERT_EQ(line.ProgramEnd().Write(v.data(), v.size()), v.size()); }

    VirtualClock clock{1000};
    VirtualLine line;
    Recorder dev;
};

TEST_F(VirtualLineTest, OpensOnlyItsOwnPathAndListsIt) {
    SerialBackend& port = line.ProgramEnd();
    EXPECT_EQ(port.ListPorts(), std::vector<std::string>{VirtualLine::kDefaultPath});
    EXPECT_FALSE(port.Open("/dev/ttyS0", 115200));
    EXPECT_NE(port.LastError(), 0);
    EXPECT_TRUE(port.Open(VirtualLine::kDefaultPath, 57600));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(line.Baud(), 57600u);
    EXPECT_EQ(dev.bauds, std::vector<uint32_t>{57600});
}

TEST_F(VirtualLineTest, TheClockJumpsToTheNextArrival) {
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 9600);
    dev.echo = true;
    dev.echoDelayMs = 20;
    Write({0x41});
    // The byte reaches the device after 1.04 ms, its echo leaves 20 ms later and
    // takes another 1.04 ms: the clock stops at each arrival, never in between.
    EXPECT_EQ(clock.AdvanceToNextEvent(100), 2u);
    EXPECT_EQ(dev.bytes.size(), 1u);
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(clock.AdvanceToNextEvent(100), 21u);
    EXPECT_EQ(Waiting(), 1u);
    // Nothing more is due: the whole time asked.
    EXPECT_EQ(clock.AdvanceToNextEvent(100), 100u);
}

TEST_F(VirtualLineTest, ByteTimeAt115200IsTenBitTimes) {
    EXPECT_EQ(VirtualLine::ByteTimeNs(115200), 86805u);  // 0.087 ms
    EXPECT_EQ(VirtualLine::ByteTimeNs(9600), 1041666u);
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    dev.echo = true;
    std::vector<uint8_t> block(1000, 0x5A);
    Write(block);
    // 1000 bytes need 86.8 ms: after 86 ms the device has heard 990 of them.
    clock.Advance(86);
    EXPECT_EQ(dev.bytes.size(), 990u);
    // The echo of each byte leaves as the byte arrives and is back one byte time later.
    EXPECT_EQ(Waiting(), 989u);
    clock.Advance(1);
    EXPECT_EQ(dev.bytes.size(), 1000u);
    EXPECT_EQ(Waiting(), 1000u);
    EXPECT_EQ(line.InFlightToDevice(), 0u);
}

TEST_F(VirtualLineTest, BytesArriveOnlyAsTheClockMoves) {
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 9600);
    Write({1, 2, 3});
    EXPECT_TRUE(dev.bytes.empty());
    EXPECT_FALSE(line.ProgramEnd().WaitReadable(50));  // never blocks, never advances
    EXPECT_EQ(clock.NowMs(), 1000u);
    clock.Advance(3);  // 3 x 1.04 ms
    EXPECT_EQ(dev.bytes.size(), 2u);
    clock.Advance(1);
    EXPECT_EQ(dev.bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(VirtualLineTest, DelayedReplyLeavesLaterAndQueuesBehindEarlierOnes) {
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    DeviceLink& link = *line.LinkOf(dev);
    link.Send({'a', 'b'}, 0);
    link.Send({'c'}, 30);
    link.Send({'d'}, 0);  // behind "c" on the wire, however early it was asked for
    clock.Advance(1);
    EXPECT_EQ(Waiting(), 2u);
    clock.Advance(29);
    EXPECT_EQ(Waiting(), 2u);
    clock.Advance(1);
    EXPECT_EQ(Waiting(), 4u);
    uint8_t got[4];
    EXPECT_EQ(line.ProgramEnd().Read(got, 4), 4u);
    EXPECT_EQ(std::string(got, got + 4), "abcd");
}

TEST_F(VirtualLineTest, ModemLinesAndParityReachTheDeviceAndAreRecorded) {
    SerialBackend& port = line.ProgramEnd();
    port.Open(VirtualLine::kDefaultPath, 4800);
    EXPECT_TRUE(port.SetParity(SerialBackend::Parity::Even));
    EXPECT_EQ(dev.parities.back(), SerialBackend::Parity::Even);
    EXPECT_TRUE(port.SetDtr(true));
    clock.Advance(5);
    EXPECT_TRUE(port.SetRts(true));
    port.Close();  // a closed port drops both lines
    ASSERT_EQ(line.ModemHistory().size(), 3u);
    EXPECT_EQ(line.ModemHistory()[0].ms, 1000u);
    EXPECT_TRUE(line.ModemHistory()[0].dtr);
    EXPECT_EQ(line.ModemHistory()[1].ms, 1005u);
    EXPECT_TRUE(line.ModemHistory()[1].rts);
    EXPECT_FALSE(line.ModemHistory()[2].dtr || line.ModemHistory()[2].rts);
    EXPECT_EQ(dev.lines, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, false}}));
}

TEST_F(VirtualLineTest, LikeAPseudoTerminalItRefusesParityAndModemLines) {
    line.SetLikePty(true);
    SerialBackend& port = line.ProgramEnd();
    port.Open(VirtualLine::kDefaultPath, 115200);
    EXPECT_TRUE(port.SetParity(SerialBackend::Parity::None));
    EXPECT_FALSE(port.SetParity(SerialBackend::Parity::Even));
    EXPECT_FALSE(port.SetDtr(true));
    bool cts;
    EXPECT_FALSE(port.GetCts(cts));
    EXPECT_TRUE(dev.lines.empty());
}

TEST_F(VirtualLineTest, PulledCableLosesBytesBothWaysIncludingThoseUnderway) {
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    dev.echo = true;
    Write({1, 2, 3});
    line.Unplug();
    clock.Advance(5);
    EXPECT_TRUE(dev.bytes.empty());
    Write({4});
    clock.Advance(5);
    EXPECT_TRUE(dev.bytes.empty());
    line.Plug();
    Write({5});
    clock.Advance(5);
    EXPECT_EQ(dev.bytes, std::vector<uint8_t>{5});
    EXPECT_EQ(Waiting(), 1u);
}

TEST_F(VirtualLineTest, SpeedMismatchGarblesEveryByteBothWays) {
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    dev.ownBaud = 19200;
    dev.echo = true;
    Write({'+'});
    clock.Advance(2);
    ASSERT_EQ(dev.bytes.size(), 1u);
    EXPECT_NE(dev.bytes[0], '+');
    uint8_t b = 0;
    ASSERT_EQ(line.ProgramEnd().Read(&b, 1), 1u);
    EXPECT_NE(b, dev.bytes[0]);  // the echo is garbled on its way back as well
    EXPECT_NE(b, '+');
    // At the device's speed the line is clean again.
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 19200);
    Write({'+'});
    clock.Advance(2);
    EXPECT_EQ(dev.bytes.back(), '+');
}

// A UART set to a parity throws away every byte framed with another, either
// way; the record keeps how each byte was framed.
TEST_F(VirtualLineTest, ParityMismatchLosesEveryByteBothWays) {
    using P = SerialBackend::Parity;
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 4800);
    dev.ownParity = P::Even;
    dev.echo = true;
    Write({'+'});
    clock.Advance(5);
    EXPECT_TRUE(dev.bytes.empty()) << "sent without parity";
    ASSERT_EQ(line.ReceivedByDevice().size(), 1u);
    EXPECT_EQ(line.ReceivedByDevice()[0].parity, P::None);

    ASSERT_TRUE(line.ProgramEnd().SetParity(P::Even));
    Write({'+'});
    clock.Advance(5);
    ASSERT_EQ(dev.bytes.size(), 1u);
    EXPECT_EQ(dev.bytes[0], '+');
    uint8_t b = 0;
    EXPECT_EQ(line.ProgramEnd().Read(&b, 1), 1u) << "the echo comes back with the same parity";
    EXPECT_EQ(b, '+');

    // The device answers with even parity; a port reopened without it loses the answer.
    dev.echoDelayMs = 10;
    Write({'?'});
    clock.Advance(3);  // eleven bit times at 4800
    ASSERT_EQ(dev.bytes.back(), '?');
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 4800);
    clock.Advance(20);
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(line.ReceivedByProgram().back().parity, P::Even);
}

TEST_F(VirtualLineTest, ClosedPortNeitherReadsNorWritesAndOpeningDropsOldInput) {
    SerialBackend& port = line.ProgramEnd();
    uint8_t b = 7;
    EXPECT_EQ(port.Write(&b, 1), 0u);
    EXPECT_NE(port.LastError(), 0);
    port.Open(VirtualLine::kDefaultPath, 115200);
    line.LinkOf(dev)->Send({1, 2}, 0);
    clock.Advance(1);
    EXPECT_EQ(port.BytesWaiting(), 2u);
    port.Open(VirtualLine::kDefaultPath, 115200);
    EXPECT_EQ(port.BytesWaiting(), 0u);
}

TEST_F(VirtualLineTest, SeveralDevicesShareTheLine) {
    Recorder second;
    line.Attach(second);
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    Write({9});
    clock.Advance(1);
    EXPECT_EQ(dev.bytes, std::vector<uint8_t>{9});
    EXPECT_EQ(second.bytes, std::vector<uint8_t>{9});
    line.Detach(second);
    Write({8});
    clock.Advance(1);
    EXPECT_EQ(second.bytes.size(), 1u);
}

}  // namespace
}  // namespace isp::sim
