#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace isp {

// Bytes and limits the frames of both directions share.

// A request body (a command and its data) is at most 255 bytes: the devices
// carry its length in one byte.
constexpr size_t kMaxBody = 255;

// The marker byte of the framed kinds: frames start with it, and the addressed,
// unaddressed and CRC-32 bodies carry it before their command.
constexpr uint8_t kFrameMarker = 0xFF;

// The classic loader's stuffing: a 0x00 inside a frame would look like the start
// of the next one, so every 0x00 after the three leading zeros is followed by "U".
constexpr uint8_t kStuffByte = 'U';

inline const uint8_t* BytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline std::string_view ViewOf(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace isp
