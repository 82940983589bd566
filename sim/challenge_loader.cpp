/*
 * Plays a device that guards its loader with a challenge. ApplicationTime sends the challenge and
 * repeats it, while ApplicationByte gathers the answer and hands the verdict to Answered, which
 * opens the seed gate when it is right. Both sides share challenge_ and expected_, made together
 * and cleared together, so an empty expected_ means that there is nothing to answer. With
 * jumpFirst the jump command has to be heard before the first challenge goes out.
 */
#include "sim/challenge_loader.h"

#include <algorithm>
#include <string_view>

namespace isp::sim {

namespace {

constexpr uint32_t kChallengePeriodMs = 1000;
const std::vector<uint8_t> kJumpCommand = {'\t', 'V', 'G'};
constexpr std::string_view kAnswerStart = "isp";

}  // namespace

ChallengeLoader::ChallengeLoader(const ClassicConfig& config, const HandshakeConfig& handshake,
                                 const DeviceOptions& options, const FaultPlan& plan, const LoaderLayout& layout,
                                 const SimFamily& family, uint8_t randomStart, uint32_t seedState,
                                 const ChallengeMix& mix, std::vector<uint8_t> answerHeader, uint8_t answerCheck)
    : HandshakeLoader(config, handshake, options, plan, layout, family, randomStart, seedState, {}),
      mix_(mix),
      header_(std::move(answerHeader)),
      check_(answerCheck) {}

void ChallengeLoader::ApplicationByte(uint8_t b, DeviceLink& link) {
    if (Family().jumpFirst && !jumped_) {
        if (Heard(kJumpCommand)) {
            jumped_ = true;
            nextChallengeMs_ = link.NowMs() + Config().announceDelayMs;
            timerStarted_ = true;
        }
        return;
    }
    if (expected_.empty()) return;
    if (Family().answerPerByte) {
        // Header, byte, check: the byte counts when its check is right.
        const std::vector<uint8_t> tail = HeardLast(header_.size() + 2);
        // The tail ends with b itself: with a header of 3 bytes it has 5, the answer byte at index
        // 3 and its check at index 4. The size test covers a history that is still too short.
        if (tail.size() != header_.size() + 2 || !std::equal(header_.begin(), header_.end(), tail.begin()) ||
            b != ChallengeAnswerCheck(check_, tail[header_.size()]))
            return;
        answer_.push_back(static_cast<char>(tail[header_.size()]));
        if (answer_.size() == expected_.size()) Answered(link, answer_ == expected_);
        return;
    }
    // The whole answer: "isp", eight bytes and CR.
    if (b != '\r') return;
    const std::vector<uint8_t> tail = HeardLast(expected_.size());
    if (tail.size() != expected_.size() || !std::equal(kAnswerStart.begin(), kAnswerStart.end(), tail.begin()))
        return;
    Answered(link, std::string(tail.begin(), tail.end()) == expected_);
}

void ChallengeLoader::Answered(DeviceLink& link, bool right) {
    answer_.clear();
    // A wrong answer leaves challenge_ and expected_ alone, so the same challenge is sent again
    // and can still be answered.
    if (!right) {
        ++wrongAnswers;
        return;
    }
    challenge_.clear();
    expected_.clear();
    jumped_ = false;
    timerStarted_ = false;
    StartGate(link, Gate::Seed, Family().restartBaud, Config().announceDelayMs);
}

void ChallengeLoader::ApplicationTime(DeviceLink& link) {
    if (!Challenging()) return;
    const uint32_t now = link.NowMs();
    if (!timerStarted_) {
        nextChallengeMs_ = now + Config().announceDelayMs;
        timerStarted_ = true;
    }
    if (static_cast<int32_t>(now - nextChallengeMs_) < 0) return;
    nextChallengeMs_ = now + kChallengePeriodMs;
    // New bytes are drawn only when no challenge is open; a repeat sends the old ones, so an
    // answer that crosses a repeat still fits.
    if (challenge_.empty()) {
        challenge_ = "ISP";
        for (size_t i = 0; i < kChallengeMixed; ++i) challenge_.push_back(static_cast<char>(Random().Byte()));
        challenge_.push_back('\r');
        expected_ = ChallengeAnswer(mix_, challenge_);
        answer_.clear();
    }
    ++challenges;
    link.Send(std::vector<uint8_t>(challenge_.begin(), challenge_.end()), 0);
}

std::optional<uint32_t> ChallengeLoader::ApplicationWakeMs() const {
    if (!Challenging() || !timerStarted_) return std::nullopt;
    return nextChallengeMs_;
}

}  // namespace isp::sim
