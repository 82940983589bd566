/*
 * Checks the simulated device's framing both ways: line bytes decoded into requests by
 * RequestReader, and answers turned into line bytes by the reply builders. The reader tests push
 * bytes through Feed and compare the requests that come out; the bytes come from the table
 * kRequests, from the test itself or from Stuffed, which builds a frame around a body. For
 * scrambled frames the sender and the reader each hold a running state, and they understand each
 * other as long as both step over the same bytes. A last table ties device type numbers to their
 * framing.
 */
#include <gtest/gtest.h>

#include "link/checks.h"
#include "sim/device_frames.h"
#include "support/test_settings.h"

namespace isp::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Pushes in the whole input before taking anything out, so the reader has to queue requests that
// complete along the way. The reader keeps its state between calls, which lets a test continue one
// scrambler over several frames.
std::vector<Request> Feed(RequestReader& r, const Bytes& in) {
    for (uint8_t b : in) r.Feed(b);
    std::vector<Request> out;
    Request q;
    while (r.Take(q)) out.push_back(q);
    return out;
}

// A classic stuffed frame as the program's sender builds it, optionally through
// the scrambler (state advanced in place).
Bytes Stuffed(const Bytes& body, uint32_t* state = nullptr, uint32_t addend = 0) {
    // The three leading zeros bypass put and so get no 'U' behind them. That is what sets them
    // apart from a zero inside the frame.
    Bytes out = {0, 0, 0};
    // A zero in the count, body or check goes out as 00 'U', so 00 'i' can stand for the end of
    // the frame alone. The body 00 10 becomes 00 'U' 10, as in the "stuffed zero" case.
    auto put = [&](uint8_t b) {
        out.push_back(b);
        if (b == 0) out.push_back('U');
    };
    auto scramble = [&](uint8_t b) {
        if (!state) return b;
        // Writing the new state back through the pointer lets the caller's next frame carry on
        // where this one stopped.
        ScrambleStep s = Scramble(*state, addend, b);
        *state = s.state;
        return s.byte;
    };
    RollingCheck check;
    // The count is part of the check but is sent unscrambled. It is a single byte, so a body may
    // have at most 255 bytes; 256 would be announced as 0.
    check.Add(static_cast<uint8_t>(body.size()));
    put(static_cast<uint8_t>(body.size()));
    for (uint8_t b : body) {
        // The check runs over the clear byte, while stuffing applies to the scrambled one, because
        // scrambling can create or remove a zero.
        check.Add(b);
        put(scramble(b));
    }
    // The check bytes are scrambled after the body and in this order, so a frame moves the state
    // on by the body length plus two steps.
    put(scramble(check.c1));
    put(scramble(check.c2));
    out.push_back(0);
    out.push_back('i');
    return out;
}

// One frame as it stands on the line and what the reader should report for it. Address and route
// are 0 in cases that expect none.
struct RequestCase {
    const char* name;
    RequestFraming framing;
    Bytes line;
    Bytes body;
    uint16_t address;
    uint8_t route;
};

// Requests byte for byte as the program's frame layer writes them.
const RequestCase kRequests[] = {
    {"hex text", RequestFraming::HexText,
     {0x00, 'F', 'L', 'W', '0', '0', '2', '0', '1', 'A', '2', 'D', '3', 'X'}, {0x01, 0xA2}, 0, 0},
    {"addressed", RequestFraming::Addressed, {0xFF, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0x10, 0x20, 0xDE, 0xEC},
     {0x10, 0x20}, 0x0102, 0},
    {"summed", RequestFraming::Summed, {0xFF, 0xFF, 0x05, 0x04, 0x81, 0x31, 0x32, 0xEB}, {0x31, 0x32}, 5, 0},
    {"S frame", RequestFraming::SFrame,
     {0xFF, 'S', 0x03, 0x0D, 0x00, 0x04, 0x80, 0x00, 0x1B, 0x9C, 0x7F, 0x42, 0x05, 0xC3}, {0x42}, 3, 0},
    {"CRC-32 routed", RequestFraming::Crc32,
     {0x00, 0x04, 0xFF, 0xE1, 0xFF, 0x57, 0x00, 0x00, 0x00, 0x00, 0x40, 0xCD, 0x7B, 0xCE}, {0x57}, 0, 1},
    {"unaddressed", RequestFraming::Unaddressed, {0xFF, 0xFF, 0x00, 0x00, 0x03, 0xFF, 0x57, 0x01, 0xDF, 0x4A},
     {0x57, 0x01}, 0, 0},
    {"stuffed", RequestFraming::Stuffed, {0x00, 0x00, 0x00, 0x01, 0x59, 0x3A, 0xB0, 0x00, 'i'}, {0x59}, 0, 0},
    {"stuffed zero", RequestFraming::Stuffed, {0x00, 0x00, 0x00, 0x02, 0x00, 'U', 0x10, 0xE0, 0x84, 0x00, 'i'},
     {0x00, 0x10}, 0, 0},
    {"VG envelope", RequestFraming::VgStuffed,
     {'V', 'G', 0x00, 0x0C, 0x01, 0x00, 0x00, 0x00, 0x01, 0x59, 0x3A, 0xB0, 0x00, 'i', 0xE6, 0xAD}, {0x59}, 0, 0},
};

TEST(RequestReader, DecodesEachFrameKindEvenAfterNoise) {
    for (const RequestCase& c : kRequests) {
        for (bool noise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (noise ? " after noise" : ""));
            RequestReader r(c.framing);
            // Stray bytes that look like the start of several frame kinds.
            Bytes in = noise ? Bytes{0x13, 0x37, 'S', 'V', 0xFF} : Bytes{};
            in.insert(in.end(), c.line.begin(), c.line.end());
            auto got = Feed(r, in);
            // Exactly one request means the noise neither made a request nor swallowed the frame.
            // Its closing FF puts FF FF FF 01 02 before an addressed reader; taking the first two
            // as the marker would give address FF01 instead of 0102.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].body, c.body);
            EXPECT_EQ(got[0].address, c.address);
            EXPECT_EQ(got[0].route, c.route);
            EXPECT_EQ(got[0].framing, c.framing);
        }
    }
}

TEST(RequestReader, DropsFramesWithABadCheckAndReadsTheNextOne) {
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        RequestReader r(c.framing);
        Bytes bad = c.line;
        // Damage the last check byte (for stuffed frames: the one before 00 "i").
        size_t at = bad.size() - 1;
        // The last byte here is the closing 'X', so the damage goes to the digit before it.
        // Flipping bit 0 turns '3' into '2', still a hex digit, so the frame fails on its check
        // and not on its format.
        if (c.framing == RequestFraming::HexText) at = bad.size() - 2;
        if (c.framing == RequestFraming::Stuffed) at = bad.size() - 3;
        if (c.framing == RequestFraming::VgStuffed) at = bad.size() - 5;  // inner check, K recomputed below
        bad[at] ^= (c.framing == RequestFraming::HexText) ? 0x01 : 0x40;
        if (c.framing == RequestFraming::VgStuffed) {
            // The outer check covers what follows the four header bytes, up to the check itself:
            // 10 of the 16 bytes in the table's case. With it made valid again, the rejection has
            // to come from the inner frame.
            uint16_t k = static_cast<uint16_t>(~Sum16(0, bad.data() + 4, bad.size() - 6));
            bad[bad.size() - 2] = static_cast<uint8_t>(k >> 8);
            bad[bad.size() - 1] = static_cast<uint8_t>(k);
        }
        Bytes in = bad;
        // The good frame follows with no gap, so the reader must be ready again right after the
        // rejection. One rejection in total also means that the leftovers of the bad frame are not
        // counted a second time.
        in.insert(in.end(), c.line.begin(), c.line.end());
        auto got = Feed(r, in);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body, c.body);
        EXPECT_EQ(r.Rejected(), 1u);
    }
}

TEST(RequestReader, HexTextInLowerCaseIsNotARequest) {
    RequestReader r(RequestFraming::HexText);
    // Differs from the accepted table entry in one place, 'a' for 'A'.
    Bytes lower = {0x00, 'F', 'L', 'W', '0', '0', '2', '0', '1', 'a', '2', 'D', '3', 'X'};
    EXPECT_TRUE(Feed(r, lower).empty());
}

TEST(RequestReader, SFrameWithPendingBodyHasNoFixedHeader) {
    // The fixed header replaced by other bytes: the device sees them as the body.
    Bytes f = {'S', 0x03, 0x0A, 0x00, 0x04, 0x11, 0x22, 0x33};
    // The CRC is taken before the FF goes in front, so it does not cover that byte, and it is sent
    // low byte first. The length 0A counts the same stretch plus the CRC: 8 + 2 = 10.
    uint16_t crc = Crc16Aug(f.data(), f.size());
    f.insert(f.begin(), 0xFF);
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    RequestReader r(RequestFraming::SFrame);
    auto got = Feed(r, f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].sHeaderless);
    EXPECT_EQ(got[0].body, (Bytes{0x11, 0x22, 0x33}));
}

TEST(RequestReader, StuffedFramesOfEveryLengthIncludingEmptyOnes) {
    RequestReader r(RequestFraming::Stuffed);
    // 255 is the largest count one byte can hold. With 0 the count itself is a zero and gets
    // stuffed, so the frame starts 00 00 00 00 'U'.
    for (size_t n : {0u, 1u, 85u, 254u, 255u}) {
        Bytes body(n);
        // Every third byte is zero, starting with the first, so 255 bytes hold 85 zeros that each
        // need a 'U'.
        for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i);
        auto got = Feed(r, Stuffed(body));
        ASSERT_EQ(got.size(), 1u) << n;
        EXPECT_EQ(got[0].body, body);
    }
}

TEST(RequestReader, ScrambledFramesFollowTheStateUntilTheResetBytes) {
    const uint32_t addend = test::TestScrambleAddend();
    RequestReader r(RequestFraming::Stuffed, addend);
    uint32_t sender = 0x2468ACE1;
    r.StartScrambler(sender);
    for (int i = 0; i < 20; ++i) {
        Bytes body = {0x57, static_cast<uint8_t>(i), 0x00, 0xFF};
        auto got = Feed(r, Stuffed(body, &sender, addend));
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].body, body);
        EXPECT_TRUE(got[0].scrambled);
    }
    // Each frame scrambles four body and two check bytes, so after 20 frames both sides have taken
    // 120 steps and must hold the same state.
    EXPECT_EQ(r.ScramblerState(), sender);
    // The scrambler reset of the program's scrambler start: the loader reads in the clear again.
    Feed(r, Bytes(std::begin(RequestReader::kScramblerReset), std::end(RequestReader::kScramblerReset)));
    EXPECT_FALSE(r.ScramblerOn());
    // Built without a state, hence in the clear; the same reader must now take it as it is.
    auto got = Feed(r, Stuffed({0xC4, 1, 2, 3, 4}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].scrambled);
}

TEST(RequestReader, ALostByteDesynchronisesTheScramblerLikeOnTheDevice) {
    const uint32_t addend = test::TestScrambleAddend();
    RequestReader r(RequestFraming::Stuffed, addend);
    uint32_t sender = 0x0BADF00D;
    r.StartScrambler(sender);
    Bytes f = Stuffed({0x10, 0x20, 0x30}, &sender, addend);
    f.erase(f.begin() + 5);  // one body byte lost on the line
    // Built from the state after the complete first frame. This frame is intact, yet the reader,
    // having missed a byte, is no longer in step and cannot read it.
    Bytes next = Stuffed({0x40}, &sender, addend);
    f.insert(f.end(), next.begin(), next.end());
    EXPECT_TRUE(Feed(r, f).empty());
    EXPECT_GE(r.Rejected(), 1u);
}

struct ReplyCase {
    const char* name;
    Bytes built;
    Bytes expected;
};

TEST(ReplyBuilders, AnswersAreByteExact) {
    const ReplyCase cases[] = {
        {"hex text +", HexTextReply({'+'}), {0x00, 'f', 'l', '0', '0', '1', '2', 'B', 'B', 'C', 'X'}},
        {"addressed", AddressedReply(0x0102, 0x10, {'+'}), {0xFF, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0x10, 0x2B, 0xDF, 0x02}},
        {"summed", SummedReply(5, 0x81, 0x31, {'+'}), {0xFF, 0xFF, 0x05, 0x04, 0x81, 0x31, 0x2B, 0xE4}},
        {"S @", SFrameReply(3, {'@'}), {'S', 0x83, 0x08, 0x00, 0x04, '@', 0x8B, 0x42}},
        {"CRC-32 routed", Crc32Reply(1, true, {0x57}),
         {0x00, 0x04, 0xFF, 0xE1, 0xFF, 0x57, 0x00, 0x00, 0x00, 0x00, 0x40, 0xCD, 0x7B, 0xCE}},
        {"unaddressed", UnaddressedReply(0x57, {}), {0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x57, 0x6F, 0x9C}},
    };
    // The routed CRC-32 answer is the same byte sequence as the routed request in kRequests, so
    // both directions share that layout.
    for (const ReplyCase& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(FramingOfType, FollowsTheProgramsFrameTables) {
    struct Case {
        uint16_t type;
        RequestFraming request;
        bool raw;
        bool scrambler;
    };
    const Case cases[] = {
        {189, RequestFraming::Addressed, true, false},
        {199, RequestFraming::Addressed, false, false}, {159, RequestFraming::Summed, false, false},
        {225, RequestFraming::SFrame, false, false},    {167, RequestFraming::Crc32, false, false},
        {313, RequestFraming::Unaddressed, false, false}, {310, RequestFraming::Plain, true, false},
        {94, RequestFraming::VgStuffed, true, true},    {2, RequestFraming::Stuffed, true, true},
        {28, RequestFraming::Stuffed, true, false},
    };
    // Type 24 is checked apart from the table because it also needs stuffedInside, for which Case
    // has no field.
    Framing hexText = FramingOfType(24);
    EXPECT_EQ(hexText.request, RequestFraming::HexText);
    EXPECT_FALSE(hexText.rawReplies);
    EXPECT_TRUE(hexText.stuffedInside);  // a classic loader behind a text envelope
    for (const Case& c : cases) {
        Framing f = FramingOfType(c.type);
        EXPECT_EQ(f.request, c.request) << c.type;
        EXPECT_EQ(f.rawReplies, c.raw) << c.type;
        EXPECT_EQ(f.scrambler, c.scrambler) << c.type;
    }
    // With the second argument set, type 94 loses its VG envelope and uses the plain stuffed
    // framing.
    EXPECT_EQ(FramingOfType(94, true).request, RequestFraming::Stuffed);
}

}  // namespace
}  // namespace isp::sim
