#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

// USB HID as the operating system offers it (hidapi on hidraw, or a simulated
// device behind a local socket). One device at a time is open: the one the
// program talks to. Input reports are collected by the backend (on a reader
// thread of its own, or as they come in) and taken by polling on the user
// interface thread; nothing calls back on another thread.
// Waits sleep on the chosen device's WaitReadable (the front ends' event pump
// does so while a device is held), so a report wakes a waiting run at once.
class HidBackend {
public:
    struct DeviceInfo {
        std::string path;  // stable while the device stays attached
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        // The device's strings in 8-bit text (characters beyond Latin-1 become
        // '?'); empty when the device has none.
        std::string product;
        std::string serialNumber;
        std::string manufacturer;
        uint16_t inputReportLength = 0;   // bytes of the longest report, report id included; 0 = unknown
        uint16_t outputReportLength = 0;  // the same for output reports
        // Changes each time the device attaches, even when it comes back under
        // the same path with the same strings; empty when the system cannot tell.
        std::string instance;
    };

    virtual ~HidBackend() = default;
    // The attached devices of `vendorId` (0 = every vendor).
    virtual std::vector<DeviceInfo> Enumerate(uint16_t vendorId) = 0;
    // False only when the backend knows that no device was attached or removed
    // since the last Enumerate (it watches where the system announces them);
    // a backend that cannot tell answers true, and its caller looks again.
    virtual bool AttachedMayHaveChanged() { return true; }
    // Opens the device at `path` and starts collecting its input reports; a
    // device open before is closed first. false (with LastErrorText) when the
    // system refuses, for instance for want of access rights.
    virtual bool Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Writes one output report (report id first). false when the device is gone.
    virtual bool WriteReport(const uint8_t* data, size_t n) = 0;
    // Takes one input report if one is waiting (report id first); returns its
    // length, 0 = none, -1 = the open device is gone.
    virtual int ReadReport(uint8_t* dst, size_t max) = 0;
    // Blocks until a report is waiting (or the device is gone) or `ms` have passed.
    virtual bool WaitReadable(uint32_t ms) = 0;
    // The system's error code and message of the last failed open or write;
    // 0 / empty when the backend cannot tell.
    virtual int LastError() const { return 0; }
    virtual std::string LastErrorText() const { return {}; }
};

}  // namespace isp
