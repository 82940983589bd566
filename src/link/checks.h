#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace isp {

// Check functions of the device frames. Each takes its start value so that a
// frame can be checked in pieces; the device firmware computes the same values
// on its side, so none of these may change.

// 8-bit add-rotate: c = c + byte, then rotate left by one bit. The hex-text
// frames start it at 7.
uint8_t AddRotate8(uint8_t start, const uint8_t* p, size_t n);
uint8_t AddRotate8(uint8_t start, std::string_view bytes);

// 16-bit add-rotate: s = s + byte, then rotate left by one bit within 16 bits.
// Addressed and unaddressed frames start it at kSum16Start; the VG envelope at 0.
constexpr uint16_t kSum16Start = 0x1357;
uint16_t Sum16(uint16_t start, const uint8_t* p, size_t n);
uint16_t Sum16(uint16_t start, std::string_view bytes);

// 8-bit plain sum modulo 256 (summed frames).
uint8_t Sum8(const uint8_t* p, size_t n);

// The two-byte rolling check of the stuffed frame (classic protocol and the
// stuffed USB layout). Restarted at 0x31 / 0xF7 for every frame; it covers the
// plain bytes (length byte and body), never the scrambled ones.
struct RollingCheck {
    static constexpr uint8_t kStart1 = 0x31;
    static constexpr uint8_t kStart2 = 0xF7;
    uint8_t c1 = kStart1;
    uint8_t c2 = kStart2;

    void Restart() { c1 = kStart1; c2 = kStart2; }
    void Add(uint8_t b) {
        c1 = static_cast<uint8_t>(((c1 << 1) | (c1 >> 7)) + b + 9);
        c2 = static_cast<uint8_t>((c2 + 0x5B) ^ b);
        c2 = static_cast<uint8_t>((c2 << 1) | (c2 >> 7));
    }
};

// CRC-16/AUG-CCITT: polynomial 0x1021, start 0x1D0F, no reflection, no final
// XOR (S frames). Check value of "123456789": 0xE5CC.
constexpr uint16_t kCrc16AugStart = 0x1D0F;
uint16_t Crc16Aug(const uint8_t* p, size_t n, uint16_t start = kCrc16AugStart);
uint16_t Crc16Aug(std::string_view bytes, uint16_t start = kCrc16AugStart);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, start 0xFFFFFFFF, no reflection, no
// final XOR (CRC-32 frames). Check value of "123456789": 0x0376E6E7.
constexpr uint32_t kCrc32Mpeg2Start = 0xFFFFFFFFu;
uint32_t Crc32Mpeg2(const uint8_t* p, size_t n, uint32_t start = kCrc32Mpeg2Start);
uint32_t Crc32Mpeg2(std::string_view bytes, uint32_t start = kCrc32Mpeg2Start);

// The 32-bit hash a classic loader answers for one 128-byte block of its flash
// when the program compares firmware: from `seed` (the block's address plus an
// offset of the layout), every byte is added, bits 7-14 folded down by three,
// the byte's position modulo 7 added, and the sum rotated left by one bit.
uint32_t BlockHash(const uint8_t* block, uint32_t seed);

// The stuffed-frame scrambler as a pure function, so that the program and the
// simulated device run the very same arithmetic. `state` is ScramblerState,
// `addend` the 32-bit constant shared with the classic loaders (a setting, never
// a literal). Scramble returns the byte to send and the state that follows;
// Descramble is the device's side: from the received byte and the same state it
// recovers the plain byte and the same next state.
struct ScrambleStep {
    uint8_t byte;
    uint32_t state;
};
ScrambleStep Scramble(uint32_t state, uint32_t addend, uint8_t plain);
ScrambleStep Descramble(uint32_t state, uint32_t addend, uint8_t scrambled);
// The state after one byte; the next state depends on the plain byte only.
uint32_t NextScramblerState(uint32_t state, uint32_t addend, uint8_t plain);

}  // namespace isp
