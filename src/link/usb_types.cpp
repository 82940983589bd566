#include "link/usb_types.h"

#include "link/frame_kinds.h"

namespace isp {

namespace {

// Self-completing USB devices: the program hands the firmware over, the device
// writes it itself and comes back.
constexpr TypeSet kSelfCompleting{{138, 138}, {159, 159}, {189, 189}};
// ...of which these leave the bus while they do it.
constexpr TypeSet kLeavesBus{{159, 159}, {189, 189}};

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

// A product family whose images travel together: when the program carries any
// of them, only devices of the carried ones are offered.
constexpr TypeSet kExclusiveProducts{{131, 131}, {154, 154}, {191, 191}};
// Modules offered whenever the program carries their type.
constexpr TypeSet kCarriedModules{{41, 41}, {105, 105}, {261, 261}, {307, 307}};
// Panels reached through one of those modules: any module is offered for them.
constexpr TypeSet kModuleHosts{{39, 39}, {100, 100}, {308, 308}};

constexpr uint16_t kLastDeviceType = 314;

}  // namespace

bool IsUsbType(uint16_t type) { return types::kUsb.Has(type); }

bool IsUsbSingleReportType(uint16_t type) { return types::kUsbSingleReport.Has(type); }

bool UsbLinkHolds(const RunControl& run) { return IsUsbType(run.DeviceType) && run.LinkSource == 0; }

bool UsbMultiReportHolds(const RunControl& run) {
    return UsbLinkHolds(run) && !IsUsbSingleReportType(run.DeviceType);
}

bool IsUsbSelfCompleting(uint16_t type) { return kSelfCompleting.Has(type); }

bool LeavesBusToSelfUpdate(uint16_t type) { return kLeavesBus.Has(type); }

uint32_t UsbChoiceTimeoutMs(uint16_t type, bool waitingMode) {
    for (const ChoiceTimeout& t : kChoiceTimeouts)
        if (t.type == type && (waitingMode || !t.waitingModeOnly)) return t.ms;
    return 0;
}

bool IsUsbProductListed(uint16_t productId, uint16_t deviceType, const std::function<bool(uint16_t)>& carries) {
    auto carried = [&](uint16_t t) { return carries && carries(t); };
    bool exclusive = false;
    for (uint16_t t = 1; t <= kLastDeviceType && !exclusive; ++t)
        exclusive = kExclusiveProducts.Has(t) && carried(t);
    if (exclusive) return kExclusiveProducts.Has(productId) && carried(productId);
    if (kCarriedModules.Has(productId) && carried(productId)) return true;
    if (kModuleHosts.Has(deviceType) && kCarriedModules.Has(productId)) return true;
    return productId == deviceType;
}

}  // namespace isp
