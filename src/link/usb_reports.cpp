/*
 * Packs a request body into output reports for the open HID device and hands back, byte by byte,
 * the reply gathered in UsbLinkState. Send takes one of two layouts: a single report sized for the
 * device, or a numbered series cut from OutputBuffer, which Append fills behind a two-byte count.
 * Both end in WriteReport, which logs before it writes. Secret spans start as body positions and
 * are shifted at each packing step to stay on the same bytes.
 */
#include "link/usb_reports.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

void UsbReports::Send(std::string_view body, bool sequenced, bool routed, const SecretSpans& secrets) {
    usb_.ByteCount = 0;
    // WriteReport uses hid_ without a check of its own, so this test has to come before either
    // layout.
    if (!hid_ || !hid_->IsOpen()) return;
    if (sequenced) SendSequenced(body, routed, secrets);
    else SendSingle(body, secrets);
}

bool UsbReports::TakeReplyByte(uint8_t& b) {
    if (usb_.ByteCount <= 0) return false;
    bool delivered = false;
    // With ReadPosition outside the buffer no byte is delivered, yet the count below still falls,
    // so it runs down to zero all the same.
    if (usb_.ReadPosition >= 0 && usb_.ReadPosition < UsbLinkState::kReplySize) {
        b = usb_.ReplyBuffer[static_cast<size_t>(usb_.ReadPosition++)];
        delivered = true;
    }
    --usb_.ByteCount;
    return delivered;
}

void UsbReports::SendSingle(std::string_view body, const SecretSpans& secrets) {
    uint8_t report[UsbLinkState::kOutputSize] = {};
    report[0] = body.size() <= kShortReportBody ? 1 : 2;
    std::copy(BytesOf(body), BytesOf(body) + body.size(), report + 1);
    // A body of 32 bytes gives report 1 and a default length of 33 with the identifier; 33 bytes
    // give report 2 and 133. A non-zero OutputReportLength replaces the default, but n is raised
    // to hold the body and its identifier.
    size_t n = usb_.OutputReportLength != 0 ? usb_.OutputReportLength
                                            : (report[0] == 1 ? kShortReportLength : kLongReportLength);
    n = std::max(n, body.size() + 1);
    SecretSpans inReport;
    for (const SecretSpan& s : secrets) inReport.push_back({1 + s.from, s.length, s.key});
    WriteReport(report, std::min<size_t>(n, sizeof report), inReport);
}

void UsbReports::SendSequenced(std::string_view body, bool routed, const SecretSpans& secrets) {
    usb_.OutputBuffer.fill(0);
    usb_.OutputCount = 0;
    // Where the secret body bytes land in the output buffer (after its two count
    // bytes); in the stuffed layout through the check made over them.
    SecretSpans inBuffer;
    if (usb_.Stuffing) {
        // The same stuffed layout as the classic serial frame, never scrambled.
        if (routed) Append(kUnit1Route);
        size_t bodyIndex = 0;
        std::vector<size_t> start(secrets.size(), SIZE_MAX);
        BuildStuffedFrame(
            body, [this](uint8_t b) { Append(b); },
            [&](uint8_t b) {
                // The byte goes back unchanged; this only notes the position the next Append will
                // write to. A span whose start is not met keeps SIZE_MAX and is dropped below.
                for (size_t i = 0; i < secrets.size(); ++i)
                    if (bodyIndex == secrets[i].from && secrets[i].length != 0) start[i] = 2u + usb_.OutputCount;
                return b;
            },
            [&] { ++bodyIndex; });
        const size_t checkEnd = 2u + usb_.OutputCount - 2;  // before 00 "i"
        for (size_t i = 0; i < secrets.size(); ++i)
            if (start[i] < checkEnd) inBuffer.push_back({start[i], checkEnd - start[i], secrets[i].key});
    } else {
        for (char c : body) Append(static_cast<uint8_t>(c));
        for (const SecretSpan& s : secrets) inBuffer.push_back({2 + s.from, s.length, s.key});
    }

    const uint16_t count = usb_.OutputCount;
    // Has to follow the last Append, which would write the count over the marker. The loop below
    // works from the saved count, so the marker does not change how many reports go out.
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
        // The stream is count + 2 bytes long, so report seq is the last when 62 * seq + 62 reaches
        // count + 2. A count of 60 fills one report (0x80); 61 needs a second one, numbered 0x81.
        const bool last = kPerReport * seq + 60 >= count;
        if (last) report[1] |= kLastReport;
        SecretSpans inReport;
        const size_t first = kPerReport * seq, end = first + kPerReport;
        // Cuts each span to this report's 62 bytes. A span at 60 of length 5 becomes 2 bytes at 62
        // in report 0 and 3 bytes at 2 in report 1.
        for (const SecretSpan& s : inBuffer) {
            const size_t from = std::max(s.from, first), to = std::min(s.from + s.length, end);
            if (from < to) inReport.push_back({2 + from - first, to - from, s.key});
        }
        WriteReport(report, kSequencedReport, inReport);
        if (last) break;
    }
}

void UsbReports::Append(uint8_t b) {
    if (usb_.OutputCount >= UsbLinkState::kOutputSize - 2) return;
    usb_.OutputBuffer[2 + usb_.OutputCount++] = b;
    usb_.OutputBuffer[0] = static_cast<uint8_t>(usb_.OutputCount >> 8);
    usb_.OutputBuffer[1] = static_cast<uint8_t>(usb_.OutputCount);
}

void UsbReports::WriteReport(const uint8_t* report, size_t n, const SecretSpans& secrets) {
    if (log_) log_->UsbReport(true, report, n, secrets);
    if (hid_->WriteReport(report, n)) return;
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(hid_->LastError()));
    std::string text = hid_->LastErrorText();
    if (text.empty()) text = "device write failed";
    host_.Panel().AMadd("WRITE ERROR: " + text + " (" + code + ")");
}

}  // namespace isp
