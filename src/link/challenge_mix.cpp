/*
 * Answers a loader's challenge by reading the two mix constants from the settings, checking the
 * challenge's shape and mixing its middle bytes in place, with byte arithmetic that wraps modulo
 * 256.
 */
#include "link/challenge_mix.h"

#include "link/peer_settings.h"

namespace isp {

std::optional<ChallengeMix> ChallengeMixOf(const Settings& settings, std::string* error) {
    auto start = PeerU8(settings, peer::kChallengeMixStart, error);
    if (!start) return std::nullopt;
    auto step = PeerU8(settings, peer::kChallengeMixStep, error);
    if (!step) return std::nullopt;
    return ChallengeMix{*start, *step};
}

void MixChallenge(const ChallengeMix& mix, uint8_t* bytes, size_t n) {
    uint8_t rolling = mix.start;
    for (int round = 0; round < kChallengeMixRounds; ++round) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t swapped = static_cast<uint8_t>(bytes[i] << 4 | bytes[i] >> 4);
            bytes[i] = static_cast<uint8_t>(swapped + rolling);
            // With rolling 0x10 and step 0x05, byte 0x12 swaps to 0x21, becomes 0x31, and the next
            // rolling value is 0xCE + 0x05 = 0xD3.
            rolling = static_cast<uint8_t>(static_cast<uint8_t>(~bytes[i]) + mix.step);
        }
    }
}

std::string ChallengeAnswer(const ChallengeMix& mix, std::string_view challenge) {
    // The length test comes first, so back() is never called on an empty view.
    if (challenge.size() != kChallengeLength || challenge.substr(0, 3) != "ISP" || challenge.back() != '\r')
        return {};
    std::string answer(challenge);
    answer.replace(0, 3, "isp");
    MixChallenge(mix, reinterpret_cast<uint8_t*>(answer.data()) + 3, kChallengeMixed);
    return answer;
}

uint8_t ChallengeAnswerCheck(uint8_t constant, uint8_t b) {
    const uint8_t sum = static_cast<uint8_t>(constant + b);
    return static_cast<uint8_t>(sum << 1 | sum >> 7);
}

}  // namespace isp
