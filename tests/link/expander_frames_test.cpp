// What expanders and a file-fetching panel send, decoded and checked before use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/expander_frames.h"

namespace isp {
namespace {

// Builds the 11-byte reply: "V1.02", the type with its high byte first, x, y and their
// complements. A notY of 0 asks for the right complement, so a wrong byte of 0 cannot be
// requested.
std::string Ident(uint8_t x, uint8_t y, uint16_t type = 159, char dot = '.', uint8_t notY = 0) {
    std::string r = {'V', '1', dot, '0', '2', static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                     static_cast<char>(x), static_cast<char>(y), static_cast<char>(~x),
                     static_cast<char>(notY ? notY : static_cast<uint8_t>(~y))};
    return r;
}

TEST(ExpanderFrames, IdentificationRepliesAreCheckedAndCompareWithoutTheirChangingBytes) {
    auto a = DecodeExpanderIdent(Ident(0x12, 0x34));
    auto b = DecodeExpanderIdent(Ident(0xAB, 0x00, 159));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, 159);
    EXPECT_EQ(a->loaderVersion, "1.02");
    // x and y differ between the two replies, yet the normalised forms match because these bytes
    // become 00 00 and their complements FF FF. The type stays in, so a reply of another type
    // still compares as different.
    EXPECT_EQ(a->normalised, b->normalised);
    EXPECT_EQ(a->normalised.substr(7), std::string("\x00\x00\xFF\xFF", 4));
    EXPECT_NE(a->normalised, DecodeExpanderIdent(Ident(1, 2, 190))->normalised);

    // Each entry breaks one rule of an otherwise good reply, except the empty one. For y = 2 the
    // right complement is 0xFD, so 0x01 must be refused.
    const std::string bad[] = {
        Ident(1, 2, 159, ','),           // no '.' in the version
        Ident(1, 2, 159, '.', 0x01),     // byte 11 not the complement of byte 9
        "W" + Ident(1, 2).substr(1),     // not a 'V' reply
        Ident(1, 2).substr(0, 10),       // short
        Ident(1, 2) + "x",               // long
        "",
    };
    for (const std::string& r : bad) EXPECT_FALSE(DecodeExpanderIdent(r)) << r.size();
}

TEST(ExpanderFrames, BlocksNeededStayInsideTheImage) {
    // A reply holds a two-byte block number, high byte first, and a one-byte count. The run must
    // end within total: 31 + 1 = 32 fits, 31 + 2 = 33 does not. With a count of 0 the block number
    // is not checked, which is why 0xFFFF passes.
    struct Case {
        std::string reply;
        uint32_t total;
        bool accepted;
        uint32_t first, count;
    };
    const Case cases[] = {
        {std::string("\x00\x00\x00", 3), 32, true, 0, 0},        // needs nothing more
        {std::string("\xFF\xFF\x00", 3), 32, true, 0xFFFF, 0},   // nothing more, whatever the block
        {std::string("\x00\x04\x10", 3), 32, true, 4, 16},
        {std::string("\x00\x1F\x01", 3), 32, true, 31, 1},       // the last block
        {std::string("\x00\x20\x01", 3), 32, false, 0, 0},       // one past the end
        {std::string("\x00\x1F\x02", 3), 32, false, 0, 0},       // a run reaching past the end
        {std::string("\xFF\xF0\x01", 3), 32, false, 0, 0},
        {std::string("\x00\x00", 2), 32, false, 0, 0},
        {std::string("\x00\x00\x01", 3), 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        auto b = DecodeBlocksNeeded(c.reply, c.total);
        ASSERT_EQ(b.has_value(), c.accepted);
        // A refused reply has no value to look into.
        if (!b || !c.accepted) continue;
        EXPECT_EQ(b->count, c.count);
        // With nothing needed, the first block has no meaning, so it is left uncompared.
        if (c.count != 0) {
            EXPECT_EQ(b->first, c.first);
        }
    }
}

// Lays out 0xFD, the offset and the length with their high bytes first, and a 32-byte name field:
// 1 + 4 + 4 + 32 = 41. The resize pads a short name with zeros and cuts a longer one.
std::vector<uint8_t> Request(uint32_t offset, uint32_t length, const std::string& name) {
    std::vector<uint8_t> r = {0xFD};
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(offset >> s));
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(length >> s));
    r.insert(r.end(), name.begin(), name.end());
    r.resize(41, 0);
    return r;
}

TEST(ExpanderFrames, FileRequestsAreFortyOneBytesBeginningWithFD) {
    auto r = DecodeFileRequest(Request(0x01020304, 224, "file.gcd"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->offset, 0x01020304u);
    EXPECT_EQ(r->length, 224u);
    EXPECT_EQ(r->name, "file.gcd");
    // The name ends at the first zero byte; what follows in the field is ignored.
    EXPECT_EQ(DecodeFileRequest(Request(0, 1, std::string("na\0me", 5)))->name, "na");
    // A name of 32 characters fills the field and leaves no closing zero, so the decoder must also
    // stop at the end of the field.
    EXPECT_EQ(DecodeFileRequest(Request(0, 1, std::string(32, 'n')))->name, std::string(32, 'n'));
    // The bad requests are 40 bytes, 42 bytes, and the right length with a wrong first byte.
    auto shorter = Request(0, 1, "a");
    shorter.pop_back();
    auto longer = Request(0, 1, "a");
    longer.push_back(0);
    auto wrong = Request(0, 1, "a");
    wrong[0] = 0xFC;
    for (const auto& bad : {shorter, longer, wrong}) EXPECT_FALSE(DecodeFileRequest(bad));
}

TEST(ExpanderFrames, OnlyPlainFileNamesAreServed) {
    // Path separators of either kind, a colon, control characters, a zero byte and ".." anywhere
    // in the name are refused, as is a lone dot. A single leading dot is allowed.
    const std::pair<std::string, bool> names[] = {
        {"a.gcd", true},        {"EXP-159 v1.07.gcd", true}, {"..", false},      {".", false},
        {"../x", false},        {"/etc/passwd", false},      {"a/b", false},     {"x\\y", false},
        {"c:x", false},         {"a..b", false},             {"", false},        {std::string("a\0b", 3), false},
        {"tab\there", false},   {".hidden", true},
    };
    for (const auto& [name, plain] : names) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

TEST(ExpanderFrames, FileRepliesCarryAPieceOnlyWhenItLiesInsideTheFile) {
    std::vector<uint8_t> file(1000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
    struct Case {
        uint32_t offset, length;
        size_t replyLength;
    };
    // A piece may have 1 to 224 bytes and must end within the 1000-byte file: 990 + 10 fits, 990 +
    // 11 does not. The last two entries would wrap in 32 bits, as 0xFFFFFF00 + 0x200 gives 0x100,
    // and their lengths also exceed 224. A refused piece leaves only the 9-byte header.
    const Case cases[] = {
        {0, 224, 9 + 224}, {0, 225, 9},     {990, 10, 9 + 10}, {990, 11, 9}, {999, 1, 10},
        {1000, 1, 9},      {0, 0, 9},       {0xFFFFFF00u, 0x200, 9},        {500, 0xFFFFFFFFu, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        FileRequest r{c.offset, c.length, "f"};
        const std::string reply = BuildFileReply(r, 1000, file);
        ASSERT_EQ(reply.size(), c.replyLength);
        EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0xFD);
        EXPECT_EQ(BigEndianToInt(reply.substr(1, 4)), c.offset);
        // The header gives the file's full size even when no data follows, after the offset echoed
        // from the request.
        EXPECT_EQ(BigEndianToInt(reply.substr(5, 4)), 1000u);
        for (size_t i = 9; i < reply.size(); ++i)
            EXPECT_EQ(static_cast<uint8_t>(reply[i]), file[c.offset + i - 9]);
    }
    // A file that is not loaded: size 0 and no data.
    EXPECT_EQ(BuildFileReply({0, 10, "f"}, 0, {}), std::string("\xFD\x00\x00\x00\x00\x00\x00\x00\x00", 9));
    EXPECT_EQ(IntToBigEndian(0x01020304), "\x01\x02\x03\x04");
}

}  // namespace
}  // namespace isp
