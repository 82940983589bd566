#include <gtest/gtest.h>

#include "link/checks.h"

namespace isp {
namespace {

TEST(Checks, CrcCheckValuesOfTheStandardString) {
    EXPECT_EQ(Crc16Aug("123456789"), 0xE5CC);
    EXPECT_EQ(Crc32Mpeg2("123456789"), 0x0376E6E7u);
}

TEST(Checks, CrcsCanBeComputedInPieces) {
    EXPECT_EQ(Crc16Aug("6789", Crc16Aug("12345")), 0xE5CC);
    EXPECT_EQ(Crc32Mpeg2("6789", Crc32Mpeg2("12345")), 0x0376E6E7u);
}

TEST(Checks, AddRotateSumsRotateAfterEachByte) {
    // 7 + 0x30 = 0x37, rotated: 0x6E.
    EXPECT_EQ(AddRotate8(7, "0"), 0x6E);
    // Bit 7 moves to bit 0: 0x80 + 0 -> 0x01.
    EXPECT_EQ(AddRotate8(0x80, std::string_view("\0", 1)), 0x01);
    // 0x1357 + 1 = 0x1358, rotated in 16 bits: 0x26B0.
    EXPECT_EQ(Sum16(kSum16Start, "\x01"), 0x26B0);
    EXPECT_EQ(Sum16(0x8000, std::string_view("\0", 1)), 0x0001);
    const uint8_t b[] = {0xFF, 0xFF, 0x03};
    EXPECT_EQ(Sum8(b, 3), 0x01);
}

TEST(Checks, RollingCheckOfOneByte) {
    RollingCheck rc;
    rc.Add(0x01);
    // c1: rol(0x31) = 0x62, + 1 + 9 = 0x6C. c2: (0xF7 + 0x5B) = 0x52, ^1 = 0x53, rol = 0xA6.
    EXPECT_EQ(rc.c1, 0x6C);
    EXPECT_EQ(rc.c2, 0xA6);
    rc.Restart();
    EXPECT_EQ(rc.c1, 0x31);
    EXPECT_EQ(rc.c2, 0xF7);
}

TEST(Checks, ScramblerStepAndItsInverse) {
    const uint32_t addend = 0x1234ABCDu;
    // State bytes s0..s3 = 0x04, 0x03, 0x02, 0x01: ((0x10 ^ 4) + 3) ^ 2 + 1 = 0x16.
    ScrambleStep s = Scramble(0x01020304u, addend, 0x10);
    EXPECT_EQ(s.byte, 0x16);
    uint32_t expect = ~0x01020304u + addend;
    expect = ((expect << 3) | (expect >> 29)) + 0x10;
    EXPECT_EQ(s.state, expect);

    uint32_t tx = 0xDEADBEEFu, rx = 0xDEADBEEFu;
    for (int i = 0; i < 600; ++i) {
        uint8_t plain = static_cast<uint8_t>(i * 37 + 5);
        ScrambleStep out = Scramble(tx, addend, plain);
        ScrambleStep in = Descramble(rx, addend, out.byte);
        ASSERT_EQ(in.byte, plain);
        ASSERT_EQ(in.state, out.state);
        tx = out.state;
        rx = in.state;
    }
}

}  // namespace
}  // namespace isp
