#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/device_frames.h"
#include "sim/device_kinds.h"
#include "sim/framed_device.h"

namespace isp::sim {

// Bus expanders on a panel's RS-485 bus: any number of them, each at its own
// bus address with its own flash, version record, loader version and faults.
// All hear every frame; those a frame concerns answer, and when several answer
// at once their frames collide on the wire (the bytes come out garbled, as
// drivers fighting over a differential pair leave them).

// The faults one expander can play.
struct ExpanderFaults {
    bool silent = false;              // answers nothing at all
    bool silentAfterPrepare = false;  // answers the scan and its identification, then nothing once prepared
    bool repeatsBlock = false;        // keeps asking for block 0, however often it is written
    bool failsVerify = false;         // reports a wrong firmware check value
    bool asksBeyondImage = false;     // asks for a block past the end of the image
    uint32_t lateMs = 0;              // every answer leaves this much later
    // Addressed expanders: its firmware misses the broadcast start of ISP mode;
    // restarted, it starts it when told on its own address.
    bool missesBroadcastStart = false;
};

struct SimExpanderConfig {
    uint16_t address = 1;
    uint16_t type = 159;
    std::string loaderVersion = "1.02";  // "d.dd"
    // The firmware in its flash: data blocks whose last ends with a copy of the
    // version record, then the check value and the record (MakeExpanderFirmware);
    // the expander takes images of the same length.
    std::vector<uint8_t> firmware;
    ExpanderFaults faults;
};

// One expander's loader and flash.
class SimExpander {
public:
    explicit SimExpander(SimExpanderConfig config);

    // The answer (unframed: the bytes the program is to receive) to a request
    // this expander acts on; nullopt when it stays silent. `toMe`: the frame
    // names its address; otherwise it is a broadcast or meant for another.
    std::optional<std::vector<uint8_t>> OnRequest(const std::vector<uint8_t>& body, bool toMe, bool broadcast);

    const SimExpanderConfig& Config() const { return config_; }
    SimExpanderConfig& MutableConfig() { return config_; }
    const std::vector<uint8_t>& Flash() const { return flash_; }
    uint32_t BlockCount() const { return blocks_; }

    // The flash's blocks hold `image`'s.
    bool BlocksHold(const std::vector<uint8_t>& image) const;

    int prepares = 0;
    int erases = 0;
    int blockWrites = 0;
    int restarts = 0;
    int blocksNeededQueries = 0;
    int identifications = 0;

private:
    // The S-frame module alone at 127 (type 225): not prepared, it acknowledges
    // its erase and every block with "+".
    bool LoneModule() const { return config_.type == 225; }
    // The addressed expanders, updated one pass per address like a device.
    bool PassPerAddress() const { return FramingOfType(config_.type).request == RequestFraming::Addressed; }

    SimExpanderConfig config_;
    std::vector<uint8_t> flash_;
    uint32_t blocks_ = 0;
    std::vector<bool> needed_;
    bool prepared_ = false;
    bool erased_ = false;
    uint8_t noise_ = 0x35;  // the identification's changing bytes
    bool inLoader_ = true;
    bool restartedInFirmware_ = false;
};

// The bus itself, one device on the line.
class ExpanderBus : public SimDevice {
public:
    // The frames of expanders of `type` (summed or S frames).
    explicit ExpanderBus(uint16_t type = 159);

    SimExpander& Add(SimExpanderConfig config);
    std::vector<std::unique_ptr<SimExpander>>& Expanders() { return expanders_; }
    SimExpander* At(uint16_t address);

    void OnByte(uint8_t b, DeviceLink& link) override;

    // Frames that more than one expander answered at once.
    int collisions = 0;
    std::vector<Request> log;

private:
    DeviceOptions options_;
    RequestReader reader_;
    std::vector<std::unique_ptr<SimExpander>> expanders_;
};

// A firmware payload for an expander of `type`: filler whose last block ends
// with a copy of the version record, the firmware's check value (what the
// expander answers to "I") and the version record at the end.
std::vector<uint8_t> MakeExpanderFirmware(uint16_t type, const std::string& version, uint32_t seed,
                                          size_t payloadLength = 4096 + 68, uint8_t language = 1);

// The blocks of 128 bytes that an image of `payloadLength` bytes is written in.
uint32_t ExpanderBlockCount(size_t payloadLength);

// The check value an expander reports for the blocks of its flash.
std::vector<uint8_t> ExpanderCheckValue(const std::vector<uint8_t>& flash, uint32_t blocks);

// isp-devsim's "expanders": a bus of summed-frame or S-frame expanders, one
// "--expander ADDRESS[,VERSION[,FAULT]]" option each.
std::unique_ptr<SimDevice> MakeExpanderBusDevice(const DeviceSpec& spec, const Settings& settings,
                                                 std::string& error);

}  // namespace isp::sim
