#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace isp {

// One entry of the USB device list: the device's name, which is shown and is
// also how the device is recognised when it comes back, and the device itself.
struct HidListEntry {
    std::string name;
    HidBackend::DeviceInfo device;
};

// The USB device list and the chosen device. One per session; the USB link
// logic (UsbHid) works on it, the window shows the list.
struct UsbHidState {
    std::vector<HidListEntry> List;  // LBhiddevs
    // The chosen device (HidDevice), open in the backend while it is chosen;
    // none at start.
    std::optional<HidBackend::DeviceInfo> HidDevice;
    std::string HidDeviceName;  // at most 255 bytes
    bool WaitForArrival = false;

    // What the last look at the attached devices found; arrivals and removals
    // are the differences to the next one.
    std::vector<HidBackend::DeviceInfo> Attached;
    bool Enumerated = false;
    uint32_t LastEnumerationMs = 0;
    // Arrivals of the awaited device that could not be opened yet (the system
    // may grant access a moment after the device appears); tried again while
    // they stay attached.
    std::vector<HidBackend::DeviceInfo> PendingArrivals;
};

}  // namespace isp
