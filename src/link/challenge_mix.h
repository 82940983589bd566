#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace isp {

class Settings;

// The challenge of the group H loaders that are entered by answering one: the
// loader sends "ISP", eight bytes of its own and CR; the answer is "isp", the
// eight bytes put through a mix that only genuine peers share, and the CR. The
// program computes the answer and the simulated loader checks it with the same
// functions, so the two ends cannot drift apart. The constants of the mix are
// [peer] settings (challenge_mix_start, challenge_mix_step), never literals.

constexpr size_t kChallengeLength = 12;  // "ISP", eight bytes, CR
constexpr size_t kChallengeMixed = 8;    // the bytes the mix transforms
constexpr int kChallengeMixRounds = 9;

struct ChallengeMix {
    uint8_t start = 0;  // where the rolling value starts
    uint8_t step = 0;   // added to the complement of each result to give the next rolling value
};

// The mix constants of the settings; nullopt with `error` naming the key that is
// missing or malformed (never a value).
std::optional<ChallengeMix> ChallengeMixOf(const Settings& settings, std::string* error = nullptr);

// Nine rounds over `n` bytes in place: each byte has its nibbles swapped and the
// rolling value added; the next rolling value is the complement of that result
// plus the step. The rolling value runs on from byte to byte and round to round.
void MixChallenge(const ChallengeMix& mix, uint8_t* bytes, size_t n);

// The answer to a 12-byte challenge ("ISP", eight bytes, CR): "isp", the eight
// bytes mixed, the CR. Empty when `challenge` is not such a text.
std::string ChallengeAnswer(const ChallengeMix& mix, std::string_view challenge);

// The check byte of one answer frame of the loaders answered byte by byte: the
// sum of the fixed constant ([peer] challenge_answer_check) and the byte,
// rotated left by one.
uint8_t ChallengeAnswerCheck(uint8_t constant, uint8_t b);

}  // namespace isp
