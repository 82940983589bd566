// The answer to a group H loader's challenge: "isp", the challenge's eight bytes
// through nine rounds of nibble swap and rolling addition, and the CR; and the
// check byte of the answer frames sent one per byte.

#include <gtest/gtest.h>

#include <string>

#include "link/challenge_mix.h"

namespace isp {
namespace {

// One byte through the nine rounds, worked by hand: the rolling value starts
// at 0x10 and becomes the complement of each result plus 0x01, from round to
// round (0x12 -> 0x31 -> 0xE2 -> 0x4C -> 0x78 -> 0x0F -> 0xE1 -> 0x3D -> 0x96 -> 0xD3).
TEST(ChallengeMix, NineRoundsOfNibbleSwapAndRollingAddition) {
    uint8_t one[] = {0x12};
    MixChallenge({0x10, 0x01}, one, 1);
    EXPECT_EQ(one[0], 0xD3);
    // The rolling value runs on from byte to byte.
    uint8_t two[] = {0x12, 0x34};
    MixChallenge({0x10, 0x01}, two, 2);
    EXPECT_EQ(two[0], 0x11);
    EXPECT_EQ(two[1], 0x98);
}

TEST(ChallengeMix, TheAnswerIsIspTheMixedBytesAndTheCr) {
    const std::string challenge = std::string("ISP") + "\x01\x02\x03\x04\x05\x06\x07\x08" + "\r";
    const ChallengeMix mix{0x6B, 0x35};
    const std::string answer = ChallengeAnswer(mix, challenge);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(answer.substr(0, 3), "isp");
    EXPECT_EQ(answer.back(), '\r');
    std::string bytes = challenge.substr(3, 8);
    MixChallenge(mix, reinterpret_cast<uint8_t*>(bytes.data()), 8);
    EXPECT_EQ(answer.substr(3, 8), bytes);
    // Another constant, another answer: only a peer that shares both answers right.
    EXPECT_NE(ChallengeAnswer({0x6B, 0x36}, challenge), answer);
    EXPECT_NE(ChallengeAnswer({0x6C, 0x35}, challenge), answer);
    // A text that is no challenge has no answer.
    EXPECT_EQ(ChallengeAnswer(mix, "ISP12345678\n"), "");
    EXPECT_EQ(ChallengeAnswer(mix, "isp12345678\r"), "");
}

TEST(ChallengeMix, TheAnswerCheckIsTheSumRotatedLeft) {
    EXPECT_EQ(ChallengeAnswerCheck(0x40, 0x01), 0x82);  // 0x41 -> 0x82
    EXPECT_EQ(ChallengeAnswerCheck(0x80, 0x01), 0x03);  // 0x81 -> 0x03: bit 7 comes round
    EXPECT_EQ(ChallengeAnswerCheck(0xC7, 0x40), 0x0E);  // the sum is taken modulo 256 first
}

}  // namespace
}  // namespace isp
