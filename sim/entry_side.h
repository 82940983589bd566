#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial_backend.h"
#include "sim/device.h"

namespace isp {
class Settings;
}

namespace isp::sim {

class ClassicLoader;
struct ClassicConfig;
struct SimFamily;

// The application firmware of a device whose loader is the classic loader
// (sim/classic_loader.h) but which lets the program into that loader in a way of
// its own: at one of several speeds, after a prompt at its card address on a
// shared bus, with a parity of its own. It also knows the speed words of its
// family's loader, which are not the classic loaders' reload values.
//
// The classic loader hands the side every byte that reaches the device while
// the application runs; the side calls ClassicLoader::JumpToLoader when the
// application lets the program in.
class EntrySide {
public:
    virtual ~EntrySide() = default;

    // A byte reached the running application.
    virtual void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) = 0;
    // The program (re)opened its port: speed and parity as it set them.
    virtual void OnLineSettings(uint32_t /*baud*/, SerialBackend::Parity /*parity*/, ClassicLoader& /*device*/,
                                DeviceLink& /*link*/) {}
    // Time passes while the application runs (see SimDevice::OnTime).
    virtual void OnTime(ClassicLoader& /*device*/, DeviceLink& /*link*/) {}
    virtual std::optional<uint32_t> NextWakeMs() const { return std::nullopt; }

    // The application's UART.
    virtual uint32_t Baud() const = 0;
    virtual SerialBackend::Parity Parity() const { return SerialBackend::Parity::None; }

    // The speed the family's loader takes on the speed command ':' b1 b2; 0 when
    // the two bytes name no speed of this loader.
    virtual uint32_t LoaderSpeed(uint8_t b1, uint8_t b2) const = 0;

    // The application starts (again): after power-up, or after the loader's
    // restart command (`link` is then the line the command came on).
    virtual void Restart(ClassicLoader& /*device*/, DeviceLink* /*link*/) {}

    // Devices that complete their firmware themselves after the restart command
    // that follows a write: how long that takes (0: they start the application
    // at once), and how they say they are done: their loader says '?' at its
    // restart speed and waits for the program, or they say "run" there and
    // start the application.
    struct SecondStage {
        uint32_t ms = 0;
        bool loaderWaits = true;
    };
    virtual SecondStage AfterWrite() const { return {}; }
};

// How a family of the simulator's family table (sim/families.h) makes its entry
// side; nullptr with `error` when the device cannot be made (a missing setting
// names its key, never its value).
using EntrySideMaker = std::unique_ptr<EntrySide> (*)(const ClassicConfig& config, const SimFamily& family,
                                                      const Settings& settings, std::string& error);

}  // namespace isp::sim
