#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "link/challenge_mix.h"
#include "sim/handshake_loader.h"

namespace isp::sim {

// A group H device whose loader is entered by answering its challenge: it sends
// "ISP", eight bytes of chance and CR (again every second until answered) and
// wants "isp", those bytes through the shared mix (link/challenge_mix.h) and the
// CR; then it announces itself for the seed hand-shake. Families 95 and 129 jump
// to the loader on TAB "VG" and take the answer one frame per byte (a header,
// the byte and its check); the others show the challenge while the installer
// runs the service function and take the answer whole. A wrong answer is met
// with silence.
class ChallengeLoader final : public HandshakeLoader {
public:
    ChallengeLoader(const ClassicConfig& config, const HandshakeConfig& handshake, const DeviceOptions& options,
                    const FaultPlan& plan, const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart,
                    uint32_t seedState, const ChallengeMix& mix, std::vector<uint8_t> answerHeader,
                    uint8_t answerCheck);

    int challenges = 0;      // challenges sent
    int wrongAnswers = 0;    // complete answers that were not the expected one

protected:
    void ApplicationByte(uint8_t b, DeviceLink& link) override;
    void ApplicationTime(DeviceLink& link) override;
    std::optional<uint32_t> ApplicationWakeMs() const override;

private:
    bool Challenging() const { return !Family().jumpFirst || jumped_; }
    void Answered(DeviceLink& link, bool right);

    ChallengeMix mix_;
    std::vector<uint8_t> header_;
    uint8_t check_;
    bool jumped_ = false;
    std::string challenge_;      // the one shown until it is answered
    std::string expected_;
    std::string answer_;         // the bytes of the answer so far (one frame per byte)
    uint32_t nextChallengeMs_ = 0;
    bool timerStarted_ = false;
};

}  // namespace isp::sim
