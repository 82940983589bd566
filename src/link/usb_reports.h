#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/link_state.h"
#include "link/traffic_log.h"

namespace isp {

class HidBackend;
class Host;
class TrafficLog;

// The USB side of the link: a request body packed into the output reports of
// the chosen HID device, and the bytes of the reply the USB input handler
// reassembled in the UsbReplyBuffer.
class UsbReports {
public:
    UsbReports(UsbLinkState& usb, HidBackend* hid, Host& host, TrafficLog* log = nullptr)
        : usb_(usb), hid_(hid), host_(host), log_(log) {}

    // Sends one request; whatever reply was left unread is forgotten first.
    // `sequenced`: 64-byte reports numbered 0, 1, 2 carrying a byte count and the
    // request, else one report of the device's length. `routed`: a stuffed
    // sequenced request starts with 0xE1. Nothing is sent while no device is open.
    // Every report goes to the traffic log, the bytes made from `secrets` of the
    // body shown by their key.
    void Send(std::string_view body, bool sequenced, bool routed, const SecretSpans& secrets = {});

    // Hands out the next byte of the reassembled reply, if any.
    bool TakeReplyByte(uint8_t& b);

private:
    void SendSingle(std::string_view body, const SecretSpans& secrets);
    void SendSequenced(std::string_view body, bool routed, const SecretSpans& secrets);
    // Appends a byte to the output buffer and rewrites its count.
    void Append(uint8_t b);
    // A failed write is shown and otherwise ignored: the reply wait notices.
    void WriteReport(const uint8_t* report, size_t n, const SecretSpans& secrets);

    UsbLinkState& usb_;
    HidBackend* hid_;
    Host& host_;
    TrafficLog* log_;
};

}  // namespace isp
