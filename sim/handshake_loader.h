#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/secure_frames.h"
#include "link/challenge_mix.h"
#include "sim/classic_loader.h"

namespace isp::sim {

// What the newer loaders do beyond the classic loader's configuration: their
// hand-shake's pace, the second stage, and (for tests) a device that does not
// share a value with the program.
struct HandshakeConfig {
    uint32_t announcePeriodMs = 300;  // "????????" (or '?') again after this long
    int announceRounds = 12;          // then the loader gives up and starts the application
    uint32_t finalWaitMs = 1500;      // after its answer, the loader waits this long for "????????"
    uint32_t secondStageMs = 3500;    // completing the firmware after the restart
    uint32_t idleRestartMs = 5000;    // a loader that restarts by itself does so after this much silence
    uint32_t phraseBaud = 0;          // the application listens here (0: the family's)
    // The dual-loader device: which loader it carries (default: the new one for
    // the new loader's images, 271 and 292).
    std::optional<bool> newLoader;
    // A device whose challenge mix or transfer key is not the program's.
    std::optional<ChallengeMix> challengeMix;
    std::optional<TransferKey> transferKey;
};

// A loader of the newer families (sim/families.h entries other than Phrase):
// the classic loader after its entry, with the hand-shake in front of it. The
// loader announces itself with "????????" and takes the seed hand-shake: an
// 8-byte body scrambled from [peer] seed_state ending in "????", answered with
// four bytes of the body and a new scrambler state (least significant byte
// first), then "????????" in that state, after which it says '?' and serves as
// the classic loader at its speed. The counting hand-shake: '?', the sixteen
// bytes 00..0F, '?'. After a restart that followed a write the device
// completes its firmware by itself and says so as its family does.
//
// The application lets the program in by its phrase (the families of the seed
// hand-shake and group H); the challenge, enciphered and dual-loader devices
// derive from this one. After power-up the loader announces itself for its
// hand-shake (51: and falls back to '?' at another speed).
class HandshakeLoader : public ClassicLoader {
public:
    // The device of loader kind `config.type` for its family's entry; nullptr with
    // `error` when the family is not one of these or a setting is missing.
    static std::unique_ptr<HandshakeLoader> Make(const ClassicConfig& config, const HandshakeConfig& handshake,
                                                 const Settings& settings, std::string& error,
                                                 const FaultPlan& plan = {});

    // ---- what a test looks at ----
    int handshakes = 0;        // hand-shakes passed
    int gateAnnouncements = 0; // "????????" (or '?') sent for a hand-shake
    int secondStages = 0;
    bool InHandshake() const { return phase_ == Phase::Gate; }

    void OnByte(uint8_t b, DeviceLink& link) override;
    void OnTime(DeviceLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override;
    uint32_t DeviceBaud() const override;

protected:
    enum class Gate { Seed, Counting };

    HandshakeLoader(const ClassicConfig& config, const HandshakeConfig& handshake, const DeviceOptions& options,
                    const FaultPlan& plan, const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart,
                    uint32_t seedState, std::vector<uint8_t> phrase);

    // The loader starts waiting for its hand-shake at `baud`, announcing itself
    // `delayMs` from now.
    void StartGate(DeviceLink& link, Gate gate, uint32_t baud, uint32_t delayMs);
    // The bytes the application heard last end with `pattern`.
    bool Heard(const std::vector<uint8_t>& pattern) const;
    // The last `n` bytes it heard (fewer when fewer came).
    std::vector<uint8_t> HeardLast(size_t n) const;

    void OnPowerUp(DeviceLink& link) override;
    void OnApplicationByte(uint8_t b, DeviceLink& link) override;
    uint32_t SpeedOf(uint16_t word) const override;
    void AfterRestartCommand(DeviceLink& link) override;

    // ---- what the derived devices change ----
    // The application's own byte, after it was added to what it heard.
    virtual void ApplicationByte(uint8_t b, DeviceLink& link);
    virtual void ApplicationTime(DeviceLink&) {}
    virtual std::optional<uint32_t> ApplicationWakeMs() const { return std::nullopt; }
    uint32_t ApplicationBaud() const override;
    virtual SimAfterWrite AfterWrite() const { return Family().afterWrite; }

    const HandshakeConfig& Handshake() const { return hs_; }
    FaultRandom& Random() { return random_; }

private:
    enum class Phase {
        Classic,      // the classic loader decides: application, announced or ready
        Gate,         // waiting for the hand-shake
        SecondStage,  // completing the firmware after the restart
    };

    void GateByte(uint8_t b, DeviceLink& link);
    void GateTimedOut(DeviceLink& link);
    void PrimeReader();
    void FinishSecondStage(DeviceLink& link);

    HandshakeConfig hs_;
    uint32_t seedState_;
    std::vector<uint8_t> phrase_;
    FaultRandom random_;

    Phase phase_ = Phase::Classic;
    Gate gate_ = Gate::Seed;
    uint32_t gateBaud_ = 0;
    int rounds_ = 0;
    uint32_t nextAnnounceMs_ = 0;
    bool awaitingFinal_ = false;
    uint32_t finalDeadlineMs_ = 0;
    SimAfterWrite stage_ = SimAfterWrite::Nothing;
    uint32_t stageDoneMs_ = 0;
    bool restartsWhenIdle_ = false;
    uint32_t lastByteMs_ = 0;
    int writesAtRestart_ = 0;
    std::vector<uint8_t> heard_;  // the application's last raw bytes
};

// isp-devsim's "handshake" device: a device of the newer families (see
// HandshakeOptionsHelp).
std::unique_ptr<SimDevice> MakeHandshakeDevice(const DeviceSpec& spec, const Settings& settings, std::string& error);
std::string_view HandshakeOptionsHelp();

}  // namespace isp::sim
