#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/device.h"
#include "sim/families.h"

namespace isp {
class Settings;
}

namespace isp::sim {

class ClassicLoader;
struct ClassicConfig;

// The application firmware of a device, as far as it lets the program into its
// loader: what it listens for on the line, and how it then jumps to the loader
// beside it (ClassicLoader::JumpToLoader). The simulator's family table
// (sim/families.h) says which entry a family has and with what.
class ApplicationEntry {
public:
    virtual ~ApplicationEntry() = default;

    // A byte the application hears (for families with text frames, a byte of
    // their payload).
    virtual void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) = 0;
    // The program set its end of the line (a line that can tell the device).
    virtual void OnLineSettings(uint32_t /*baud*/, ClassicLoader& /*device*/, DeviceLink& /*link*/) {}
    // Time passes while the application runs.
    virtual void OnTime(ClassicLoader& /*device*/, DeviceLink& /*link*/) {}
    virtual std::optional<uint32_t> NextWakeMs() const { return std::nullopt; }
    // The application starts again (after the loader): what it heard is gone.
    virtual void Restart() {}
};

// The application of `family` for a device of `config`, with the shared values
// it needs from the settings; nullptr with `error` (naming a missing key, never
// a value) when it cannot be made.
std::unique_ptr<ApplicationEntry> MakeApplicationEntry(const SimFamily& family, const ClassicConfig& config,
                                                       const Settings& settings, std::string& error);

}  // namespace isp::sim
