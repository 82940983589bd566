#pragma once
#include <cstddef>
#include <cstdint>

namespace isp {

// Checks that a device application computes over what the program sends to let
// it into its loader. The program and the simulated devices call the same
// function; the start values and constants are [peer] settings.

// The speed frame of family 7: a 6-byte header, the speed word (low, high) and
// this check byte in its ninth place. The application mixes the bytes from the
// eighth back to the second: per byte the check is rotated left by one bit,
// then the family's constant and the byte are added.
constexpr size_t kSpeedFrameLength = 9;
uint8_t SpeedFrameCheck(const uint8_t* frame, uint8_t start, uint8_t addend);

}  // namespace isp
