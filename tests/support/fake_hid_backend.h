#pragma once
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace isp::test {

// A USB HID backend for tests: attached devices and inbound reports are
// scripted, every output report written is recorded, and writes can be made
// to fail with a given error.
class FakeHidBackend : public HidBackend {
public:
    std::vector<DeviceInfo> devices;
    std::deque<std::vector<uint8_t>> inbound;  // input reports, report id first
    std::vector<std::vector<uint8_t>> written; // every output report
    bool failWrites = false;
    int writeError = 0;
    std::string writeErrorText;
    std::string openPath;

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override {
        std::vector<DeviceInfo> r;
        for (auto& d : devices)
            if (vendorId == 0 || d.vendorId == vendorId) r.push_back(d);
        return r;
    }
    bool Open(const std::string& path) override {
        for (auto& d : devices)
            if (d.path == path) {
                openPath = path;
                return true;
            }
        return false;
    }
    void Close() override { openPath.clear(); }
    bool IsOpen() const override { return !openPath.empty(); }
    bool WriteReport(const uint8_t* data, size_t n) override {
        if (failWrites) return false;
        written.emplace_back(data, data + n);
        return true;
    }
    int ReadReport(uint8_t* dst, size_t max) override {
        if (openPath.empty()) return -1;
        if (inbound.empty()) return 0;
        auto r = inbound.front();
        inbound.pop_front();
        size_t n = std::min(max, r.size());
        std::copy(r.begin(), r.begin() + static_cast<long>(n), dst);
        return static_cast<int>(n);
    }
    bool WaitReadable(uint32_t) override { return !inbound.empty(); }
    int LastError() const override { return writeError; }
    std::string LastErrorText() const override { return writeErrorText; }
};

}  // namespace isp::test
