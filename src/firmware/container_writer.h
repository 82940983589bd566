#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

// Building containers: the packer's side of the container format. Used by
// isp-pack and by tests that need bundles of their own.

// Scrambles `n` clear bytes; returns the stored bytes and sets `check` to the
// value the reader will compare against.
std::vector<uint8_t> ScramblePayload(const uint8_t* clear, size_t n, uint32_t& check);

// One complete block: marker of `kind`, length field (n + 4), scrambled payload,
// check. Payloads longer than the working image are the caller's to refuse.
std::vector<uint8_t> BuildBlock(uint8_t kind, const uint8_t* payload, size_t n);
inline std::vector<uint8_t> BuildBlock(uint8_t kind, const std::vector<uint8_t>& payload) {
    return BuildBlock(kind, payload.data(), payload.size());
}

// A resource image file: scrambled payload followed by its check.
std::vector<uint8_t> BuildResourceImage(const uint8_t* payload, size_t n);

// How many leading bytes of `base` are the program itself: the end of the
// executable image its headers declare (`imageEnd`, 0 when unknown), and for an
// unknown format the offset of the first block marker, if any. Whatever follows
// is an earlier container and is cut off before new blocks are appended.
size_t ProgramLength(const std::vector<uint8_t>& base, uint64_t imageEnd);

// The offset of the first block marker at or after `from`, or npos.
size_t FindMarker(const std::vector<uint8_t>& bytes, size_t from);

}  // namespace isp
