#pragma once
#include "app/shell/firmware_services.h"

namespace isp {

// The run services with the programming engine in place: the Program command
// runs the real programming run, and the 100 ms timer keeps a device that waits
// in its loader from falling back to its application.
class EngineServices : public FirmwareServices {
public:
    explicit EngineServices(Context& ctx) : FirmwareServices(ctx) {}

    void Programowanie() override;
    void KeepAlive() override;

    // The USB device list and the chosen device.
    void HidChange() override;
    void ReleaseHidDevice() override;
};

}  // namespace isp
