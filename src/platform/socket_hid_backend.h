#pragma once
#include <deque>
#include <string>
#include <vector>

#include "platform/hid_backend.h"
#include "platform/hid_socket_protocol.h"

namespace isp {

// USB HID devices played by the simulator behind a local socket (setting
// [usb] backend = "socket:PATH"): the way to train and to test without
// hardware. While the simulator is not there, no device is attached; when it
// goes away, so do its devices.
class SocketHidBackend final : public HidBackend {
public:
    explicit SocketHidBackend(std::string socketPath);
    ~SocketHidBackend() override;
    SocketHidBackend(const SocketHidBackend&) = delete;
    SocketHidBackend& operator=(const SocketHidBackend&) = delete;

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override;
    bool Open(const std::string& path) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool WriteReport(const uint8_t* data, size_t n) override;
    int ReadReport(uint8_t* dst, size_t max) override;
    bool WaitReadable(uint32_t ms) override;
    int LastError() const override { return lastError_; }
    std::string LastErrorText() const override { return lastErrorText_; }

    // Input reports kept for the program at most; older ones give way.
    static constexpr size_t kReportBuffers = 128;
    // How long an answer of the simulator may take.
    static constexpr int kAnswerTimeoutMs = 2000;

private:
    bool Connect();
    void Disconnect();
    bool Send(uint8_t kind, const std::vector<uint8_t>& payload = {});
    // Takes what the socket holds, waiting at most `ms` for the first bytes;
    // false when the connection is gone.
    bool Receive(int ms);
    // Waits for the next answer (kind 'L' or 'R'); unasked messages are kept.
    bool Await(uint8_t kind, hidsocket::Message& out);
    void Fail(int code, const std::string& text);

    std::string path_;
    int fd_ = -1;
    hidsocket::Reader reader_;
    std::deque<hidsocket::Message> answers_;
    std::deque<std::vector<uint8_t>> reports_;
    bool open_ = false;
    bool gone_ = false;
    int lastError_ = 0;
    std::string lastErrorText_;
};

}  // namespace isp
