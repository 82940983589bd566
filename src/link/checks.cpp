/*
 * Computes the checksums, CRCs and block hash used on the link and runs the byte scrambler. The
 * string_view overloads forward to the pointer versions, which hold the loops. No state is kept
 * here: feeding an add-rotate or CRC result back in as the next start continues the check over
 * split data.
 */
#include "link/checks.h"

namespace isp {

namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint8_t Rol8(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }
// n must be 1 to 31, since n = 0 would shift a 32-bit value by 32, which is undefined.
uint32_t Rol32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

uint8_t AddRotate8(uint8_t c, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) c = Rol8(static_cast<uint8_t>(c + p[i]), 1);
    return c;
}
uint8_t AddRotate8(uint8_t start, std::string_view bytes) { return AddRotate8(start, Bytes(bytes), bytes.size()); }

uint16_t Sum16(uint16_t s, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        s = static_cast<uint16_t>(s + p[i]);
        // The rotation makes the result depend on byte order: from 0, bytes 01 02 give 8, while 02
        // 01 give 10.
        s = static_cast<uint16_t>((s << 1) | (s >> 15));
    }
    return s;
}
uint16_t Sum16(uint16_t start, std::string_view bytes) { return Sum16(start, Bytes(bytes), bytes.size()); }

uint8_t Sum8(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
    return s;
}

uint16_t Crc16Aug(const uint8_t* p, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
uint16_t Crc16Aug(std::string_view bytes, uint16_t start) { return Crc16Aug(Bytes(bytes), bytes.size(), start); }

uint32_t Crc32Mpeg2(const uint8_t* p, size_t n, uint32_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}
uint32_t Crc32Mpeg2(std::string_view bytes, uint32_t start) { return Crc32Mpeg2(Bytes(bytes), bytes.size(), start); }

uint32_t NextScramblerState(uint32_t state, uint32_t addend, uint8_t plain) {
    return Rol32(~state + addend, 3) + plain;
}

ScrambleStep Scramble(uint32_t state, uint32_t addend, uint8_t plain) {
    uint8_t s0 = static_cast<uint8_t>(state), s1 = static_cast<uint8_t>(state >> 8);
    uint8_t s2 = static_cast<uint8_t>(state >> 16), s3 = static_cast<uint8_t>(state >> 24);
    uint8_t x = static_cast<uint8_t>(plain ^ s0);
    x = static_cast<uint8_t>(x + s1);
    x = static_cast<uint8_t>(x ^ s2);
    x = static_cast<uint8_t>(x + s3);
    return {x, NextScramblerState(state, addend, plain)};
}

ScrambleStep Descramble(uint32_t state, uint32_t addend, uint8_t scrambled) {
    uint8_t s0 = static_cast<uint8_t>(state), s1 = static_cast<uint8_t>(state >> 8);
    uint8_t s2 = static_cast<uint8_t>(state >> 16), s3 = static_cast<uint8_t>(state >> 24);
    // Undoes Scramble's four steps in reverse order: with state 0x04030201, plain 0x41 is sent as
    // 0x45, and 0x45 - 4, ^ 3, - 2, ^ 1 gives 0x41 again.
    uint8_t b = static_cast<uint8_t>(scrambled - s3);
    b = static_cast<uint8_t>(b ^ s2);
    b = static_cast<uint8_t>(b - s1);
    b = static_cast<uint8_t>(b ^ s0);
    // The recovered byte, not the received one, drives the next state; otherwise the two ends
    // would part after this byte.
    return {b, NextScramblerState(state, addend, b)};
}

uint32_t BlockHash(const uint8_t* block, uint32_t seed) {
    uint32_t s = seed;
    for (uint32_t i = 0; i < 128; ++i) {
        s += block[i];
        // XORs bits 7 to 14 into bits 4 to 11, so 0x80 becomes 0x90.
        s ^= (s & 0x7F80u) >> 3;
        s += i % 7;
        s = (s << 1) | (s >> 31);
    }
    return s;
}

}  // namespace isp
