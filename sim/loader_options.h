#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/size_classes.h"
#include "sim/device_frames.h"

namespace isp {
class Settings;
}

namespace isp::sim {

class Responder;

// What the option registers and the region of a simulated device hold when it
// is made. Empty values: as the firmware needs them.
struct OptionRegisterConfig {
    // Option bytes (group 1): the read-out protection and the seven registers;
    // empty: the option bytes of the firmware in the flash.
    bool readProtected = false;
    std::vector<uint8_t> optionBytes;
    // Three registers (group 2); empty: 01 F8 and the class's register 3.
    std::vector<uint8_t> registers;
    // Option block (group 3); empty: as the loader writes it.
    std::vector<uint8_t> optionBlock;
    // Protection flag (group 4).
    bool protectionFlag = true;
    // Region writes: the challenge the device expects the first one to answer,
    // and how many right ones it refuses all the same.
    uint32_t regionChallenge = 0;
    int regionRefusals = 0;
};

// The processor's option registers as a loader shows them (the four groups of
// the size-class table, each with its own commands), its read-out protection,
// and the region that loaders from 5.00 on keep. Part of a simulated loader:
// it answers the requests that belong to it and tells the loader when the
// processor restarts.
class LoaderOptions {
public:
    // How a request leaves the processor.
    enum class Effect {
        None,
        StartApplication,  // the new registers take effect: the firmware starts
        PowerCycle,        // the processor restarts into its loader
    };

    LoaderOptions() = default;
    // `row`: the device's size class; `loaderVersion` d.dd; `region` the 8
    // region bytes (empty: none set); `settings` holds the protect value and
    // the region mix and must outlive the device.
    LoaderOptions(const SizeClass& row, const std::string& loaderVersion, const OptionRegisterConfig& config,
                  const std::vector<uint8_t>& region, const Settings* settings);

    // The group of the device's registers.
    OptionGroup Group() const { return group_; }
    // The firmware put into the flash: its option bytes are the registers' unless
    // the configuration gave others.
    void TakeFirmware(const std::vector<uint8_t>& firmware);
    // Answers a request that belongs to the registers or the region; false when
    // it is none of theirs.
    bool Serve(const Request& r, Responder& out, Effect& effect);
    // A read-out protected processor lets the loader neither erase nor write.
    bool BlocksFlash() const { return group_ == OptionGroup::OptionBytes && readProtected; }

    // ---- what a test looks at ----
    bool readProtected = false;
    std::array<uint8_t, 7> optionBytes{};
    std::array<uint8_t, 3> registers{};
    std::array<uint8_t, 6> optionBlock{};
    bool protectionFlag = true;
    std::array<uint8_t, 8> region{};
    int unlocks = 0, unprotects = 0, optionWrites = 0, registerWrites = 0, optionBlockWrites = 0, protects = 0;
    int regionWrites = 0, regionReads = 0;

private:
    bool ServeOptionBytes(const std::vector<uint8_t>& b, Responder& out, Effect& effect);
    bool ServeThreeRegisters(const std::vector<uint8_t>& b, Responder& out);
    bool ServeOptionBlock(const std::vector<uint8_t>& b, Responder& out, Effect& effect);
    bool ServeProtectionFlag(const std::vector<uint8_t>& b, Responder& out);
    bool ServeRegion(const std::vector<uint8_t>& b, Responder& out);

    OptionGroup group_ = OptionGroup::None;
    bool plain_ = false;
    uint8_t register3_ = 0;
    bool oldLoader_ = false;  // before 2.00: the register commands of the first loaders
    bool regionLoader_ = false;  // 5.00 on
    bool configuredBytes_ = false;
    uint32_t payloadLength_ = 0;
    bool dataUnlocked_ = false, programUnlocked_ = false;
    int flashKeys_ = 0;  // flash keys taken in order (2: the flash is unlocked)
    uint32_t regionChallenge_ = 0;
    int regionRefusals_ = 0;
    uint32_t nextChallenge_ = 0x2F6B1D93;
    const Settings* settings_ = nullptr;
};

}  // namespace isp::sim
