#pragma once
#include <cstdint>
#include <functional>

#include "core/device_registry.h"
#include "core/run_control.h"

namespace isp {

// How the USB HID link serves the device types of the registry: whether a run
// is on USB, the device choice's time-outs and the product filter of its list.

// The run is on the USB link: a USB type and no serial port chosen for it.
bool UsbLinkHolds(const RunControl& run);
// ...and its device speaks in sequenced reports.
bool UsbMultiReportHolds(const RunControl& run);

// The passive time-out of the device choice for `type`; 0 = no limit.
uint32_t UsbChoiceTimeoutMs(uint16_t type, bool waitingMode);

// The product filter of the device list: whether a device of `productId` is
// offered for an image of `deviceType` when the program carries the types for
// which `carries` holds. The product identifier of these devices is their
// device type code.
bool IsUsbProductListed(uint16_t productId, uint16_t deviceType, const std::function<bool(uint16_t)>& carries);

}  // namespace isp
