/*
 * Answers from the run's settings and the registry's type predicates whether a run is on USB, how
 * long the device choice may wait and which products its list offers. The functions keep no state.
 */
#include "link/usb_types.h"

#include "core/device_registry.h"

namespace isp {

namespace {

// How long the device choice waits for a self-completing device.
struct ChoiceTimeout {
    uint16_t type;
    uint32_t ms;
    bool waitingModeOnly;
};
constexpr ChoiceTimeout kChoiceTimeouts[] = {
    {138, 30000, false},
    {159, 30000, false},
    {189, 45000, true},
};

constexpr uint16_t kLastDeviceType = 314;

}  // namespace

bool UsbLinkHolds(const RunControl& run) { return IsUsbType(run.DeviceType) && run.LinkSource == 0; }

bool UsbMultiReportHolds(const RunControl& run) {
    return UsbLinkHolds(run) && !IsUsbSingleReportType(run.DeviceType);
}

// Type 189 gets 45000 ms only in waiting mode and otherwise 0; type 138 gets 30000 ms in both
// cases.
uint32_t UsbChoiceTimeoutMs(uint16_t type, bool waitingMode) {
    for (const ChoiceTimeout& t : kChoiceTimeouts)
        if (t.type == type && (waitingMode || !t.waitingModeOnly)) return t.ms;
    return 0;
}

// The order of the rules matters: one carried exclusive type hides every product that is not
// itself exclusive and carried, even one equal to deviceType. An empty `carries` counts as
// carrying nothing.
bool IsUsbProductListed(uint16_t productId, uint16_t deviceType, const std::function<bool(uint16_t)>& carries) {
    auto carried = [&](uint16_t t) { return carries && carries(t); };
    bool exclusive = false;
    for (uint16_t t = 1; t <= kLastDeviceType && !exclusive; ++t)
        exclusive = IsExclusiveUsbProduct(t) && carried(t);
    if (exclusive) return IsExclusiveUsbProduct(productId) && carried(productId);
    if (IsCarriedUsbModule(productId) && carried(productId)) return true;
    if (IsUsbModuleHost(deviceType) && IsCarriedUsbModule(productId)) return true;
    return productId == deviceType;
}

}  // namespace isp
