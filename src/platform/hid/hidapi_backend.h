#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid_backend.h"
#include "platform/hid_report_descriptor.h"

struct hid_device_;

namespace isp {

// USB HID through hidapi on hidraw. The open device is read on a thread of its
// own (through a second handle, so that reads and writes never share hidapi's
// per-device state); its reports wait in a queue of kReportBuffers for the
// user-interface thread, which sleeps on an event descriptor in WaitReadable.
// Each output report is written at the length the device's report descriptor
// declares for its identifier.
class HidapiBackend final : public HidBackend {
public:
    HidapiBackend();
    ~HidapiBackend() override;
    HidapiBackend(const HidapiBackend&) = delete;
    HidapiBackend& operator=(const HidapiBackend&) = delete;

    // False (with the reason) when hidapi could not start.
    bool Ready(std::string& error) const;

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override;
    bool Open(const std::string& path) override;
    void Close() override;
    bool IsOpen() const override { return writer_ != nullptr; }
    bool WriteReport(const uint8_t* data, size_t n) override;
    int ReadReport(uint8_t* dst, size_t max) override;
    bool WaitReadable(uint32_t ms) override;
    int LastError() const override { return lastError_; }
    std::string LastErrorText() const override { return lastErrorText_; }

    // Input reports kept for the program at most; older ones give way.
    static constexpr size_t kReportBuffers = 128;
    // How long the reader waits in one read before it looks whether to stop.
    static constexpr int kReaderPollMs = 50;

private:
    struct Known {
        std::string instance;
        HidReportLengths lengths;
    };
    void ReaderLoop(hid_device_* device, bool numbered);
    void Signal();
    void Unsignal();
    const Known& Describe(const std::string& path);

    bool ready_ = false;
    std::string initError_;
    int eventFd_ = -1;
    hid_device_* writer_ = nullptr;
    hid_device_* readHandle_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> reports_;
    bool gone_ = false;
    HidReportLengths lengths_;  // of the open device
    std::map<std::string, Known> known_;  // by path, while the same device stays there
    int lastError_ = 0;
    std::string lastErrorText_;
};

}  // namespace isp
