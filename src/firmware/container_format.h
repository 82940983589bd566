#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace isp {

// The container of firmware images appended to the program's executable.
//
// Every block is a 16-byte marker, a signed 32-bit little-endian length (payload
// + 4), the scrambled payload and a 32-bit check of the clear bytes. Blocks follow
// one another without gaps; the last ends at the end of the file. The values
// below are the format itself: the reader in the program and isp-pack, which
// builds containers, must agree on every one of them.

// Where a block's image keeps its version record (the byte `BlockKind`).
constexpr uint8_t kKindSized = 0;          // identified by its length (size class)
constexpr uint8_t kKindRecordAtEnd = 1;    // version record in the last 64 payload bytes
constexpr uint8_t kKindRecordAtStart = 2;  // version record at payload offset 64
constexpr int kBlockKindCount = 3;

constexpr size_t kMarkerSize = 16;
constexpr size_t kLengthFieldSize = 4;
constexpr size_t kCheckSize = 4;
constexpr size_t kBlockHeaderSize = kMarkerSize + kLengthFieldSize;

// Markers by kind: the primes 167..251 ascending for sized blocks; 251 down to 173
// followed by the kind number for the two record kinds. Tested in this order.
constexpr std::array<std::array<uint8_t, kMarkerSize>, kBlockKindCount> kBlockMarkers{{
    {0xA7, 0xAD, 0xB3, 0xB5, 0xBF, 0xC1, 0xC5, 0xC7, 0xD3, 0xDF, 0xE3, 0xE5, 0xE9, 0xEF, 0xF1, 0xFB},
    {0xFB, 0xF1, 0xEF, 0xE9, 0xE5, 0xE3, 0xDF, 0xD3, 0xC7, 0xC5, 0xC1, 0xBF, 0xB5, 0xB3, 0xAD, 0x01},
    {0xFB, 0xF1, 0xEF, 0xE9, 0xE5, 0xE3, 0xDF, 0xD3, 0xC7, 0xC5, 0xC1, 0xBF, 0xB5, 0xB3, 0xAD, 0x02},
}};

// The working image holds at most this many payload bytes; a longer block is
// refused rather than read past the buffer.
constexpr size_t kWorkingImageSize = 16u * 1024u * 1024u;

// Start values of the payload scrambler's key register K and check register C,
// taken afresh for every block and every resource image.
constexpr uint32_t kPayloadKeyStart = 0x3C6EF372u;
constexpr uint32_t kPayloadCheckStart = 0xA54FF53Au;

// The payload scrambler. The key stream depends on the running check, the
// position and the stored byte, so one changed stored byte changes its clear
// byte, every later key byte and the final check.
struct PayloadScrambler {
    uint32_t K = kPayloadKeyStart;
    uint32_t C = kPayloadCheckStart;
    uint32_t i = 0;  // payload offset of the next byte

    static constexpr uint32_t Rotl(uint32_t v) { return (v << 1) | (v >> 31); }

    // Stored byte -> clear byte.
    constexpr uint8_t Descramble(uint8_t s) {
        uint8_t p = static_cast<uint8_t>(s ^ (K & 0xFFu));
        Advance(p, s);
        return p;
    }
    // Clear byte -> stored byte (the packer's side of the same sequence).
    constexpr uint8_t Scramble(uint8_t p) {
        uint8_t s = static_cast<uint8_t>(p ^ (K & 0xFFu));
        Advance(p, s);
        return s;
    }

private:
    constexpr void Advance(uint8_t p, uint8_t s) {
        C = Rotl(C + p);
        K = Rotl(K + C);
        K = Rotl(K + i);
        K = Rotl(K + s);
        ++i;
    }
};

// Little-endian helpers for the length and check fields.
constexpr uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace isp
