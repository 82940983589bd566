#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/run_control.h"
#include "core/window_state.h"
#include "link/link_state.h"
#include "link/usb_hid_state.h"
#include "platform/hid_backend.h"

namespace isp {

class Clock;
class Host;
class Link;

// The USB HID link above the backend: the list of attached devices of the
// maker (LBhiddevs) and their names, the choice of the device a run talks to,
// following that device when it restarts into its loader and comes back, its
// removal acting as Stop, and the reassembly of its input reports into the
// reply the byte receiver hands out.
//
// Serve, called from every pump of the event loop, takes the chosen device's
// input reports and, every kEnumerationPeriodMs, compares the attached devices
// with the last look, raising arrivals, removals and the rebuild of the list;
// it skips the look when the backend knows that no device came or went.
//
// UsbHid holds references only; its state lives in the session (UsbHidState,
// the link's UsbLinkState, RunControl, WindowState), so any number of UsbHid
// objects over one session behave as one.
class UsbHid {
public:
    // `vendorCode`: the maker's vendor identifier (setting [usb] vendor_id; 0 =
    // not set). `carries`: whether the program carries firmware of a type.
    UsbHid(UsbHidState& hid, UsbLinkState& usb, RunControl& run, WindowState& window, Host& host, Clock& clock,
           HidBackend* backend, uint16_t vendorCode, std::function<bool(uint16_t)> carries);

    static constexpr uint32_t kEnumerationPeriodMs = 100;
    // Input reports taken per pump; the backend keeps the rest for the next one.
    static constexpr int kReportsPerServe = 128;

    HidBackend* Backend() const { return backend_; }
    UsbHidState& State() { return hid_; }

    // The run is on the USB link (a USB type, no serial port chosen), and its
    // device speaks in sequenced reports.
    bool UsbLink() const;
    bool UsbMultiReport() const;

    // "V/I/N/S/M = 1d5a 0027 product serial maker": the labels of the parts
    // present, then the vendor and product identifiers as four lower-case hex
    // digits each and the strings, at most 255 bytes. Shown in the list, and how
    // a device is recognised when it comes back.
    static std::string DeviceName(const HidBackend::DeviceInfo& device);

    // ---- events, served inside the pumping of the wait loops ----
    // Takes waiting input reports and, when due, looks at the attached devices.
    // True when it took a report: the wait has input and must not sleep.
    bool Serve();
    // Looks at the attached devices now (arrivals and removals first), then
    // rebuilds the list; only while the run is on the USB link.
    void HIDChange();
    void HIDArrival(const HidBackend::DeviceInfo& device);
    void HIDRemoval(const HidBackend::DeviceInfo& device);
    // One input report of the chosen device: `data` holds the `size` bytes after
    // the report identifier.
    void HIDData(uint8_t reportId, const uint8_t* data, size_t size);
    // Double click or Enter on list entry `index` (from 0): it becomes the chosen device.
    void LBhiddevsDblClick(int index);

    // ---- operations of the run ----
    // At the start of a run on the USB link: obtains the chosen device, waiting
    // for one to be plugged in or chosen from the list; false ends the run.
    // `selfUpdateWait`: the run waits for a device that reprograms itself.
    bool SelectUsbDevice(Link& link, bool selfUpdateWait);
    // After the device was told to restart into its loader: waits up to
    // `timeoutMs` for a device of the same name to attach and chooses it (after
    // a pause of 500 ms when `pause`). True when it came back; otherwise
    // AbortFlag is set.
    bool AwaitReturn(Link& link, uint32_t timeoutMs, bool pause);
    // Forgets the chosen device (closes it); at the end of every pass, before a
    // planned restart, and when the window closes.
    void ReleaseHidDevice();
    bool HasDevice() const { return hid_.HidDevice.has_value(); }

private:
    bool Passes(const HidBackend::DeviceInfo& device) const;
    // Looks at the attached devices and raises arrivals and removals; true
    // when anything came or went.
    bool Enumerate();
    void RebuildList();
    void ShowChosenLink();
    // Opens `device` as the chosen one; false (the chosen device none) when the
    // system refuses.
    bool Attach(const HidBackend::DeviceInfo& device);
    void Detach();
    void ShowOpenFailure();
    bool Failed(const std::string& line);

    UsbHidState& hid_;
    UsbLinkState& usb_;
    RunControl& run_;
    WindowState& window_;
    Host& host_;
    Clock& clock_;
    HidBackend* backend_;
    uint16_t vendorCode_;
    std::function<bool(uint16_t)> carries_;
};

}  // namespace isp
