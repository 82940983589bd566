#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/device.h"
#include "sim/faults.h"

namespace isp {
class Settings;
}

namespace isp::sim {

// What isp-devsim (or a test) asks for: which device, of which type, with which
// faults, and the settings file it shares with the program.
struct DeviceSpec {
    uint16_t type = 0;
    bool directConnection = false;       // no VG converter in front of types 94, 95, 129
    std::optional<uint16_t> busAddress;  // answer only frames for this bus address
    std::string answers;                 // scripted answers, one character per request
    FaultPlan plan;
    // Options of the device kind itself ("--name", "value"), which its maker reads.
    std::vector<std::pair<std::string, std::string>> extra;
};

// One kind of simulated device: its name on the command line, a line of help,
// and how it is made. A device family adds one entry to the table in
// device_kinds.cpp.
struct DeviceKind {
    std::string_view name;
    std::string_view help;
    // nullptr with `error` set when the device cannot be made (a missing setting
    // names its key, never a value).
    std::unique_ptr<SimDevice> (*make)(const DeviceSpec& spec, const Settings& settings, std::string& error);
};

std::span<const DeviceKind> DeviceKinds();
const DeviceKind* FindDeviceKind(std::string_view name);

}  // namespace isp::sim
