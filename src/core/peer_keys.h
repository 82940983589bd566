#pragma once
#include <string_view>

namespace isp::peer {

// Names and widths of the [peer] values this program knows. Their roles are
// described once, in link/peer_settings.h; the settings reader checks every
// value against its width as the file is read, so a value that cannot be
// right is refused before any device is reached.
inline constexpr std::string_view kScrambleAddend = "scramble_addend";
inline constexpr std::string_view kScramblerAdvance = "scrambler_advance";
inline constexpr std::string_view kSeedState = "seed_state";
inline constexpr std::string_view kTransferKey = "transfer_key";
inline constexpr std::string_view kRandomCheckStart8004 = "random_check_start_8004";
inline constexpr std::string_view kRandomCheckStart10004 = "random_check_start_10004";
inline constexpr std::string_view kChallengeMixStart = "challenge_mix_start";
inline constexpr std::string_view kChallengeMixStep = "challenge_mix_step";
inline constexpr std::string_view kChallengeAnswerCheck = "challenge_answer_check";
inline constexpr std::string_view kResetGuard = "reset_guard";
inline constexpr std::string_view kSpeedFrameCheckStart = "speed_frame_check_start";
inline constexpr std::string_view kSpeedFrameCheckAddend = "speed_frame_check_addend";
inline constexpr std::string_view kSerialMixKey = "serial_mix_key";
inline constexpr std::string_view kSerialMixAddend = "serial_mix_addend";
inline constexpr std::string_view kSerialMixRounds = "serial_mix_rounds";
inline constexpr std::string_view kRegionMixKey = "region_mix_key";
inline constexpr std::string_view kRegionMixAddend = "region_mix_addend";
inline constexpr std::string_view kRegionMixRounds = "region_mix_rounds";
inline constexpr std::string_view kProtectValue = "protect_value";

struct NumberWidth {
    std::string_view key;
    unsigned bits;
};
inline constexpr NumberWidth kNumberWidths[] = {
    {kScrambleAddend, 32},        {kScramblerAdvance, 32},       {kSeedState, 32},
    {kRandomCheckStart8004, 8},   {kRandomCheckStart10004, 8},
    {kChallengeMixStart, 8},      {kChallengeMixStep, 8},        {kChallengeAnswerCheck, 8},
    {kSpeedFrameCheckStart, 8},   {kSpeedFrameCheckAddend, 8},
    {kSerialMixKey, 32},          {kSerialMixAddend, 8},         {kSerialMixRounds, 8},
    {kRegionMixKey, 32},          {kRegionMixAddend, 8},         {kRegionMixRounds, 8},
};
// A [peer] number the table above does not name is at most this wide: every
// value shared with the loaders is a byte, a word or a double word.
inline constexpr unsigned kOtherNumberBits = 32;

// [peer] values written as a quoted text of hex digits.
inline constexpr std::string_view kHexTexts[] = {kTransferKey, kResetGuard, kProtectValue};

}  // namespace isp::peer
