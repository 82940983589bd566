// The check byte of family 7's speed frame, worked by hand from its definition:
// from the start value, for the bytes from the eighth back to the second, the
// check is rotated left by one bit and the constant and the byte are added.

#include <gtest/gtest.h>

#include "link/entry_checks.h"

namespace isp {
namespace {

TEST(SpeedFrameCheck, MixesTheEighthBackToTheSecondByte) {
    // Start 0, constant 1, only the seventh byte set:
    // byte 8 (0x00): 0 -> 0 + 1 + 0 = 0x01; byte 7 (0x01): 0x02 + 1 + 1 = 0x04;
    // bytes 6..2 (0x00): 0x09, 0x13, 0x27, 0x4F, 0x9F.
    uint8_t frame[kSpeedFrameLength] = {0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
    EXPECT_EQ(SpeedFrameCheck(frame, 0x00, 0x01), 0x9F);
    // The first byte and the check's own place take no part.
    frame[0] = 0x12;
    frame[8] = 0x34;
    EXPECT_EQ(SpeedFrameCheck(frame, 0x00, 0x01), 0x9F);
    // The second byte is mixed last, the eighth first.
    frame[1] = 0x01;
    EXPECT_EQ(SpeedFrameCheck(frame, 0x00, 0x01), 0xA0);
    frame[1] = 0x00;
    frame[7] = 0x01;
    EXPECT_EQ(SpeedFrameCheck(frame, 0x00, 0x01), 0xDF);  // rotated six more times: 0x9F + 0x40
}

TEST(SpeedFrameCheck, TheRotationCarriesTheTopBitRound) {
    // Seven rotations of 0x80 with nothing added: 0x80 -> 0x01 -> ... -> 0x40.
    const uint8_t zeros[kSpeedFrameLength] = {};
    EXPECT_EQ(SpeedFrameCheck(zeros, 0x80, 0x00), 0x40);
    // The constant is added at each of the seven steps, after the rotation.
    EXPECT_EQ(SpeedFrameCheck(zeros, 0x00, 0x01), 0x7F);
}

}  // namespace
}  // namespace isp
