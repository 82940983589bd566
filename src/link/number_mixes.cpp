#include "link/number_mixes.h"

#include <string_view>

#include "link/peer_settings.h"

namespace isp {

namespace {

struct MixConstants {
    uint32_t key;
    uint8_t addend;
    uint8_t rounds;
};

std::optional<MixConstants> ConstantsOf(const Settings& s, std::string_view key, std::string_view addend,
                                        std::string_view rounds, std::string* error) {
    auto k = PeerU32(s, key, error);
    if (!k) return std::nullopt;
    auto a = PeerU8(s, addend, error);
    if (!a) return std::nullopt;
    auto r = PeerU8(s, rounds, error);
    if (!r) return std::nullopt;
    return MixConstants{*k, *a, *r};
}

// Each round adds its number (and the addend) to every byte, folds the upper
// half into the lower, rotates left by one and adds the upper half.
uint32_t Mix(uint32_t v, const MixConstants& c) {
    v ^= c.key;
    for (uint32_t round = 0; round < c.rounds; ++round) {
        const uint8_t add = static_cast<uint8_t>(round + c.addend);
        uint32_t bytes = 0;
        for (int shift = 0; shift < 32; shift += 8)
            bytes |= static_cast<uint32_t>(static_cast<uint8_t>((v >> shift) + add)) << shift;
        v = bytes;
        v ^= v >> 16;
        v = (v << 1) | (v >> 31);
        v += v >> 16;
    }
    return v;
}

}  // namespace

std::optional<uint32_t> SerialResponse(uint32_t challenge, const Settings& settings, std::string* error) {
    auto c = ConstantsOf(settings, peer::kSerialMixKey, peer::kSerialMixAddend, peer::kSerialMixRounds, error);
    if (!c) return std::nullopt;
    return Mix(challenge, *c);
}

std::optional<uint32_t> RegionResponse(uint32_t challenge, const Settings& settings, std::string* error) {
    auto c = ConstantsOf(settings, peer::kRegionMixKey, peer::kRegionMixAddend, peer::kRegionMixRounds, error);
    if (!c) return std::nullopt;
    return Mix(challenge, *c);
}

}  // namespace isp
