#include <regex>

#include "link/traffic_log.h"
#include "link_fixture.h"

namespace isp::test {
namespace {

struct LineSink : TrafficSink {
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// The log's lines without their time stamps, and the time stamps alone.
std::vector<std::string> Texts(const std::vector<std::string>& lines) {
    std::vector<std::string> r;
    for (const std::string& l : lines) r.push_back(l.substr(13));
    return r;
}
std::vector<uint64_t> Times(const std::vector<std::string>& lines) {
    std::vector<uint64_t> r;
    for (const std::string& l : lines) r.push_back(std::stoull(l.substr(0, 12)));
    return r;
}

class TrafficLogTest : public LinkTest {
protected:
    TrafficLogTest() {
        std::string error;
        EXPECT_TRUE(settings.LoadText(std::string(kLinkTestSettings) +
                                          "[peer.reply]\n\"7\" = \"64 65 6D 6F 2D 72 65 70\"\n",
                                      "traffic-test", error))
            << error;
        log.emplace(sink, clock, settings);
        rs.SetTrafficLog(&*log);
        EXPECT_TRUE(rs.RSinitbps(19200, 'E'));
        sink.lines.clear();
    }
    ~TrafficLogTest() override { rs.SetTrafficLog(nullptr); }

    LineSink sink;
    std::optional<TrafficLog> log;
};

TEST_F(TrafficLogTest, AFrameIsOneLineWithItsKindAndItsSecretBytesByName) {
    UseType(313);  // FF FF 00 00 N FF body sum16
    link.SendFrame("Kabcd", 0, {{1, 4, "[peer] test"}});
    // A phrase before its gapped last byte, and what the line brought meanwhile.
    UseType(1);
    const uint32_t t0 = clock.NowMs();
    clock.Schedule(t0 + 50, [&] { serial.Receive("?"); });
    link.SendFrame("phrase", 200);
    log->Flush();
    EXPECT_EQ(Texts(sink.lines),
              (std::vector<std::string>{
                  // The check after the value is made over it: hidden with it.
                  "> /dev/fake0 19200 8E1 unaddressed FF FF 00 00 06 FF 4B <[peer] test: 6 bytes>",
                  "> /dev/fake0 19200 8E1 raw 70 68 72 61 73 65",
                  "< /dev/fake0 19200 8E1 - 3F",  // read past the decoder
              }));
    EXPECT_EQ(Times(sink.lines)[2] - Times(sink.lines)[1], 50000u);
}

TEST_F(TrafficLogTest, TheAnnouncedScramblerStateIsHiddenWithItsCheck) {
    UseType(1);
    state.ScramblerState = 0xFF3F0012;  // + the advance 0x00C0FFEE: four zero bytes, each stuffed
    clock.Schedule(clock.NowMs() + 10, [&] { serial.Receive("+"); });
    link.StartScrambler();
    ASSERT_EQ(serial.writes.size(), 4u);
    const size_t stateAndCheck = serial.writes[3].size() - 5 - 2;  // after 00 00 00 05 C4, before 00 69
    EXPECT_GE(stateAndCheck, 10u);
    std::smatch m;
    const std::string announcement = sink.lines.at(3).substr(13);
    ASSERT_TRUE(std::regex_match(
        announcement, m, std::regex(R"(> \S+ 19200 8E1 stuffed 00 00 00 05 C4 <\[peer\] scrambler_advance: (\d+) bytes> 00 69)")))
        << announcement;
    EXPECT_EQ(std::stoul(m[1].str()), stateAndCheck);
}

TEST_F(TrafficLogTest, ReceivedBytesMakeALineAFrameOrAQuietPause) {
    UseType(313);
    // Two acknowledgements in unaddressed frames, back to back: two lines.
    const std::string ack = Bytes({0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 'W'});
    const uint16_t sum = Sum16(kSum16Start, ack.substr(2));
    const std::string frame = ack + Bytes({sum >> 8, sum & 0xFF});
    EXPECT_EQ(Feed(frame + frame), "++");
    // Unframed bytes: a pause of 30 ms parts them, 5 ms does not.
    UseType(1);
    const uint32_t t0 = clock.NowMs();
    clock.Schedule(t0 + 5, [&] { serial.Receive("B"); });
    clock.Schedule(t0 + 35, [&] { serial.Receive("C"); });
    serial.Receive("A");
    std::string got;
    link.WaitReply(1200, [&](uint8_t b) {
        got.push_back(static_cast<char>(b));
        return got.size() == 3;
    });
    log->Flush();
    const std::string f = Hex(frame);
    EXPECT_EQ(Texts(sink.lines), (std::vector<std::string>{"< /dev/fake0 19200 8E1 unaddressed " + f,
                                                            "< /dev/fake0 19200 8E1 unaddressed " + f,
                                                            "< /dev/fake0 19200 8E1 raw 41 42",
                                                            "< /dev/fake0 19200 8E1 raw 43"}));
}

TEST_F(TrafficLogTest, ValuesOfTheSettingsAreHiddenWhereverTheyShow) {
    UseType(1);
    // The scrambler addend, least significant byte first, in a frame nobody marked.
    link.SendFrame(Bytes({0x01, 0xE1, 0x96, 0x3C, 0x5A, 0x02}), 0);
    Feed("ok" + Bytes({0x64, 0x65, 0x6D, 0x6F, 0x2D, 0x72, 0x65, 0x70}) + "!");
    rs.RSdone();
    EXPECT_EQ(Texts(sink.lines), (std::vector<std::string>{
                                     "> /dev/fake0 19200 8E1 raw 01 <[peer] scramble_addend: 4 bytes> 02",
                                     "< /dev/fake0 19200 8E1 raw 6F 6B <[peer.reply] 7: 8 bytes> 21",
                                     "= /dev/fake0 19200 8E1 closed",
                                 }));
}

}  // namespace
}  // namespace isp::test
