#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sim/usb_device.h"

namespace isp::sim {

// A USB device of the USB HID link whose loader answers the identification
// request "Y" with a 'v' reply ("v", version d.dd, sum) or a 'W' reply ("W",
// version, model, sum), in sequenced or single reports as its type uses. With
// a jump command it also plays the restart into the loader: the command is
// answered "ISP-Ready" and the device leaves the bus, to come back under a
// new path.
struct UsbIdentConfig {
    uint16_t type = 41;          // device type = product identifier
    std::string version = "1.07";
    char replyKind = 'W';        // 'v' or 'W'
    std::optional<uint8_t> model;  // 'W' replies; default: the type's low byte
    std::string serialNumber = "0001";
    std::string product = "USB device";
    std::optional<uint8_t> jumpCommand;
    uint32_t absentMs = 800;     // off the bus after the jump
    uint32_t replyDelayMs = 2;
};

class UsbIdentDevice final : public UsbHidDevice {
public:
    UsbIdentDevice(uint16_t vendorId, const UsbIdentConfig& config);

    void OnRequest(const UsbRequest& request, UsbBusLink& link) override;
    void OnTime(UsbBusLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override { return restartAt_; }
    // The reply to "Y", byte for byte.
    std::vector<uint8_t> IdentificationReply() const;

    int Identifications() const { return identifications_; }
    int Restarts() const { return restarts_; }

private:
    UsbIdentConfig config_;
    int identifications_ = 0;
    int restarts_ = 0;
    std::optional<uint32_t> restartAt_;
};

}  // namespace isp::sim
