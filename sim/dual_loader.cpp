/*
 * Plays a panel with one of two loaders, chosen by the single flag newLoader_. The flag decides
 * which phrase the application obeys and at what speed, how the loader starts and which marks
 * follow a write. The rest comes from the base classes.
 */
#include "sim/dual_loader.h"

#include "core/device_registry.h"

namespace isp::sim {

namespace {

// The new loader's application listens for its phrases at full speed.
constexpr uint32_t kNewApplicationBaud = 115200;
// The images of the new loader.
constexpr TypeSet kNewLoaderTypes{{271, 271}, {292, 292}};

}  // namespace

// The hand-shake settings may name the loader; otherwise the type decides, so 271 starts with the
// new one. The base gets no phrases, as they are matched here.
DualLoaderDevice::DualLoaderDevice(const ClassicConfig& config, const HandshakeConfig& handshake,
                                   const DeviceOptions& options, const FaultPlan& plan, const LoaderLayout& layout,
                                   const SimFamily& family, uint8_t randomStart, uint32_t seedState,
                                   const std::vector<uint8_t> (&phrases)[3])
    : HandshakeLoader(config, handshake, options, plan, layout, family, randomStart, seedState, {}),
      newLoader_(handshake.newLoader.value_or(kNewLoaderTypes.Has(config.type))) {
    for (int i = 0; i < 3; ++i) phrases_[i] = phrases[i];
}

// Restarts nothing: the change shows at the next power-up or phrase.
void DualLoaderDevice::SetLoader(bool newLoader, uint16_t model, bool scrambles) {
    newLoader_ = newLoader;
    MutableConfig().model = model;
    MutableOptions().framing.scrambler = scrambles;
}

void DualLoaderDevice::OnPowerUp(DeviceLink& link) {
    if (newLoader_)
        StartGate(link, Gate::Seed, Family().restartBaud, Config().announceDelayMs);
    else
        ClassicLoader::OnPowerUp(link);
}

void DualLoaderDevice::ApplicationByte(uint8_t, DeviceLink& link) {
    if (!newLoader_ && Heard(phrases_[0])) {
        JumpToLoader(link, Family().restartBaud, SimLoaderStart::Announce);
    } else if (newLoader_ && (Heard(phrases_[1]) || Heard(phrases_[2]))) {
        StartGate(link, Gate::Seed, Family().restartBaud, Config().announceDelayMs);
    }
}

// A configured speed wins over the loader's, and 0 means not given.
uint32_t DualLoaderDevice::ApplicationBaud() const {
    if (Handshake().phraseBaud != 0) return Handshake().phraseBaud;
    if (Config().phraseBaud != 0) return Config().phraseBaud;
    return newLoader_ ? kNewApplicationBaud : Family().phraseBaud;
}

SimAfterWrite DualLoaderDevice::AfterWrite() const {
    return newLoader_ ? SimAfterWrite::EightMarks : SimAfterWrite::LoaderMark;
}

}  // namespace isp::sim
