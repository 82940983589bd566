#pragma once
#include <cstdint>
#include <vector>

#include "sim/handshake_loader.h"

namespace isp::sim {

// A panel that carries either of two loaders. With the classic loader its
// application listens at 19200 for phrase A, and the loader says one '?' and
// waits for "Start ISP mode"; with the new loader its application listens at
// 115200 for phrase B or C, and the loader says "????????" and wants the seed
// hand-shake. Both loaders then run at 19200. SetLoader changes the loader
// between runs, as an update of the loader module would.
class DualLoaderDevice final : public HandshakeLoader {
public:
    DualLoaderDevice(const ClassicConfig& config, const HandshakeConfig& handshake, const DeviceOptions& options,
                     const FaultPlan& plan, const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart,
                     uint32_t seedState, const std::vector<uint8_t> (&phrases)[3]);

    // The loader the device carries, and the model its identification reports
    // (the loader's link scrambles unless `scrambles` is clear).
    void SetLoader(bool newLoader, uint16_t model, bool scrambles);
    bool NewLoader() const { return newLoader_; }

protected:
    void OnPowerUp(DeviceLink& link) override;
    void ApplicationByte(uint8_t b, DeviceLink& link) override;
    uint32_t ApplicationBaud() const override;
    SimAfterWrite AfterWrite() const override;

private:
    bool newLoader_;
    std::vector<uint8_t> phrases_[3];
};

}  // namespace isp::sim
