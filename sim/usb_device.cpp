/*
 * Turns output reports into whole requests and replies into input reports. A single report is a
 * request by itself; sequenced ones gather in stream_ until the one marked last, and the request
 * is then logged and passed to OnRequest. The derived device answers with Reply, which pads the
 * reports and, when sequenced, numbers them and spaces them in time. A sequenced report of the
 * wrong shape or order is counted and goes no further.
 */
#include "sim/usb_device.h"

#include <algorithm>

#include "sim/device_frames.h"

namespace isp::sim {

namespace {

constexpr uint8_t kSequencedReportId = 1;
constexpr uint8_t kLastReportBit = 0x80;
// Single reports: identifier 1 carries up to 32 bytes, identifier 2 up to 132.
constexpr uint8_t kShortReportId = 1, kLongReportId = 2;
constexpr size_t kShortReportBytes = 32, kLongReportBytes = 132;

}  // namespace

bool UsbRequest::StuffedBody(std::vector<uint8_t>& body) const {
    RequestReader reader(RequestFraming::Stuffed);
    for (uint8_t b : bytes) reader.Feed(b);
    Request r;
    if (!reader.Take(r)) return false;
    body = std::move(r.body);
    return true;
}

UsbHidDevice::UsbHidDevice(const UsbIdentity& identity, bool singleReports)
    : identity_(identity), single_(singleReports) {}

void UsbHidDevice::OnOutputReport(const uint8_t* report, size_t n, UsbBusLink& link) {
    if (n == 0) return;
    UsbRequest request;
    if (single_) {
        request.reportId = report[0];
        request.bytes.assign(report + 1, report + n);
    } else {
        if (n != kReportSize || report[0] != kSequencedReportId) {
            ++rejected_;
            return;
        }
        const int sequence = report[1] & 0x7F;
        // Sequence 0 starts afresh at any point, dropping a request left half gathered.
        if (sequence == 0) {
            stream_.clear();
            nextSequence_ = 0;
        }
        if (sequence != nextSequence_) {
            // A report out of order spoils the request; the next sequence 0 starts over.
            ++rejected_;
            // No sequence number equals -1, so the rest of the request is refused too.
            nextSequence_ = -1;
            return;
        }
        stream_.insert(stream_.end(), report + 2, report + kReportSize);
        ++nextSequence_;
        if (!(report[1] & kLastReportBit)) return;
        nextSequence_ = -1;
        const size_t count = static_cast<size_t>(stream_[0] << 8 | stream_[1]);
        request.firstReportMarker = stream_[0] == 0xFF && stream_[1] == 0xFF;
        const size_t available = stream_.size() - 2;
        // The count cuts off the last report's padding: a count of 70 spread over two reports
        // keeps 70 of the 122 bytes after it. A count beyond what came is limited to what came.
        request.bytes.assign(stream_.begin() + 2,
                             stream_.begin() + 2 + static_cast<long>(request.firstReportMarker
                                                                         ? available
                                                                         : std::min(count, available)));
    }
    if (logging_) log_.push_back(request);
    OnRequest(request, link);
}

void UsbHidDevice::Reply(UsbBusLink& link, const std::vector<uint8_t>& bytes, uint32_t delayMs) {
    if (single_) {
        const bool shortReply = bytes.size() <= kShortReportBytes;
        std::vector<uint8_t> report(1 + (shortReply ? kShortReportBytes : kLongReportBytes), 0);
        report[0] = shortReply ? kShortReportId : kLongReportId;
        // Bytes beyond 132 are cut off, and shorter replies keep the zeros behind them.
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), report.size() - 1)),
                  report.begin() + 1);
        link.SendReport(report, delayMs);
        return;
    }
    std::vector<uint8_t> stream = {static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    // Rounded up: 100 bytes make a stream of 102, hence two reports, the second with sequence byte
    // 0x81 and 40 stream bytes before its zeros, due 1 ms after the first.
    const size_t reports = (stream.size() + kStreamPerReport - 1) / kStreamPerReport;
    for (size_t i = 0; i < reports; ++i) {
        std::vector<uint8_t> report(kReportSize, 0);
        report[0] = kSequencedReportId;
        report[1] = static_cast<uint8_t>(i | (i + 1 == reports ? kLastReportBit : 0));
        for (size_t k = 0; k < kStreamPerReport && i * kStreamPerReport + k < stream.size(); ++k)
            report[2 + k] = stream[i * kStreamPerReport + k];
        link.SendReport(report, delayMs + static_cast<uint32_t>(i) * kReportGapMs);
    }
}

void UsbHidDevice::Restart(UsbBusLink& link, uint32_t absentMs) {
    // Detach comes first, as the bus ignores Attach for a device still attached. Reports not yet
    // delivered are lost, a reply just sent with a delay included.
    link.Detach();
    link.Attach(absentMs);
}

}  // namespace isp::sim
