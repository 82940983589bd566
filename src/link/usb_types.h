#pragma once
#include <cstdint>
#include <functional>

#include "core/run_control.h"

namespace isp {

// Which device types the USB HID link serves, and how. Each set is asked
// through a function of its own, so the table behind it can move without its
// callers changing.

// Reached over USB HID (type 159 also over a serial port).
bool IsUsbType(uint16_t type);
// One input report carries the whole reply and one output report the request;
// every other USB type uses sequenced 64-byte reports.
bool IsUsbSingleReportType(uint16_t type);

// The run is on the USB link: a USB type and no serial port chosen for it.
bool UsbLinkHolds(const RunControl& run);
// ...and its device speaks in sequenced reports.
bool UsbMultiReportHolds(const RunControl& run);

// Devices that finish their firmware themselves after the program handed it
// over; while the run waits for that, the device choice waits for them in its
// waiting mode (and with a time-out).
bool IsUsbSelfCompleting(uint16_t type);
// Of those, the devices that first leave the bus to reprogram themselves: the
// run sees them gone before it waits for them to come back.
bool LeavesBusToSelfUpdate(uint16_t type);
// The passive time-out of the device choice for `type`; 0 = no limit.
uint32_t UsbChoiceTimeoutMs(uint16_t type, bool waitingMode);

// The product filter of the device list: whether a device of `productId` is
// offered for an image of `deviceType` when the program carries the types for
// which `carries` holds. The product identifier of these devices is their
// device type code.
bool IsUsbProductListed(uint16_t productId, uint16_t deviceType, const std::function<bool(uint16_t)>& carries);

}  // namespace isp
