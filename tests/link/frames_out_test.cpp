#include "link_fixture.h"

#include "core/device_registry.h"

namespace isp::test {
namespace {

struct RequestCase {
    const char* name;
    uint16_t deviceType;
    uint16_t busAddress;
    std::string body;
    std::string expected;  // hex
};

// A valid addressed reply carrying "ab" (address 0x0123, command 'W').
std::string AddressedReplyBytes() { return Bytes({0xFF, 0xFF, 0x01, 0x23, 0x04, 0xFF, 'W', 'a', 'b', 0xCA, 0x39}); }

class RequestFrames : public LinkTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestFrames, AreWrittenByteForByte) {
    const RequestCase& c = GetParam();
    UseType(c.deviceType);
    state.BusAddress = c.busAddress;
    link.SendFrame(c.body, 0);
    EXPECT_EQ(Hex(serial.Written()), c.expected);
    // Where the traffic log finds the body (hex text: two digits a byte), and
    // whether a check follows it.
    const BodyPlace place = BodyPlaceIn(link.RequestKind());
    std::string body = c.body;
    if (place.scale == 2) {
        body = Hex(c.body);
        std::erase(body, ' ');
    }
    const std::string frame = serial.Written();
    EXPECT_EQ(frame.substr(place.offset, body.size()), body);
    EXPECT_EQ(place.checked, frame.size() > place.offset + body.size());
}

INSTANTIATE_TEST_SUITE_P(
    Link, RequestFrames,
    ::testing::Values(
        // Addressed: FF FF a_hi a_lo N FF body sum16 (from 0x1357 over address..body).
        RequestCase{"AddressedEmptyBody", 193, 0x0123, "", "FF FF 01 23 01 FF 38 9B"},
        RequestCase{"AddressedTwoBytes", 207, 0x0123, "AB", "FF FF 01 23 03 FF 41 42 E4 14"},
        RequestCase{"AddressedType189", 189, 0x0123, "", "FF FF 01 23 01 FF 38 9B"},
        // S frame: length byte 12 + n, CRC-16/AUG-CCITT from "S", low byte first.
        RequestCase{"SFrameThreeBytes", 190, 5, Bytes({0x10, 0x20, 0x30}),
                    "FF 53 05 0F 00 04 80 00 1B 9C 7F 10 20 30 34 B8"},
        RequestCase{"SFrameEmpty", 311, 5, "", "FF 53 05 0C 00 04 80 00 1B 9C 7F DC F0"},
        RequestCase{"SFrameHighAddress", 190, 200, "Y", "FF 53 48 0D 00 04 80 00 1B 9C FF 59 59 F2"},
        RequestCase{"SFrameType225KeepsLowMarker", 225, 200, "Y", "FF 53 48 0D 00 04 80 00 1B 9C 7F 59 C1 E9"},
        // Summed: FF FF A L 81 body S; an address above 255 goes out as 0.
        RequestCase{"Summed", 159, 7, "Y", "FF FF 07 03 81 59 E2"},
        RequestCase{"SummedWideAddress", 159, 300, "Y", "FF FF 00 03 81 59 DB"},
        // CRC-32: 00 N body 00 00 00 00 CRC (MSB first) over everything before it.
        RequestCase{"Crc32", 167, 0, Bytes({0xFF, 0x59}), "00 02 FF 59 00 00 00 00 49 83 25 85"},
        RequestCase{"Unaddressed", 208, 0x0123, "Y", "FF FF 00 00 02 FF 59 6F A0"},
        // VG envelope: "VG" L P body ~sum16.
        RequestCase{"VgType94", 94, 0, Bytes({1, 2}), "56 47 00 05 01 01 02 FF EF"},
        RequestCase{"VgType129", 129, 0, Bytes({1, 2}), "56 47 00 05 03 01 02 FF DF"},
        // Hex text: 00 "FLW" three length digits, body digits, add-rotate check, "X".
        RequestCase{"HexText", 24, 0, Bytes({0xA5, 0x01}), Hex(std::string("\0FLW002A501BAX", 14))},
        // Classic types: the body as it is.
        RequestCase{"RawClassic", 1, 0, Bytes({0x00, 0x01}), "00 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, PendingSBodyReplacesHeaderAndBodyOnce) {
    UseType(190);
    state.BusAddress = 5;
    state.PendingSBody = Bytes({0xAA, 0xBB});
    link.SendFrame("ignored", 0);
    EXPECT_EQ(Hex(serial.Written()), "FF 53 05 09 00 04 AA BB DF F9");
    EXPECT_TRUE(state.PendingSBody.empty());
    serial.writes.clear();
    link.SendFrame("", 0);
    EXPECT_EQ(Hex(serial.Written()), "FF 53 05 0C 00 04 80 00 1B 9C 7F DC F0");
}

TEST_F(LinkTest, DirectConnectionSendsVgTypesWithoutEnvelope) {
    port.CBdirectRS.checked = true;
    UseType(95);
    link.SendFrame(Bytes({1, 2}), 0);
    EXPECT_EQ(Hex(serial.Written()), "01 02");
}

TEST_F(LinkTest, LoneType199WithoutRs485TalksClassic) {
    run.DeviceType = 199;
    // Offered and not ticked: the classic loader's frames.
    state.Framing = FramingOf(199, LoaderKindCode(199, true, false), false);
    EXPECT_EQ(link.FramingType(), 0);
    EXPECT_EQ(link.RequestKind(), FrameKind::Raw);
    EXPECT_EQ(link.ReplyKind(), FrameKind::Raw);
    link.SendFrame(Bytes({0x12, 0x34}), 0);
    EXPECT_EQ(Hex(serial.Written()), "12 34");
    // Ticked, or not offered: the addressed frames of the bus.
    for (bool offered : {true, false}) {
        state.Framing = FramingOf(199, LoaderKindCode(199, offered, offered), false);
        EXPECT_EQ(link.FramingType(), 199);
        EXPECT_EQ(link.RequestKind(), FrameKind::Addressed);
        EXPECT_EQ(link.ReplyKind(), FrameKind::Addressed);
    }
}

TEST_F(LinkTest, FramedRequestForgetsEarlierReplies) {
    UseType(193);
    serial.Receive(AddressedReplyBytes());
    uint8_t b = 0;
    while (!link.ReceiveByte(b)) {
    }
    EXPECT_EQ(b, 'a');  // "b" is still waiting
    EXPECT_EQ(state.RawByteCount, 11);
    link.SendFrame("", 0);
    EXPECT_EQ(state.RawByteCount, 0);
    EXPECT_FALSE(link.ReceiveByte(b));
}

TEST_F(LinkTest, GapWriteSendsLastByteLaterAndDiscardsInputMeanwhile) {
    UseType(1);
    std::vector<uint32_t> writeTimes;
    const uint32_t t0 = clock.NowMs();
    host.onPump = [&] {
        if (clock.NowMs() == t0 + 50) serial.Receive("?");
    };
    link.SendFrame("phrase", 200);
    ASSERT_EQ(serial.writes.size(), 2u);
    EXPECT_EQ(std::string(serial.writes[0].begin(), serial.writes[0].end()), "phras");
    EXPECT_EQ(std::string(serial.writes[1].begin(), serial.writes[1].end()), "e");
    EXPECT_EQ(clock.NowMs() - t0, 200u);
    uint8_t b;
    EXPECT_FALSE(link.ReceiveByte(b));
}

TEST_F(LinkTest, StuffedFrameFollowsScrambledZeroWithU) {
    UseType(1);  // classic protocol
    state.ScramblerOn = true;
    // With this state the body byte 0xFE comes out of the scrambler as 0x00.
    state.ScramblerState = 0x01020304;
    link.SendCommand(Bytes({0xFE}), 0);
    EXPECT_EQ(Hex(serial.Written()), "00 00 00 01 00 55 D3 6E 00 69");
    EXPECT_EQ(state.ScramblerState, 0xB7E6F0EDu);
}

TEST_F(LinkTest, StuffedFrameInTheClear) {
    UseType(1);
    link.SendCommand("Y", 0);
    EXPECT_EQ(Hex(serial.Written()), "00 00 00 01 59 3A B0 00 69");
    serial.writes.clear();
    // An empty body's length byte 0x00 is stuffed too.
    link.SendCommand("", 0);
    EXPECT_EQ(Hex(serial.Written()), "00 00 00 00 55 6B A4 00 69");
}

TEST_F(LinkTest, LongClassicCommandGoesOutInPieces) {
    UseType(1);
    std::string body(250, 'a');
    link.SendCommand(body, 0);
    ASSERT_EQ(serial.writes.size(), 2u);
    EXPECT_EQ(serial.writes[0].size(), 249u);  // 3 zeros, length, 245 body bytes
    std::string all = serial.Written();
    EXPECT_EQ(all.size(), 3u + 1 + 250 + 2 + 2);
    EXPECT_EQ(all.substr(all.size() - 2), std::string("\0i", 2));
}

TEST_F(LinkTest, ClassicCommandToUnitOneIsWrappedInARoutedCommand) {
    UseType(1);
    link.SendCommand("Y", 1);
    // The inner frame 00 00 00 01 59 3A B0 00 69 becomes the body of a command
    // beginning 0xE1, itself stuffed.
    std::string all = serial.Written();
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(Hex(all.substr(0, 6)), "00 00 00 0A E1 00");
    EXPECT_EQ(static_cast<uint8_t>(all[6]), 0x55);
    // A body that already starts with 0xE1 is sent as it is.
    serial.writes.clear();
    link.SendCommand(Bytes({0xE1, 0x59}), 1);
    EXPECT_EQ(Hex(serial.Written().substr(0, 6)), "00 00 00 02 E1 59");
}

TEST_F(LinkTest, Crc32CommandsCarryTheirRoute) {
    UseType(166);
    link.SendCommand("Y", 1);
    EXPECT_EQ(Hex(serial.Written()), "00 04 FF E1 FF 59 00 00 00 00 B3 CA 30 51");
    EXPECT_EQ(state.LastRoute, 1);
    serial.writes.clear();
    link.SendCommand("Y", 2);
    EXPECT_EQ(Hex(serial.Written()), "00 04 FF E2 FF 59 00 00 00 00 62 33 88 62");
    EXPECT_EQ(state.LastRoute, 2);
    serial.writes.clear();
    // Images with their record at the start route every command by TargetUnit.
    state.BlockKind = 2;
    state.TargetUnit = 1;
    link.SendCommand("Y", 0);
    EXPECT_EQ(Hex(serial.Written()), "00 04 FF E1 FF 59 00 00 00 00 B3 CA 30 51");
}

TEST_F(LinkTest, Type310TakesItsBodyRaw) {
    UseType(310);
    run.LinkSource = 1;
    link.SendCommand("Y", 0);
    EXPECT_EQ(Hex(serial.Written()), "59");
}

TEST_F(LinkTest, MissingScramblerAddendStopsTheCommandAndNamesTheKey) {
    std::string error;
    ASSERT_TRUE(settings.LoadText("[peer]\n", "empty", error));
    UseType(1);
    state.ScramblerOn = true;
    link.SendCommand("Y", 0);
    EXPECT_TRUE(serial.Written().empty());
    EXPECT_TRUE(run.AbortFlag);
    auto screen = host.Screen();
    ASSERT_FALSE(screen.empty());
    EXPECT_NE(screen.back().find("scramble_addend"), std::string::npos);
}

}  // namespace
}  // namespace isp::test

namespace isp::test {
namespace {

TEST_F(LinkTest, ScrambleByteFollowsTheSharedStep) {
    UseType(1);
    EXPECT_EQ(link.ScrambleByte(0x10), 0x10);  // off
    state.ScramblerOn = true;
    state.ScramblerState = 0x01020304;
    EXPECT_EQ(link.ScrambleByte(0xFE), 0x00);
    EXPECT_NE(state.ScramblerState, 0x01020304u);
    std::string error;
    ASSERT_TRUE(settings.LoadText("", "empty", error));
    link.ScrambleByte(1);
    link.ScrambleByte(2);
    EXPECT_TRUE(run.AbortFlag);
    int lines = 0;
    for (auto& l : host.Screen())
        if (l.find("scramble_addend") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace isp::test
