#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

// USB HID as the operating system offers it (hidapi on Linux). Input reports are
// collected by the backend and taken by polling; nothing calls back on another thread.
// Waits sleep in the front end's event pump until something can end them, so a
// backend that collects reports on a thread of its own also wakes that pump when
// one arrives (an event posted to the pump's thread, a descriptor it watches).
class HidBackend {
public:
    struct DeviceInfo {
        std::string path;  // stable while the device stays attached
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string product;
        std::string serialNumber;
        std::string manufacturer;
        uint16_t inputReportLength = 0;   // bytes, report id included
        uint16_t outputReportLength = 0;  // bytes, report id included
    };

    virtual ~HidBackend() = default;
    virtual std::vector<DeviceInfo> Enumerate(uint16_t vendorId) = 0;
    virtual bool Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Writes one output report (report id first). false when the device is gone.
    virtual bool WriteReport(const uint8_t* data, size_t n) = 0;
    // Takes one input report if one is waiting; returns its length, 0 = none, -1 = device gone.
    virtual int ReadReport(uint8_t* dst, size_t max) = 0;
    // Blocks until a report is waiting or `ms` have passed.
    virtual bool WaitReadable(uint32_t ms) = 0;
    // The system's error code and message of the last failed write; 0 / empty
    // when the backend cannot tell.
    virtual int LastError() const { return 0; }
    virtual std::string LastErrorText() const { return {}; }
};

}  // namespace isp
