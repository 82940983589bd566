/*
 * Turns clear payloads into stored blocks and resource images, and finds where the program part of
 * an existing file ends. Each payload runs through a fresh PayloadScrambler, and the register C
 * left after the last byte is stored behind it as the check. BuildBlock adds marker and length in
 * front of that; ProgramLength falls back on FindMarker when the image end is no help.
 */
#include "firmware/container_writer.h"

#include <cstring>

#include "firmware/container_format.h"

namespace isp {

std::vector<uint8_t> ScramblePayload(const uint8_t* clear, size_t n, uint32_t& check) {
    std::vector<uint8_t> out(n);
    PayloadScrambler sc;
    for (size_t k = 0; k < n; ++k) out[k] = sc.Scramble(clear[k]);
    check = sc.C;
    return out;
}

std::vector<uint8_t> BuildBlock(uint8_t kind, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> out(kBlockHeaderSize + n + kCheckSize);
    std::memcpy(out.data(), kBlockMarkers[kind % kBlockKindCount].data(), kMarkerSize);
    StoreLe32(out.data() + kMarkerSize, static_cast<uint32_t>(n + kCheckSize));
    uint32_t check = 0;
    std::vector<uint8_t> stored = ScramblePayload(payload, n, check);
    // An empty vector may return a null pointer, which memcpy must not get even for 0 bytes. An
    // empty payload still makes a block of 24 bytes, with length field 4.
    if (n) std::memcpy(out.data() + kBlockHeaderSize, stored.data(), n);
    StoreLe32(out.data() + kBlockHeaderSize + n, check);
    return out;
}

std::vector<uint8_t> BuildResourceImage(const uint8_t* payload, size_t n) {
    uint32_t check = 0;
    std::vector<uint8_t> out = ScramblePayload(payload, n, check);
    out.resize(n + kCheckSize);
    StoreLe32(out.data() + n, check);
    return out;
}

size_t FindMarker(const std::vector<uint8_t>& bytes, size_t from) {
    for (size_t i = from; i + kMarkerSize <= bytes.size(); ++i)
        for (const auto& m : kBlockMarkers)
            if (std::memcmp(bytes.data() + i, m.data(), kMarkerSize) == 0) return i;
    return std::string::npos;
}

size_t ProgramLength(const std::vector<uint8_t>& base, uint64_t imageEnd) {
    if (imageEnd > 0 && imageEnd <= base.size()) return static_cast<size_t>(imageEnd);
    size_t m = FindMarker(base, 0);
    return m == std::string::npos ? base.size() : m;
}

}  // namespace isp
