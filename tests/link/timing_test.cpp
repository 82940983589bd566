/*
 * Runs the link layer on a virtual clock and checks to the millisecond how long its waits last and
 * what they leave of the running time-out. Input, Stop and wake-ups are scheduled before the call
 * under test, because that call blocks and meets them while it pumps the host. Waits and
 * TickTimers count down the same run.TimeoutMs, so a test sets or reads that counter around the
 * call. The last tests step the keep-alive counter by hand and check when a speed change reopens
 * the port.
 */
#include "link_fixture.h"

namespace isp::test {
namespace {

TEST_F(LinkTest, WaitMsLeavesTheRestOfARunningTimeOut) {
    run.TimeoutMs = 5000;
    const uint32_t t0 = clock.NowMs();
    // The 200 ms split into steps of 75, 75 and 50, which makes the three pumps expected below.
    link.WaitMs(200, false);
    EXPECT_EQ(clock.NowMs() - t0, 200u);
    EXPECT_EQ(run.TimeoutMs, 4800u);
    EXPECT_FALSE(run.AbortFlag);
    // Nothing came: the wait slept in the pump to its end, in steps of at most
    // 75 ms, instead of ticking every millisecond.
    EXPECT_EQ(host.pumps, 3);
}

TEST_F(LinkTest, WaitMsRaisesALowTimeOutFirst) {
    run.TimeoutMs = 0;
    const uint32_t t0 = clock.NowMs();
    link.WaitMs(200, true);
    EXPECT_EQ(clock.NowMs() - t0, 200u);
    EXPECT_EQ(run.TimeoutMs, 120u);  // raised to 320, then 200 counted off
    EXPECT_FALSE(run.AbortFlag);
}

// The second argument decides whether waiting also reads: with false the three bytes stay queued
// in the port, with true they are read and dropped, so ReceiveByte finds nothing afterwards.
TEST_F(LinkTest, WaitMsDrainsDecodedBytesOnlyWhenAsked) {
    UseType(1);
    serial.Receive("abc");
    link.WaitMs(10, false);
    EXPECT_EQ(serial.inbound.size(), 3u);
    link.WaitMs(10, true);
    EXPECT_TRUE(serial.inbound.empty());
    uint8_t b;
    EXPECT_FALSE(link.ReceiveByte(b));
}

// A standard wait ends once the counter has fallen below 200, not at zero: 1200 - 199 = 1001 ms.
// That is why it can fail without setting AbortFlag.
TEST_F(LinkTest, StandardWaitGivesUpBeforeTheTimeOutRunsOut) {
    const uint32_t t0 = clock.NowMs();
    bool got = link.WaitReply(1200, [](uint8_t) { return true; });
    EXPECT_FALSE(got);
    EXPECT_GE(clock.NowMs() - t0, 1000u);
    EXPECT_LE(clock.NowMs() - t0, 1001u);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_EQ(run.TimeoutMs, 199u);
}

TEST_F(LinkTest, StandardWaitTakesAReplyAsSoonAsItComes) {
    UseType(1);
    const uint32_t t0 = clock.NowMs();
    clock.Schedule(t0 + 300, [&] { serial.Receive(std::string(100, 'r')); });
    uint8_t reply[100];
    EXPECT_EQ(link.ReadReply(reply, sizeof reply, 1200), 100u);
    // The reply was seen when it came, and its hundred bytes were taken without
    // waiting a millisecond for each.
    EXPECT_EQ(clock.NowMs() - t0, 300u);
}

// The byte comes at 50 ms, but a wait that does not read still runs its full 200 ms. The byte must
// then be waiting for ReadReply, which takes it without the clock moving.
TEST_F(LinkTest, AReplyThatCameDuringAWaitWithoutReadingIsTakenAtOnce) {
    run.DeviceType = 1;
    const uint32_t t0 = clock.NowMs();
    clock.Schedule(t0 + 50, [&] { serial.Receive("+"); });
    link.WaitMs(200, false);
    EXPECT_EQ(clock.NowMs() - t0, 200u);
    uint8_t b = 0;
    EXPECT_EQ(link.ReadReply(&b, 1, 1200), 1u);
    EXPECT_EQ(clock.NowMs() - t0, 200u);
    EXPECT_EQ(b, '+');
}

// The counter never reaches zero by ticking here: the wake-up at 49 ms leaves 1, and the next tick
// keeps that 1 and sets AbortFlag instead.
TEST_F(LinkTest, TimeOutRunningOutLeavesOneAndAborts) {
    run.TimeoutMs = 50;
    const uint32_t t0 = clock.NowMs();
    clock.Schedule(t0 + 49, [] {});  // something that wakes the pump on the way
    link.TickTimers();
    EXPECT_EQ(run.TimeoutMs, 1u);
    EXPECT_FALSE(run.AbortFlag);
    link.TickTimers();
    EXPECT_EQ(clock.NowMs() - t0, 50u);
    EXPECT_EQ(run.TimeoutMs, 1u);
    EXPECT_TRUE(run.AbortFlag);
}

TEST_F(LinkTest, AStepSleepsUntilTheTimeOutCrossesTheStandardEnd) {
    // From 450: a step sleeps 75 ms at most, the fourth only until the counter
    // falls to 199, where a standard wait ends.
    run.TimeoutMs = 450;
    const uint32_t t0 = clock.NowMs();
    for (uint32_t expected : {375u, 300u, 225u, 199u}) {
        link.TickTimers();
        EXPECT_EQ(run.TimeoutMs, expected);
    }
    // Three steps of 75 ms and a last one of 26 ms, from 225 down to 199.
    EXPECT_EQ(clock.NowMs() - t0, 251u);
    EXPECT_EQ(host.pumps, 4);
}

// The clock jumps by 5000 ms inside one pump, yet the step takes just 100 off the counter. Without
// that limit the 2925 ms left would be used up and the run would abort.
TEST_F(LinkTest, AStalledStepCountsAtMostOneHundredMs) {
    run.TimeoutMs = 3000;
    link.TickTimers();
    host.onPump = [&] { clock.Advance(5000); };  // a modal dialog, say
    link.TickTimers();
    EXPECT_EQ(run.TimeoutMs, 3000u - 75 - 100);
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(LinkTest, TickCountWrapsAround) {
    VirtualClock late(0xFFFFFFF0u);
    ScriptedHost lateHost(&late);
    TAMRS lateRs(serial, late, lateHost, settings);
    Link l(state, run, port, lateHost, late, lateRs, settings, nullptr);
    run.TimeoutMs = 1000;
    // The clock starts 16 ms before the 32-bit wrap, so the first 75 ms step already crosses it.
    // Four steps must still count 300 ms: 1000 - 300 = 700.
    for (int i = 0; i < 4; ++i) l.TickTimers();  // across the wrap 16 ms in
    EXPECT_EQ(run.TimeoutMs, 700u);
}

TEST_F(LinkTest, WaitQuietEndsAfterASilentStretch) {
    UseType(193);
    serial.Receive("xyz");
    // Leftovers are planted in several receive stages at once, since the wait has to empty them as
    // well as the port.
    state.Ring.Push('q');
    state.HexTextCount = 5;
    state.Usb.ByteCount = 9;
    const uint32_t t0 = clock.NowMs();
    link.WaitQuiet();
    EXPECT_GE(clock.NowMs() - t0, 801u);
    EXPECT_LE(clock.NowMs() - t0, 804u);
    EXPECT_TRUE(state.Ring.Empty());
    EXPECT_EQ(state.HexTextCount, 0);
    EXPECT_EQ(state.Usb.ByteCount, 0);
    EXPECT_EQ(state.Receive.length, 0);
    EXPECT_EQ(state.RawByteCount, 0);
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(LinkTest, WaitQuietOnABusyLineWaitsUntilStop) {
    const uint32_t t0 = clock.NowMs();
    // A byte every 300 ms keeps breaking the silence, which has to last about 800 ms. The last one
    // comes at 19800, so Stop at 20000 is what ends the wait.
    for (uint32_t t = 0; t < 20000; t += 300) clock.Schedule(t0 + t, [&] { serial.Receive("~"); });
    clock.Schedule(t0 + 20000, [&] { run.Stop(); });
    link.WaitQuiet();
    EXPECT_EQ(clock.NowMs() - t0, 20000u);
    EXPECT_TRUE(run.StopPressed);
}

TEST_F(LinkTest, PauseDoesNotCountTheTimeOut) {
    run.TimeoutMs = 500;
    const uint32_t t0 = clock.NowMs();
    link.Pause(125);
    EXPECT_EQ(clock.NowMs() - t0, 125u);
    EXPECT_EQ(run.TimeoutMs, 500u);
}

TEST_F(LinkTest, KeepAliveSendsYAfterFourAndAHalfSecondsWithoutCommand) {
    UseType(28);  // classic, no scrambler
    link.KeepAliveStep();
    EXPECT_TRUE(serial.writes.empty());  // switched off
    // Zero means switched off and 1 starts the count. The 44 steps below send nothing; the 45th
    // sends the frame and puts the count back to 1.
    run.KeepAliveTicks = 1;
    for (int i = 0; i < 44; ++i) link.KeepAliveStep();
    EXPECT_TRUE(serial.writes.empty());
    run.TimeoutMs = 700;
    const uint32_t t0 = clock.NowMs();
    link.KeepAliveStep();
    EXPECT_EQ(Hex(serial.Written()), "00 00 00 01 59 3A B0 00 69");
    EXPECT_EQ(run.KeepAliveTicks, 1);
    EXPECT_EQ(run.TimeoutMs, 0u);  // a running standard wait ends early
    EXPECT_EQ(clock.NowMs() - t0, 80u);
}

TEST_F(LinkTest, KeepAliveOfMultiUnitDevicesEveryFiveSecondsAfterAMinute) {
    UseType(166);
    run.KeepAliveTicks = 1;
    int sent = 0;
    for (int i = 0; i < 600 + 50; ++i) {
        size_t before = serial.writes.size();
        link.KeepAliveStep();
        if (serial.writes.size() != before) {
            ++sent;
            EXPECT_TRUE(i == 599 || i == 649) << i;
        }
    }
    EXPECT_EQ(sent, 2);
    // After a send the count falls back to 551 rather than 1, so the next one is due 50 steps
    // later instead of 600.
    EXPECT_EQ(run.KeepAliveTicks, 551);
}

// A command restarts a running count at 1 but leaves a count of 0 alone, so sending cannot switch
// the keep-alive on.
TEST_F(LinkTest, CommandsPostponeTheKeepAlive) {
    UseType(28);
    run.KeepAliveTicks = 30;
    link.SendCommand("W", 0);
    EXPECT_EQ(run.KeepAliveTicks, 1);
    run.KeepAliveTicks = 0;
    link.SendCommand("W", 0);
    EXPECT_EQ(run.KeepAliveTicks, 0);
}

TEST_F(LinkTest, SetSpeedReopensOnlyOnChange) {
    size_t opens = serial.opens.size();
    EXPECT_TRUE(link.SetSpeed(4800, 'E'));
    EXPECT_EQ(serial.opens.size(), opens + 1);
    EXPECT_EQ(serial.opens.back().baud, 4800u);
    EXPECT_EQ(serial.parity, SerialBackend::Parity::Even);
    serial.Receive("old");
    EXPECT_TRUE(link.SetSpeed(4800, 'E'));
    EXPECT_EQ(serial.opens.size(), opens + 1);
    EXPECT_TRUE(serial.inbound.empty());  // pending input discarded
    // An unknown parity letter is taken as none. Coming from even parity that is a change, so the
    // port is opened again.
    EXPECT_TRUE(link.SetSpeed(4800, 'x'));
    EXPECT_EQ(serial.opens.size(), opens + 2);
    EXPECT_EQ(serial.parity, SerialBackend::Parity::None);
    EXPECT_TRUE(link.SetSpeed(9600, 'O'));
    EXPECT_EQ(serial.parity, SerialBackend::Parity::Odd);
    rs.PortName.clear();
    EXPECT_FALSE(link.SetSpeed(9600, 'N'));
    rs.PortName = "/dev/broken";
    serial.failingPaths.insert("/dev/broken");
    EXPECT_FALSE(link.SetSpeed(9600, 'N'));
}

}  // namespace
}  // namespace isp::test
