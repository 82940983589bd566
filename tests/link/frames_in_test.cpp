/*
 * Builds device replies byte for byte and feeds them through a fake serial line to check which
 * payload bytes the link hands on. The builders compute lengths and checks the way a device would,
 * so a test can damage one byte and expect nothing to be delivered. UseType picks the framing and
 * must come before the first Feed. Feed then queues the bytes and calls ReceiveByte until the
 * receiver runs dry. What one reply leaves in state, such as LastReplyCommand or LastRoute,
 * carries over to the next Feed of the same test.
 */
#include "link/checks.h"
#include "link_fixture.h"

namespace isp::test {
namespace {

// Replies as the devices build them.
std::string AddressedReply(uint16_t addr, uint8_t command, const std::string& data) {
    // The length byte counts the 0xFF, the command and the data but not the sum: "ab" gives 4. It
    // is a single byte, so data can be at most 253 bytes long.
    std::string f = Bytes({0xFF, 0xFF, addr >> 8, addr & 0xFF, static_cast<int>(data.size() + 2), 0xFF, command}) + data;
    // The two leading 0xFF are outside the sum, which starts at the address.
    uint16_t s = Sum16(kSum16Start, std::string_view(f).substr(2));
    return f + Bytes({s >> 8, s & 0xFF});
}
std::string UnaddressedReply(uint8_t command, const std::string& data) {
    // The two 0xFF are added after summing, so the sum covers the same span as in an addressed
    // reply, with zeros in place of the address.
    std::string f = Bytes({0x00, 0x00, static_cast<int>(data.size() + 2), 0xFF, command}) + data;
    uint16_t s = Sum16(kSum16Start, f);
    return Bytes({0xFF, 0xFF}) + f + Bytes({s >> 8, s & 0xFF});
}
std::string SummedReply(uint8_t addr, uint8_t code, uint8_t command, const std::string& data) {
    // Here the length also counts the trailing sum byte: "data" gives 7, for code, command, four
    // data bytes and sum. Unlike the 16-bit sums, this one includes the leading 0xFF pair.
    std::string f = Bytes({0xFF, 0xFF, addr, static_cast<int>(data.size() + 3), code, command}) + data;
    return f + static_cast<char>(Sum8(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
}
std::string SReply(uint8_t addr, const std::string& r) {
    // The length runs from 'S' through the two CRC bytes, so an empty remainder gives 7. The 0xFF
    // in front is neither counted nor covered by the CRC, and the CRC goes out low byte first.
    std::string f = Bytes({'S', addr | 0x80, static_cast<int>(r.size() + 7), 0x00, 0x04}) + r;
    uint16_t c = Crc16Aug(f);
    return Bytes({0xFF}) + f + Bytes({c & 0xFF, c >> 8});
}
std::string Crc32Reply(const std::string& body) {
    // The length counts the body alone. The four zero bytes are part of what the CRC covers, and
    // the CRC follows them high byte first.
    std::string f = Bytes({0x00, static_cast<int>(body.size())}) + body + std::string(4, '\0');
    uint32_t c = Crc32Mpeg2(f);
    return f + Bytes({static_cast<int>(c >> 24), static_cast<int>((c >> 16) & 0xFF),
                      static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF)});
}
std::string HexTextReply(const std::string& payload, bool lowerCase = false) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    // Three length digits with the first fixed at 0, so a payload must stay below 256 bytes. They
    // are upper case even when lowerCase is set; that flag affects the payload and check digits.
    std::string text = "0" + std::string(1, "0123456789ABCDEF"[(payload.size() >> 4) & 15]) +
                       std::string(1, "0123456789ABCDEF"[payload.size() & 15]);
    for (unsigned char c : payload) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    // The check runs over the text digits, length included, and not over the payload bytes, the
    // 0x00 or the "fl".
    uint8_t check = AddRotate8(7, text);
    return std::string(1, '\0') + "fl" + text + digits[check >> 4] + digits[check & 15] + "X";
}

TEST_F(LinkTest, AddressedReplyDeliversItsDataAfterNoise) {
    UseType(193);
    // The noise holds a lone 0xFF followed by 0x00, so a single 0xFF must not be taken for the
    // start of a frame.
    EXPECT_EQ(Feed(Bytes({0x12, 0x34, 0xFF, 0x00}) + AddressedReply(0x0102, 'W', "abc")), "abc");
    // Three 0xFF in front: the first is dropped.
    EXPECT_EQ(Feed(Bytes({0xFF}) + AddressedReply(0x0102, 'W', "xy")), "xy");
}

TEST_F(LinkTest, AddressedReplyWithWrongSumIsDropped) {
    UseType(193);
    std::string f = AddressedReply(1, 'W', "abc");
    f.back() ^= 1;
    EXPECT_EQ(Feed(f), "");
    // A rejected frame must leave nothing in the receive buffer, or the good reply below would be
    // appended to its remains.
    EXPECT_EQ(state.Receive.length, 0);
    EXPECT_EQ(Feed(AddressedReply(1, 'W', "ok")), "ok");
}

TEST_F(LinkTest, Type189RepliesAreRaw) {
    UseType(189);
    // Requests of this type are framed with address and sum, but its replies pass through
    // unchecked, so the two directions have to be chosen separately.
    EXPECT_EQ(Feed("+?"), "+?");
}

TEST_F(LinkTest, SummedReplyAfterThreeFF) {
    UseType(159);
    EXPECT_EQ(Feed(Bytes({0xFF}) + SummedReply(7, 0x81, 'Y', "data")), "data");
    std::string bad = SummedReply(7, 0x81, 'Y', "data");
    // Index 7 is the first 'a' of "data", after six header bytes and the 'd'. The length stays
    // right, so it is the sum that rejects the frame.
    bad[7] ^= 0x40;
    EXPECT_EQ(Feed(bad), "");
}

TEST_F(LinkTest, UnaddressedCommandByteAloneIsAnAcknowledgement) {
    UseType(208);
    // A value no reply here carries, so that the check after the acknowledgement can tell "left
    // alone" from "overwritten".
    state.LastReplyCommand = 0x11;
    EXPECT_EQ(Feed(UnaddressedReply('Y', "")), "+");
    EXPECT_EQ(state.LastReplyCommand, 0x11);
    // With the frame's own pair this makes five 0xFF in a row; the extra ones in front must be
    // skipped.
    EXPECT_EQ(Feed(Bytes({0xFF, 0xFF, 0xFF}) + UnaddressedReply('W', "v1.2")), "v1.2");
    EXPECT_EQ(state.LastReplyCommand, 'W');
}

struct SCase {
    const char* name;
    std::string remainder;
    std::string delivered;
};
class SReplies : public LinkTest, public ::testing::WithParamInterface<SCase> {};
TEST_P(SReplies, DeliverByTheirContent) {
    UseType(190);
    // Both sides are turned into hex so that a failure shows control bytes legibly.
    EXPECT_EQ(Hex(Feed(SReply(5, GetParam().remainder))), Hex(GetParam().delivered));
}
// "@" becomes "+", and 'A' with exactly one code byte becomes "-"; a longer 'A' gives nothing. An
// 'E' text passes whole. Data must follow the exact five bytes 90 00 1B 9C 7F, and the next letter
// decides the rest: 'Y' is replaced by 'V', 'W' is removed and 0xFF appended, another letter is
// just removed.
INSTANTIATE_TEST_SUITE_P(
    Link, SReplies,
    ::testing::Values(SCase{"At", "@", "+"}, SCase{"AWithCode", "A\x07", "-"}, SCase{"ALonger", "A\x07\x08", ""},
                      SCase{"Error", "E12", "E12"},
                      SCase{"DataY", Bytes({0x90, 0x00, 0x1B, 0x9C, 0x7F, 'Y', 1, 2}), "V" + Bytes({1, 2})},
                      SCase{"DataW", Bytes({0x90, 0x00, 0x1B, 0x9C, 0x7F, 'W', 1, 2}), Bytes({1, 2, 0xFF})},
                      SCase{"DataOther", Bytes({0x90, 0x00, 0x1B, 0x9C, 0x7F, 'X', 3}), Bytes({3})},
                      SCase{"WrongHeader", Bytes({0x90, 0x00, 0x1B, 0x9C, 0x7E, 'Y', 1}), ""},
                      SCase{"Unknown", "Q", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, SReplyResynchronisesAfterNoise) {
    UseType(296);
    EXPECT_EQ(Feed("noise!!" + SReply(3, "@")), "+");
    std::string bad = SReply(3, "@");
    // This hits the high byte of the CRC, which is sent last.
    bad[bad.size() - 1] ^= 1;
    EXPECT_EQ(Feed(bad), "");
    // The byte after 'A' is not looked at for its value: '!' gives the same "-" as 0x07 does
    // above.
    EXPECT_EQ(Feed(SReply(3, "A!")), "-");
}

TEST_F(LinkTest, Crc32ReplyNeedsItsFFWhileExpected) {
    UseType(166);
    state.ExpectFFPrefix = true;
    // The CRC is right here; the frame is refused because its body does not begin with 0xFF.
    EXPECT_EQ(Feed(Crc32Reply("Wabc")), "");
    EXPECT_EQ(Feed(Crc32Reply(Bytes({0xFF}) + "Wabc")), "abc");
    EXPECT_EQ(state.LastReplyCommand, 'W');
    // After the 0xFF is removed a lone 'Y' remains, which is reported as an acknowledgement.
    EXPECT_EQ(Feed(Crc32Reply(Bytes({0xFF, 'Y'}))), "+");
    state.ExpectFFPrefix = false;
    EXPECT_EQ(Feed(Bytes({0x55, 0x66}) + Crc32Reply("Wabc")), "abc");
}

TEST_F(LinkTest, Crc32ReplyOfARoutedRequestNeedsItsUnitByte) {
    UseType(167);
    state.ExpectFFPrefix = true;
    state.LastRoute = 1;
    // Route 1 expects 0xE1 as the unit byte, so the answer of unit 2 is dropped although its CRC
    // holds.
    EXPECT_EQ(Feed(Crc32Reply(Bytes({0xFF, 0xE2, 0xFF}) + "Wab")), "");
    // The route is used up even by a refused reply, so it has to be set again before the next one.
    EXPECT_EQ(state.LastRoute, 0);
    state.LastRoute = 1;
    EXPECT_EQ(Feed(Crc32Reply(Bytes({0xFF, 0xE1, 0xFF}) + "Wab")), "ab");
    EXPECT_EQ(state.LastRoute, 0);
}

TEST_F(LinkTest, Crc32ReplyWholeForValtrixExpanders) {
    UseType(168);
    port.CBvaltrix2expanders = {true, true};
    EXPECT_EQ(Feed(Crc32Reply("Wab")), "Wab");
    EXPECT_EQ(state.LastReplyCommand, 'W');
    // With the option hidden, the command byte is stripped again, so being ticked is not enough by
    // itself.
    port.CBvaltrix2expanders.visible = false;
    EXPECT_EQ(Feed(Crc32Reply("Wab")), "ab");
}

TEST_F(LinkTest, HexTextReplyOnlyInUpperCaseDigits) {
    UseType(86);
    EXPECT_EQ(Hex(Feed(HexTextReply(Bytes({0xAB, 0x01, 0xFE})))), "AB 01 FE");
    EXPECT_EQ(Feed(HexTextReply(Bytes({0xAB, 0x01, 0xFE}), true)), "");
    std::string bad = HexTextReply("ok");
    // The last check digit is swapped for another valid digit, so the frame fails on its check
    // value and not on an illegal character.
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    EXPECT_EQ(Feed(bad), "");
    // Anything before the 0x00 of a frame is forgotten.
    EXPECT_EQ(Feed("junk" + HexTextReply("ok")), "ok");
}

TEST_F(LinkTest, OversizedLengthFieldDoesNotBlockTheReceiver) {
    UseType(193);
    // A corrupted length byte of 250 asks for 257 bytes, more than a frame can hold.
    std::string garbage = Bytes({0xFF, 0xFF, 0x00, 0x01, 250, 0xFF}) + std::string(260, 'z');
    // The 266 bytes supplied exceed the 257 asked for, so a receiver that waited for the full
    // count would not be saved by too short an input.
    EXPECT_EQ(Feed(garbage), "");
    EXPECT_EQ(Feed(AddressedReply(1, 'W', "fine")), "fine");
}

TEST_F(LinkTest, RawByteCountSaturates) {
    UseType(208);
    Feed(std::string(300, 'q'));
    // A plain 8-bit counter would have wrapped to 44 after 300 bytes.
    EXPECT_EQ(state.RawByteCount, 255);
}

TEST_F(LinkTest, ReplyRingKeepsTheNewestBytesWhenOverrun) {
    UseType(1);
    serial.Receive(std::string(1100, 'a') + "end");
    uint8_t b;
    // Read the line without taking the bytes out of the ring.
    for (int i = 0; i < 1103; ++i) {
        uint8_t raw;
        ASSERT_TRUE(rs.RSread(raw));
        // Pushing by hand bypasses ReceiveByte, which would take bytes out as they come and so
        // keep the ring from filling.
        state.Ring.Push(raw);
    }
    std::string out;
    while (link.ReceiveByte(b)) out.push_back(static_cast<char>(b));
    // Of 1103 bytes the oldest 80 are lost, which leaves 1020 times 'a' and then "end".
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(out.size() - 3), "end");
}

}  // namespace
}  // namespace isp::test
