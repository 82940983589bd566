/*
 * Plays a USB device that answers an identification request and, when a jump command is set,
 * restarts. OnRequest decodes the body, queues the reply and, for a jump, only notes the moment to
 * leave in restartAt_. NextWakeMs reports that moment and OnTime carries the restart out once it
 * has come.
 */
#include "sim/usb_ident_device.h"

#include "link/checks.h"
#include "link/usb_types.h"

namespace isp::sim {

namespace {

constexpr uint8_t kIdentify = 'Y';
constexpr char kReadyText[] = "ISP-Ready";
constexpr uint32_t kRestartAfterReplyMs = 10;

UsbIdentity IdentityOf(uint16_t vendorId, const UsbIdentConfig& c) {
    UsbIdentity id;
    id.vendorId = vendorId;
    id.productId = c.type;
    id.product = c.product;
    id.serialNumber = c.serialNumber;
    id.manufacturer = "isp-devsim";
    if (IsUsbSingleReportType(c.type)) {
        // Identifier 2 carries 132 bytes.
        id.inputReportLength = 133;
        id.outputReportLength = 133;
    }
    return id;
}

}  // namespace

UsbIdentDevice::UsbIdentDevice(uint16_t vendorId, const UsbIdentConfig& config)
    : UsbHidDevice(IdentityOf(vendorId, config), IsUsbSingleReportType(config.type)), config_(config) {}

std::vector<uint8_t> UsbIdentDevice::IdentificationReply() const {
    std::vector<uint8_t> r;
    r.reserve(3 + config_.version.size());
    r.push_back(static_cast<uint8_t>(config_.replyKind));
    r.insert(r.end(), config_.version.begin(), config_.version.end());
    // Type 41 at version 1.07 gives 57 31 2E 30 37 29 before the sum; a 'v' reply has no model
    // byte.
    if (config_.replyKind == 'W') r.push_back(config_.model.value_or(static_cast<uint8_t>(config_.type)));
    r.push_back(Sum8(r.data(), r.size()));
    return r;
}

void UsbIdentDevice::OnRequest(const UsbRequest& request, UsbBusLink& link) {
    std::vector<uint8_t> body;
    // A sequenced request that is not stuffed is read as its plain bytes.
    if (SingleReports() || !request.StuffedBody(body)) body = request.bytes;
    if (body.empty()) return;
    // A single report carries its body padded to the report's length.
    const bool whole = SingleReports() || body.size() == 1;
    if (body[0] == kIdentify && whole) {
        ++identifications_;
        Reply(link, IdentificationReply(), config_.replyDelayMs);
    } else if (config_.jumpCommand && body[0] == *config_.jumpCommand && whole) {
        ++restarts_;
        // The size less one leaves out the text's closing zero byte.
        Reply(link, std::vector<uint8_t>(kReadyText, kReadyText + sizeof kReadyText - 1), config_.replyDelayMs);
        // The ready text leaves before the device does.
        restartAt_ = link.NowMs() + config_.replyDelayMs + kRestartAfterReplyMs;
    }
}

void UsbIdentDevice::OnTime(UsbBusLink& link) {
    // The signed difference holds when the 32-bit clock wraps: due at 0xFFFFFFFB and read at 5, it
    // is 10 and counts as due.
    if (!restartAt_ || static_cast<int32_t>(link.NowMs() - *restartAt_) < 0) return;
    // Cleared first, so one jump gives one restart and no further wake.
    restartAt_.reset();
    Restart(link, config_.absentMs);
}

}  // namespace isp::sim
