#include "link/usb_reports.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "link/frame_bytes.h"
#include "link/frames_out.h"
#include "platform/hid_backend.h"

namespace isp {

namespace {

// Single-report devices: report 1 carries up to 32 bytes, report 2 up to 132.
constexpr size_t kShortReportBody = 32;
constexpr size_t kShortReportLength = 33, kLongReportLength = 133;

// Sequenced devices: 64-byte reports, the id, the sequence byte, 62 stream bytes.
constexpr size_t kSequencedReport = 64, kPerReport = 62;
constexpr uint8_t kLastReport = 0x80;
constexpr uint8_t kUnit1Route = 0xE1;

}  // namespace

void UsbReports::Send(std::string_view body, bool sequenced, bool routed) {
    usb_.ByteCount = 0;
    if (!hid_ || !hid_->IsOpen()) return;
    if (sequenced) SendSequenced(body, routed);
    else SendSingle(body);
}

bool UsbReports::TakeReplyByte(uint8_t& b) {
    if (usb_.ByteCount <= 0) return false;
    bool delivered = false;
    if (usb_.ReadPosition >= 0 && usb_.ReadPosition < UsbLinkState::kReplySize) {
        b = usb_.ReplyBuffer[static_cast<size_t>(usb_.ReadPosition++)];
        delivered = true;
    }
    --usb_.ByteCount;
    return delivered;
}

void UsbReports::SendSingle(std::string_view body) {
    uint8_t report[UsbLinkState::kOutputSize] = {};
    report[0] = body.size() <= kShortReportBody ? 1 : 2;
    std::copy(BytesOf(body), BytesOf(body) + body.size(), report + 1);
    size_t n = usb_.OutputReportLength != 0 ? usb_.OutputReportLength
                                            : (report[0] == 1 ? kShortReportLength : kLongReportLength);
    n = std::max(n, body.size() + 1);
    WriteReport(report, std::min<size_t>(n, sizeof report));
}

void UsbReports::SendSequenced(std::string_view body, bool routed) {
    usb_.OutputBuffer.fill(0);
    usb_.OutputCount = 0;
    if (usb_.Stuffing) {
        // The same stuffed layout as the classic serial frame, never scrambled.
        if (routed) Append(kUnit1Route);
        BuildStuffedFrame(
            body, [this](uint8_t b) { Append(b); }, [](uint8_t b) { return b; }, [] {});
    } else {
        for (char c : body) Append(static_cast<uint8_t>(c));
    }

    const uint16_t count = usb_.OutputCount;
    if (usb_.FirstReportMarker) {
        usb_.FirstReportMarker = false;
        usb_.OutputBuffer[0] = 0xFF;
        usb_.OutputBuffer[1] = 0xFF;
    }
    for (size_t seq = 0;; ++seq) {
        uint8_t report[kSequencedReport] = {};
        report[0] = 1;
        report[1] = static_cast<uint8_t>(seq);
        // The last report may reach past the buffer; what lies beyond is sent as zeros.
        for (size_t i = 0; i < kPerReport; ++i) {
            size_t at = kPerReport * seq + i;
            if (at < usb_.OutputBuffer.size()) report[2 + i] = usb_.OutputBuffer[at];
        }
        const bool last = kPerReport * seq + 60 >= count;
        if (last) report[1] |= kLastReport;
        WriteReport(report, kSequencedReport);
        if (last) break;
    }
}

void UsbReports::Append(uint8_t b) {
    if (usb_.OutputCount >= UsbLinkState::kOutputSize - 2) return;
    usb_.OutputBuffer[2 + usb_.OutputCount++] = b;
    usb_.OutputBuffer[0] = static_cast<uint8_t>(usb_.OutputCount >> 8);
    usb_.OutputBuffer[1] = static_cast<uint8_t>(usb_.OutputCount);
}

void UsbReports::WriteReport(const uint8_t* report, size_t n) {
    if (hid_->WriteReport(report, n)) return;
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(hid_->LastError()));
    std::string text = hid_->LastErrorText();
    if (text.empty()) text = "device write failed";
    host_.Panel().AMadd("WRITE ERROR: " + text + " (" + code + ")");
}

}  // namespace isp
