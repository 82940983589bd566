/*
 * Drives the link's command exchange and its scrambler start over a scripted serial line, host and
 * clock, so that waits of many minutes pass at once. A test picks the protocol by device type or
 * size class and installs an onPump callback that plays the loader while the link waits. That
 * callback must be in place before the call, since the call returns only when the exchange is
 * over. Afterwards the test judges the frames in serial.writes, the flags in run and the questions
 * the host was asked.
 */
#include "link/checks.h"
#include "link_fixture.h"

namespace isp::test {
namespace {

// The stuffed "Y" command of a classic loader without scrambler.
const char* kCommandY = "00 00 00 01 59 3A B0 00 69";

class ExchangeTest : public LinkTest {
protected:
    ExchangeTest() {
        UseType(28);  // classic protocol, no scrambler
        host.Panel().AMadd("Programming");
    }
    // Compares whole writes with the plain "Y" frame, so scrambler starts and enveloped or
    // scrambled frames are not counted.
    int Commands() const {
        int n = 0;
        for (auto& w : serial.writes)
            if (Hex(std::string(w.begin(), w.end())) == kCommandY) ++n;
        return n;
    }
    // Answers `reply` once, `afterMs` after the n-th command went out.
    void AnswerCommand(int n, const std::string& reply, uint32_t afterMs = 5) {
        // The progress lives in the lambda's own captures, which is why it is mutable. A sentAt of
        // 0 means that the n-th command has not been seen yet; the delay runs from the first pump
        // that sees it, and done keeps later pumps from answering again.
        host.onPump = [this, n, reply, afterMs, sentAt = uint32_t{0}, done = false]() mutable {
            if (done || Commands() < n) return;
            if (sentAt == 0) sentAt = clock.NowMs();
            if (clock.NowMs() - sentAt >= afterMs) {
                serial.Receive(reply);
                done = true;
            }
        };
    }
};

TEST_F(ExchangeTest, PlusOnTheSecondAttemptEndsIt) {
    // The first command stays unanswered and has to time out, so the "+" meets the second one.
    AnswerCommand(2, "+");
    link.ExchangeCommand("Y", false, 0);
    EXPECT_EQ(Commands(), 2);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_TRUE(host.questions.empty());
}

TEST_F(ExchangeTest, FourAttemptsThenAskAndAfterYesThreeRetriesWithoutAsking) {
    // With no answer to any command, only the box answers steer the exchange: the Yes buys four
    // more rounds and the No ends it, giving 5 rounds of 4 commands.
    host.boxAnswers = {BoxAnswer::Yes, BoxAnswer::No};
    const uint32_t t0 = clock.NowMs();
    link.ExchangeCommand("Y", false, 0);
    // Asked after 4 attempts; Yes: 3 rounds of 4 attempts answered without asking;
    // asked again after the 5th round; No stops.
    EXPECT_EQ(Commands(), 20);
    ASSERT_EQ(host.questions.size(), 2u);
    EXPECT_EQ(host.questions[0], "Error - try again ?");
    EXPECT_EQ(host.kinds[0], BoxKind::Confirm);
    // A No counts as the user's stop: both flags are set and the time-out is cleared, so nothing
    // goes on waiting.
    EXPECT_TRUE(run.AbortFlag);
    EXPECT_TRUE(run.StopPressed);
    EXPECT_EQ(run.TimeoutMs, 0u);
    // Each attempt waits the short time-out less its last 200 ms.
    EXPECT_GE(clock.NowMs() - t0, 20u * 1000);
    EXPECT_LE(clock.NowMs() - t0, 20u * 1002);
}

TEST_F(ExchangeTest, QuestionOfGroupCShowsTheBytesThatCame) {
    state.ImageSizeClass = 0x886B;
    host.boxAnswers = {BoxAnswer::No};
    // Sends one "?" for each new command. It is no acknowledgement, so each of the four attempts
    // fails and adds its 0x3F to the question.
    host.onPump = [&, last = 0]() mutable {
        if (Commands() != last) {
            last = Commands();
            serial.Receive("?");
        }
    };
    link.ExchangeCommand("Y", false, 0);
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.questions[0], "Error - try again ?\n\nErrors: 0x3F 0x3F 0x3F 0x3F");
}

TEST_F(ExchangeTest, StopEndsItWithoutAQuestion) {
    // The stop falls into the second attempt's wait, so neither a third command nor the question
    // may follow.
    host.onPump = [&] {
        if (Commands() == 2) run.Stop();
    };
    link.ExchangeCommand("Y", false, 0);
    EXPECT_EQ(Commands(), 2);
    EXPECT_TRUE(host.questions.empty());
    EXPECT_TRUE(run.AbortFlag);
}

TEST_F(ExchangeTest, LongOperationWaitsTheGroupTimeOutAndShowsProgress) {
    state.ImageSizeClass = 0x7004;  // group E: 60 s for a long operation
    // The answer comes one second before the 60 s limit. A shorter time-out would send the command
    // again and fail the count.
    AnswerCommand(1, "+", 59000);
    link.ExchangeCommand("Y", true, 0);
    EXPECT_EQ(Commands(), 1);
    EXPECT_FALSE(run.AbortFlag);
    // At 59 of 60 seconds the bar stands near 98 percent; the bound leaves a little room for
    // rounding and update steps.
    EXPECT_GE(host.Panel().LastPercent(), 97);
}

TEST_F(ExchangeTest, EraseOfTheMainUnitWaitsTwoSecondsPerBlock) {
    UseType(166);
    // A count of 0 stands for 256 blocks, so the wait is 256 * 2 s and not zero.
    state.EraseBlocks = 0;  // 256 blocks: 512 s
    // The one-byte acknowledgement in a CRC-32 frame, 500 s after the request.
    std::string ack = std::string("\x00\x01\x59\0\0\0\0", 7);
    uint32_t crc = Crc32Mpeg2(ack);
    for (int sh = 24; sh >= 0; sh -= 8) ack.push_back(static_cast<char>(crc >> sh));
    const uint32_t t0 = clock.NowMs();
    // The callback holds ack by reference, which works because ack lives until after the exchange
    // has returned.
    clock.Schedule(t0 + 500000, [&] { serial.Receive(ack); });
    link.ExchangeCommand("E", true, 0);
    EXPECT_EQ(serial.writes.size(), 1u);
    EXPECT_FALSE(run.AbortFlag);
    // The exact match shows that the wait ends as soon as the acknowledgement is in, not at the
    // 512 s limit.
    EXPECT_EQ(clock.NowMs() - t0, 500000u);
}

TEST_F(ExchangeTest, UnitOneOfAMultiUnitDeviceIsAskedForItsIdentification) {
    UseType(167);
    state.TargetUnit = 1;
    int runs = 0;
    // Fails twice and then succeeds. No reply arrives on the line, so the third identification
    // alone can end the exchange, and the erase command is not sent again.
    link.IdentifyLoader = [&] { return ++runs == 3; };
    link.ExchangeCommand("E", true, 1);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_EQ(serial.writes.size(), 1u);
}

TEST(ExchangeTimeouts, GroupsBySizeClass) {
    EXPECT_EQ(Link::LongTimeoutMs(0x63C8), 20000u);
    EXPECT_EQ(Link::LongTimeoutMs(0x1354B4), 30000u);
    EXPECT_EQ(Link::LongTimeoutMs(0x2104B), 10000u);
    EXPECT_EQ(Link::LongTimeoutMs(0x80004), 60000u);
    EXPECT_EQ(Link::ShortTimeoutMs(0xE004), 3000u);
    // Size class 0 and classes that belong to no group fall back to 1200 ms.
    EXPECT_EQ(Link::LongTimeoutMs(0), 1200u);
    EXPECT_EQ(Link::LongTimeoutMs(0x12345), 1200u);
    EXPECT_TRUE(Link::ShowsErrorBytes(0x194B));
    EXPECT_FALSE(Link::ShowsErrorBytes(0x63C8));
}

// ---- scrambler start ----

TEST_F(LinkTest, ScramblerStartOnATypeWithoutScramblerSendsNothing) {
    for (uint16_t type : {28, 166, 193, 300}) {
        UseType(type);
        // Set beforehand, so that the check proves the call clears the flag instead of merely
        // leaving it off.
        state.ScramblerOn = true;
        link.StartScrambler();
        EXPECT_FALSE(state.ScramblerOn) << type;
    }
    EXPECT_TRUE(serial.writes.empty());
}

TEST_F(LinkTest, ScramblerStartAnnouncesTheAdvancedState) {
    UseType(1);
    state.ScramblerState = 0x11223344;
    host.onPump = [&] {
        // Acknowledges only after a complete set of four frames. The tests for an empty input and
        // for ScramblerOn keep repeated pumps from queuing further "+" bytes.
        if (!serial.writes.empty() && serial.writes.size() % 4 == 0 && serial.inbound.empty() && !state.ScramblerOn)
            serial.Receive("+");
    };
    link.StartScrambler();
    ASSERT_EQ(serial.writes.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Hex(std::string(serial.writes[i].begin(), serial.writes[i].end())), "00 00 01 00 BA");
    // 0x11223344 + 0x00C0FFEE (test value), least significant byte first, in the clear.
    std::string seed(serial.writes[3].begin(), serial.writes[3].end());
    EXPECT_EQ(Hex(seed.substr(0, 9)), "00 00 00 05 C4 32 33 E3 11");
    // 0x11223344 + 0x00C0FFEE = 0x11E33332, which the frame above carries as 32 33 E3 11. The
    // state kept here must equal the one announced, or the two ends would scramble differently.
    EXPECT_EQ(state.ScramblerState, 0x11E33332u);
    EXPECT_TRUE(state.ScramblerOn);
}

TEST_F(LinkTest, ScramblerStartGivesUpAfterFourAttemptsButStaysOn) {
    UseType(1);
    link.StartScrambler();
    // Four attempts of four frames each: three start frames and the one with the state.
    EXPECT_EQ(serial.writes.size(), 16u);
    EXPECT_TRUE(state.ScramblerOn);
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(LinkTest, ScramblerStartBehindAConverterPausesAfterEachFrame) {
    UseType(95);
    std::vector<uint32_t> times;
    host.onPump = [&] {
        // Notes the time when a pump first sees a new frame, so the differences between entries
        // show the pauses.
        if (serial.writes.size() > times.size()) times.push_back(clock.NowMs());
        if (serial.writes.size() == 4 && serial.inbound.empty() && !state.ScramblerOn) serial.Receive("+");
    };
    link.StartScrambler();
    ASSERT_EQ(serial.writes.size(), 4u);
    // Each start frame goes out in a VG envelope.
    EXPECT_EQ(Hex(std::string(serial.writes[0].begin(), serial.writes[0].begin() + 5)), "56 47 00 08 03");
    ASSERT_GE(times.size(), 4u);
    // Three pauses lie between the first and the fourth frame; together they must reach 250 ms.
    EXPECT_GE(times[3] - times[0], 250u);
}

TEST_F(LinkTest, ScramblerStartWithoutItsSettingNamesTheKey) {
    std::string error;
    // Loads only the addend, so the advance value is absent. The start must then abort before the
    // first write.
    ASSERT_TRUE(settings.LoadText("[peer]\nscramble_addend = 1\n", "partial", error));
    UseType(1);
    link.StartScrambler();
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_TRUE(run.AbortFlag);
    auto screen = host.Screen();
    ASSERT_FALSE(screen.empty());
    EXPECT_NE(screen.back().find("scrambler_advance"), std::string::npos);
}

TEST_F(ExchangeTest, RetriesOfAScramblingLoaderRestartTheScrambler) {
    UseType(1);
    state.ScramblerOn = true;
    // The loader acknowledges each scrambler start but never the command.
    host.onPump = [&, seen = size_t{0}]() mutable {
        // Reacts once per new write; without this, each pump would look at the same frame again
        // and repeat the "+".
        if (serial.writes.size() == seen) return;
        seen = serial.writes.size();
        auto& w = serial.writes.back();
        if (w.size() > 4 && w[4] == 0xC4) serial.Receive("+");
        // The command is never acknowledged, so the run is stopped once the second round is under
        // way.
        if (seen > 6) run.Stop();
    };
    link.ExchangeCommand("Y", false, 0);
    // Write 0 is the command, 1 to 3 are the start frames, 4 carries the state, and 5 is the
    // repeated command.
    ASSERT_GE(serial.writes.size(), 6u);
    EXPECT_EQ(Hex(std::string(serial.writes[1].begin(), serial.writes[1].end())), "00 00 01 00 BA");
    EXPECT_EQ(serial.writes[4][4], 0xC4);
}

}  // namespace
}  // namespace isp::test
