#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/device_frames.h"

namespace isp::sim {

// A control panel of the family that updates its own expanders: it fetches
// named files from the program's file server piece by piece (0xFD requests in
// CRC-32 frames) and keeps what it received. A name may be anything the panel
// chooses to send, hostile names included (up to 32 bytes, NUL bytes too).
class FilePanel : public SimDevice {
public:
    struct Fetched {
        std::string name;
        uint32_t size = 0;          // as the server reported it
        std::vector<uint8_t> data;  // the bytes received, in order
        int replies = 0;
        bool done = false;
    };

    // Fetches `names` one after the other, `piece` bytes per request, starting
    // `startMs` after the first time step; a request without answer is sent
    // again after `retryMs`.
    FilePanel(std::vector<std::string> names, uint32_t piece, uint32_t startMs = 50, uint32_t retryMs = 300);

    void OnByte(uint8_t b, DeviceLink& link) override;
    void OnTime(DeviceLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override;

    // A raw request of the panel's own making (an odd length, a wrong first
    // byte), sent before the named files.
    void SendFirst(std::vector<uint8_t> body) { extra_.push_back(std::move(body)); }

    const std::vector<Fetched>& Results() const { return results_; }
    bool AllDone() const { return next_ >= results_.size(); }
    // Replies that were not of the layout the server promises.
    int malformedReplies = 0;

private:
    void SendRequest(DeviceLink& link);

    std::vector<Fetched> results_;
    uint32_t piece_;
    uint32_t startMs_;
    uint32_t retryMs_;
    std::optional<uint32_t> firstMs_;
    std::optional<uint32_t> dueMs_;
    size_t next_ = 0;
    uint32_t offset_ = 0;
    std::vector<std::vector<uint8_t>> extra_;
    RequestReader reader_{RequestFraming::Crc32};
};

}  // namespace isp::sim
