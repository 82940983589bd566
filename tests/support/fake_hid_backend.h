#pragma once
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace isp::test {

// A USB HID backend for tests: attached devices and inbound reports are
// scripted, every output report written is recorded, and opening or writing
// can be made to fail with a given error. A device detached while it is open
// reads as gone.
class FakeHidBackend : public HidBackend {
public:
    std::vector<DeviceInfo> devices;           // attached
    std::deque<std::vector<uint8_t>> inbound;  // input reports of the open device, report id first
    std::vector<std::vector<uint8_t>> written; // every output report
    bool failWrites = false;
    int writeError = 0;
    std::string writeErrorText;
    bool failOpen = false;
    std::string openErrorText = "Permission denied";
    std::string openPath;
    bool openGone = false;  // the open device was detached
    int enumerations = 0;
    int opens = 0;

    void Attach(const DeviceInfo& d) { devices.push_back(d); }
    void Detach(const std::string& path) {
        devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const auto& d) { return d.path == path; }),
                      devices.end());
        if (path == openPath) openGone = true;
    }

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override {
        ++enumerations;
        std::vector<DeviceInfo> r;
        for (auto& d : devices)
            if (vendorId == 0 || d.vendorId == vendorId) r.push_back(d);
        return r;
    }
    bool Open(const std::string& path) override {
        Close();
        if (failOpen) {
            lastErrorText_ = openErrorText;
            return false;
        }
        for (auto& d : devices)
            if (d.path == path) {
                openPath = path;
                openGone = false;
                ++opens;
                return true;
            }
        lastErrorText_ = "No such device";
        return false;
    }
    void Close() override {
        openPath.clear();
        openGone = false;
        inbound.clear();
    }
    bool IsOpen() const override { return !openPath.empty(); }
    bool WriteReport(const uint8_t* data, size_t n) override {
        if (failWrites || openGone) {
            lastErrorText_ = writeErrorText;
            return false;
        }
        written.emplace_back(data, data + n);
        return true;
    }
    int ReadReport(uint8_t* dst, size_t max) override {
        if (openPath.empty()) return -1;
        if (inbound.empty()) return openGone ? -1 : 0;
        auto r = inbound.front();
        inbound.pop_front();
        size_t n = std::min(max, r.size());
        std::copy(r.begin(), r.begin() + static_cast<long>(n), dst);
        return static_cast<int>(n);
    }
    bool WaitReadable(uint32_t) override { return !inbound.empty() || openGone; }
    int LastError() const override { return writeError; }
    std::string LastErrorText() const override { return lastErrorText_; }

private:
    std::string lastErrorText_;
};

}  // namespace isp::test
