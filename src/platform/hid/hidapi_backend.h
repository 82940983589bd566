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
//
// The system creates and removes a node named hidrawN in /dev as a HID device
// attaches and leaves: the backend watches that folder (inotify), so that a
// look at the attached devices is needed only after such a change.
class HidapiBackend final : public HidBackend {
public:
    // `nodeFolder`: where the system puts the device nodes (a test gives its own).
    explicit HidapiBackend(const std::string& nodeFolder = "/dev");
    ~HidapiBackend() override;
    HidapiBackend(const HidapiBackend&) = delete;
    HidapiBackend& operator=(const HidapiBackend&) = delete;

    // False (with the reason) when hidapi could not start.
    bool Ready(std::string& error) const;

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override;
    bool AttachedMayHaveChanged() override;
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
    int watchFd_ = -1;  // inotify on the node folder; -1 = not watched, always look
    bool nodesChanged_ = true;  // a hidraw node came or went since the last Enumerate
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
