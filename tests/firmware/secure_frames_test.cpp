// Enciphered frames: the AES-128 block function, the residual CBC mode, the
// frame layout, and the receiver's search for a valid device frame on the link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "firmware/secure_frames.h"
#include "link/checks.h"
#include "link/link_fixture.h"

namespace isp::test {
namespace {

using ByteVec = std::vector<uint8_t>;

// Reads two hex digits per byte. An odd last digit is dropped by the i + 1 bound, and std::stoi
// throws when a pair does not begin with a hex digit.
ByteVec FromHex(const std::string& hex) {
    ByteVec out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies every decoded byte into a fixed-size key without a bounds check, so the text must not
// hold more bytes than a TransferKey. A shorter text leaves the rest at zero, because k is
// value-initialised.
TransferKey KeyOf(const std::string& hex) {
    TransferKey k{};
    ByteVec b = FromHex(hex);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// An invented key for these tests only.
const TransferKey kKey = KeyOf("A1B2C3D4E5F60718293A4B5C6D7E8F90");

// Random bytes 1, 2, 3 ... so that a frame's body is known in advance.
RandomByteSource Counting() {
    // The counter sits behind a shared_ptr so that copies of the returned function go on counting
    // together; a counter captured by value would start again in each copy. Each call of
    // Counting() begins a fresh sequence at 1, and after 255 the byte wraps to 0.
    auto n = std::make_shared<uint8_t>(0);
    return [n] { return ++*n; };
}

// A published known answer pins the cipher itself. The round-trip tests below would also pass with
// a wrong cipher, as long as it undid its own work.
TEST(Aes128, PassesTheAppendixC1Vector) {
    const ExpandedKey k = ExpandKey(KeyOf("000102030405060708090a0b0c0d0e0f"));
    const ByteVec plain = FromHex("00112233445566778899aabbccddeeff");
    ByteVec out(16), back(16);
    EncipherBlock(k, plain.data(), out.data());
    EXPECT_EQ(out, FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    DecipherBlock(k, out.data(), back.data());
    EXPECT_EQ(back, plain);
}

TEST(ResidualCbc, EveryLengthFromZeroToFortyRoundTrips) {
    // The range takes in an empty buffer, tails without a full block, exact multiples of 16, and
    // one or two full blocks followed by a tail.
    for (size_t n = 0; n <= 40; ++n) {
        ByteVec plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 5);
        ByteVec buf = plain;
        EncipherBuffer(kKey, buf.data(), n);
        // An empty buffer equals itself after enciphering, so the inequality can only be asked of
        // n > 0.
        if (n > 0) {
            EXPECT_NE(buf, plain) << n;
        }
        DecipherBuffer(kKey, buf.data(), n);
        EXPECT_EQ(buf, plain) << n;
    }
}

TEST(ResidualCbc, FullBlocksChainAndTheTailIsMaskedWithTheForwardCipher) {
    // 28 bytes: one full block and a 12-byte tail, worked out block by block.
    const ExpandedKey k = ExpandKey(kKey);
    ByteVec plain(28);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xC0 + i);
    ByteVec zero(16, 0), x(16), t(16), e(16), mask(16);
    // Chaining starts from the enciphered all-zero block rather than from zeros, so x is XORed
    // into the first plain block before that block is enciphered.
    EncipherBlock(k, zero.data(), x.data());  // the chaining start
    for (int j = 0; j < 16; ++j) t[j] = plain[j] ^ x[j];
    EncipherBlock(k, t.data(), e.data());
    // The mask for the tail is the last cipher block enciphered once more. Only its first 12 bytes
    // are used, which keeps the output at 28 bytes with no padding.
    EncipherBlock(k, e.data(), mask.data());
    ByteVec expected(e);
    for (int j = 0; j < 12; ++j) expected.push_back(plain[16 + j] ^ mask[j]);

    ByteVec buf = plain;
    EncipherBuffer(kKey, buf.data(), buf.size());
    EXPECT_EQ(buf, expected);
}

// ------------------------------------------------------------ frame layout

struct LayoutCase {
    // The body is 4 random bytes, the payload, filler up to 12 bytes, and a 4-byte CRC, so it is
    // at least 16 bytes long. Five payload bytes give 4 + 5 = 9, three filler bytes make 12, and
    // the CRC makes 16; twenty give 4 + 20 + 4 = 28.
    const char* name;
    size_t payloadLength;
    size_t bodyLength;
};
const LayoutCase kLayouts[] = {
    {"empty payload: four random, eight filler, CRC", 0, 16},
    {"five bytes: one full block", 5, 16},
    {"eight bytes: no filler", 8, 16},
    {"twenty bytes: a block and a 12-byte tail", 20, 28},
};

class FrameLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayout, ProgramFrameHoldsRandomBytesPayloadFillerAndCrc) {
    const LayoutCase& c = GetParam();
    std::string payload;
    for (size_t i = 0; i < c.payloadLength; ++i) payload.push_back(static_cast<char>(0x50 + i));
    const SecureFrame f = BuildSecureFrame(kKey, payload, FrameSender::Program, Counting());
    // The 6 bytes in front of the body are four 0xFF, the sender byte and the payload length. They
    // go out in the clear, and the length counts the payload alone, not the body.
    ASSERT_EQ(f.length, 6 + c.bodyLength);
    EXPECT_EQ(ByteVec(f.bytes.begin(), f.bytes.begin() + 6), ByteVec({0xFF, 0xFF, 0xFF, 0xFF, 0x80,
                                                                  static_cast<uint8_t>(c.payloadLength)}));
    ByteVec body(f.bytes.begin() + 6, f.bytes.begin() + static_cast<long>(f.length));
    DecipherBuffer(kKey, body.data(), body.size());
    // Each random byte was put in front of the ones drawn before it.
    ByteVec expected{4, 3, 2, 1};
    expected.insert(expected.end(), payload.begin(), payload.end());
    // Filler is drawn after the four leading random bytes, so it carries on from 5 and is appended
    // in the order drawn. A payload of 5 gets 5, 6, 7; an empty one gets 5 to 12; from 8 bytes on
    // the loop adds nothing.
    for (uint8_t r = 5; expected.size() < 12; ++r) expected.push_back(r);
    const uint8_t lengthBytes[2] = {0x80, static_cast<uint8_t>(c.payloadLength)};
    // The inner call runs the CRC over the two length bytes, and its result seeds the CRC over the
    // body. A changed length is thus detected although the length lies outside the enciphered
    // part.
    const uint32_t crc = Crc32Mpeg2(expected.data(), expected.size(), Crc32Mpeg2(lengthBytes, 2));
    for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(crc >> s));
    EXPECT_EQ(body, expected);
}

// The generated test names come from the payload length, so each entry of kLayouts needs a
// different one.
INSTANTIATE_TEST_SUITE_P(SecureFrames, FrameLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return "Payload" + std::to_string(info.param.payloadLength); });

// Each call gets its own Counting(). A single source shared by both would go on counting, and the
// frames would differ.
TEST(SecureFrames, SamePayloadAndRandomBytesGiveTheSameFrame) {
    const SecureFrame a = BuildSecureFrame(kKey, "hello", FrameSender::Program, Counting());
    const SecureFrame b = BuildSecureFrame(kKey, "hello", FrameSender::Program, Counting());
    EXPECT_EQ(a.View(), b.View());
}

TEST(SecureFrames, LengthHighByteMarksTheSender) {
    std::string payload(250, 'p');
    EXPECT_EQ(BuildSecureFrame(kKey, payload, FrameSender::Program, Counting()).bytes[4], 0x80);
    // A payload of 247 gives a body of 4 + 247 + 4 = 255 bytes. One byte more is refused, which
    // the builder reports by a frame of length 0.
    EXPECT_EQ(BuildSecureFrame(kKey, std::string(247, 'd'), FrameSender::Device, Counting()).bytes[4], 0x00);
    // A device frame never says more than 247 bytes.
    EXPECT_EQ(BuildSecureFrame(kKey, std::string(248, 'd'), FrameSender::Device, Counting()).length, 0u);
}

// ------------------------------------------------------------ the receiver

std::string DeviceFrame(const std::string& payload, const TransferKey& key = kKey) {
    // The view is copied into a string because the frame it points into is a temporary that ends
    // with this statement.
    return std::string(BuildSecureFrame(key, payload, FrameSender::Device, Counting()).View());
}

class SecureReceiveTest : public LinkTest {
protected:
    SecureReceiveTest() { run.DeviceType = 146; }  // a loader that answers in raw bytes

    // Puts `bytes` on the line and receives.
    std::string Receive(const std::string& bytes) {
        serial.Receive(bytes);
        // The start is taken once the bytes are queued, so Elapsed() covers the reception alone.
        start = clock.NowMs();
        return SecureReceive(link, run, kKey);
    }
    uint32_t Elapsed() { return clock.NowMs() - start; }

    uint32_t start = 0;
};

TEST_F(SecureReceiveTest, FindsAGoodFrameAfterGarbage) {
    // The garbage holds 0xFF runs of two and one, both too short for a preamble, so the search has
    // to give them up and go on to the real frame.
    const std::string garbage = Bytes({0x01, 0xFF, 0xFF, 0x00, 0x7E, 0xFF, 0x20, 0x41});
    EXPECT_EQ(Receive(garbage + DeviceFrame("answer")), "answer");
    EXPECT_LT(Elapsed(), 100u);
}

TEST_F(SecureReceiveTest, ThreePreambleBytesAreEnoughAndMoreAreSkipped) {
    const std::string frame = DeviceFrame("abc");
    // Dropping the first byte leaves three 0xFF. The next line puts nine more before a whole
    // frame, so the receiver must pass over 13 of them before it reads the length.
    EXPECT_EQ(Receive(frame.substr(1)), "abc");
    EXPECT_EQ(Receive(std::string(9, '\xFF') + frame), "abc");
}

// Takes the frame by value, so kGood stays intact for the other cases. The index must lie inside
// the frame.
std::string Damaged(std::string frame, size_t at, uint8_t value) {
    frame[at] = static_cast<char>(value);
    return frame;
}

struct RejectCase {
    const char* name;
    std::string bytes;
};

class SecureReceiveRejects : public SecureReceiveTest, public ::testing::WithParamInterface<RejectCase> {};

// A rejected frame ends like silence: the receiver goes on searching until the wait runs out after
// about 1.2 seconds, returns an empty string and leaves the abort flag alone, so the caller can
// still retry.
TEST_P(SecureReceiveRejects, NothingIsReturnedAndTheWaitEndsWithoutAbort) {
    EXPECT_EQ(Receive(GetParam().bytes), "");
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_LT(run.TimeoutMs, 200u);
    EXPECT_GE(Elapsed(), 1200u);
    EXPECT_LE(Elapsed(), 1300u);
}

// Built during static initialisation from kKey and in turn used by kRejects. Objects in one source
// file are initialised in order of definition, so these three must keep their order.
const std::string kGood = DeviceFrame("12345");  // 22 bytes
// The XORs make sure that the byte really changes, whatever its value. Length 6 needs the same
// 16-byte body as length 5 (4 + 6 + 2 filler + 4), so only the CRC exposes it. The 250 extra bytes
// after length 248 supply more than the 256 a body of that length would need, so that case does
// not fail merely for want of data.
const RejectCase kRejects[] = {
    {"WrongCrc", Damaged(kGood, 21, static_cast<uint8_t>(kGood[21] ^ 0x01))},
    {"BodyByteChanged", Damaged(kGood, 8, static_cast<uint8_t>(kGood[8] ^ 0x80))},
    {"WrongLength", Damaged(kGood, 5, 6)},
    {"LengthAbove247", Damaged(kGood, 5, 248) + std::string(250, '\x11')},
    {"CutShort", kGood.substr(0, kGood.size() - 1)},
    {"OtherKey", DeviceFrame("12345", KeyOf("00000000000000000000000000000001"))},
    {"ProgramFrame", std::string(BuildSecureFrame(kKey, "12345", FrameSender::Program, Counting()).View())},
};
INSTANTIATE_TEST_SUITE_P(SecureFrames, SecureReceiveRejects, ::testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureReceiveTest, AFrameAfterARejectedOneIsStillFound) {
    const std::string bad = Damaged(kGood, 21, static_cast<uint8_t>(kGood[21] ^ 0xFF));
    EXPECT_EQ(Receive(bad + DeviceFrame("second")), "second");
    // A length of 248 is dropped at once; the search restarts with the next byte.
    EXPECT_EQ(Receive(Damaged(kGood, 5, 248).substr(0, 6) + DeviceFrame("third")), "third");
}

TEST_F(SecureReceiveTest, StopEndsTheWaitAtOnce) {
    // The stop comes before the call, so the receiver must notice it without letting the clock
    // advance.
    run.Stop();
    EXPECT_EQ(Receive(""), "");
    EXPECT_EQ(Elapsed(), 0u);
}

TEST_F(SecureReceiveTest, SendWritesOneFrameAndRefusesWhatDoesNotFitOneBody) {
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const std::string request("\xFF\0\0\0\0", 5);
    ASSERT_TRUE(SecureSend(link, kKey, request, Counting()));
    ASSERT_EQ(serial.writes.size(), 1u);
    const std::string frame(BuildSecureFrame(kKey, request, FrameSender::Program, Counting()).View());
    EXPECT_EQ(serial.writes[0], ByteVec(frame.begin(), frame.end()));
    serial.writes.clear();
    // The longest payload makes a frame of 255 bytes, the most one body holds.
    EXPECT_TRUE(SecureSend(link, kKey, std::string(kMaxSecureSendPayload, 'x'), Counting()));
    ASSERT_EQ(serial.writes.size(), 1u);
    EXPECT_EQ(serial.writes[0].size(), 255u);
    // The refusal comes before anything is written, so the count of writes stays at one.
    EXPECT_FALSE(SecureSend(link, kKey, std::string(kMaxSecureSendPayload + 1, 'x'), Counting()));
    EXPECT_EQ(serial.writes.size(), 1u);
}

TEST_F(SecureReceiveTest, AMissingKeyStopsTheRunWithALineNamingTheSetting) {
    Settings none;
    EXPECT_FALSE(LoadTransferKey(none, host, run));
    EXPECT_TRUE(run.AbortFlag);
    ASSERT_FALSE(host.Screen().empty());
    // rfind with position 0 matches only at the start of the line, so further text may follow the
    // setting's name.
    EXPECT_EQ(host.Screen().back().rfind("Setting [peer] transfer_key missing", 0), 0u) << host.Screen().back();
    EXPECT_EQ(host.Panel().StatusText(), "ERROR");
}

}  // namespace
}  // namespace isp::test
