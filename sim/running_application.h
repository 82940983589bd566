#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/device.h"
#include "sim/device_kinds.h"

namespace isp {
class Settings;
}

namespace isp::sim {

struct ApplicationConfig {
    // The speed the firmware's UART runs at: one of 19200, 9600 and 4800 for
    // the text protocol; the serial-number commands come at 4800.
    uint32_t baud = 19200;
    uint32_t serial = 1000;       // the serial number S the device keeps
    int64_t check = -1;           // the check it reports beside it; -1: S xor 0xFFFFFF
    uint32_t restoreMs = 1500;    // restoring the defaults takes this long before it is confirmed
    std::string confirmation = "$8F00\r\n";  // what it answers when the defaults are restored
    bool silent = false;          // hears everything, answers nothing
    std::string noise;            // sent before every answer (line noise)
    bool running = true;          // false: off until Start (the loader starts it on its restart)
};

// The firmware running in a device, as far as the program talks to it rather
// than to the loader: the serial-number commands ("#?" and "#!" lines) and the
// text protocol of the default settings ("$029D" presence, "$0FFF009D" restore),
// at the one speed its UART runs at. The challenge of a serial read is
// answered with the serial-number mix of the settings, which must outlive it.
class RunningApplication : public SimDevice {
public:
    RunningApplication(const ApplicationConfig& config, const Settings& settings);

    void Start() { running_ = true; }
    void Stop() { running_ = false; }
    bool Running() const { return running_; }

    // ---- what a test looks at ----
    uint32_t serial;
    uint32_t check;
    int serialReads = 0, serialWrites = 0, refusedWrites = 0, presenceAnswers = 0, restores = 0;

    void OnByte(uint8_t b, DeviceLink& link) override;
    uint32_t DeviceBaud() const override { return running_ ? cfg_.baud : 0; }

private:
    void Line(DeviceLink& link);
    void Answer(DeviceLink& link, std::string_view text, uint32_t delayMs);

    ApplicationConfig cfg_;
    const Settings& settings_;
    bool running_;
    std::string line_;
    bool challengeGiven_ = false;
    uint32_t challenge_ = 0;
    uint32_t next_ = 0x5EED1234;
};

// isp-devsim's "application" device (--baud, --serial, --check, --silent).
std::unique_ptr<SimDevice> MakeApplicationDevice(const DeviceSpec& spec, const Settings& settings,
                                                 std::string& error);

}  // namespace isp::sim
