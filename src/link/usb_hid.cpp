#include "link/usb_hid.h"

#include <algorithm>
#include <cstdio>

#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "link/link.h"
#include "link/usb_types.h"
#include "platform/clock.h"

namespace isp {

namespace {

// Sequenced replies: 64-byte reports of identifier 1, a sequence byte (bit 7 on
// the last report) and 62 bytes of the reply stream, which begins with a 16-bit
// big-endian count. A reply spans at most three reports.
constexpr uint8_t kSequencedReportId = 1;
constexpr size_t kSequencedDataSize = 63;  // after the report identifier
constexpr int32_t kStreamPerReport = 62;
constexpr int32_t kLastSequence = 2;
constexpr uint8_t kLastReportBit = 0x80;

// Single reports: identifier 1 carries 32 reply bytes, identifier 2 carries 132.
constexpr int32_t kShortReplyBytes = 32, kLongReplyBytes = 132;

// The largest report hidraw hands over, plus its identifier.
constexpr size_t kMaxInputReport = 4096 + 1;

// The device choice: a device that reprograms itself is watched leaving the bus
// every 50 ms, at most 250 times.
constexpr uint32_t kSelfDownCheckMs = 50;
constexpr int kSelfDownChecks = 250;
constexpr uint32_t kWaitEndMs = 200;
constexpr uint32_t kAwaitEndMs = 199;
constexpr uint32_t kReturnPauseMs = 500;

// The list box grows upwards by one entry height for every entry beyond two,
// keeping this much of the status panel above it.
constexpr int kListEntryHeight = 14;
constexpr int kListBaseHeight = 32;
constexpr int kListMarginAbovePanel = 20;

bool SameAttachment(const HidBackend::DeviceInfo& a, const HidBackend::DeviceInfo& b) {
    return a.path == b.path && a.instance == b.instance;
}

bool Contains(const std::vector<HidBackend::DeviceInfo>& list, const HidBackend::DeviceInfo& d) {
    return std::any_of(list.begin(), list.end(), [&](const auto& x) { return SameAttachment(x, d); });
}

}  // namespace

UsbHid::UsbHid(UsbHidState& hid, UsbLinkState& usb, RunControl& run, WindowState& window, Host& host, Clock& clock,
               HidBackend* backend, uint16_t vendorCode, std::function<bool(uint16_t)> carries)
    : hid_(hid),
      usb_(usb),
      run_(run),
      window_(window),
      host_(host),
      clock_(clock),
      backend_(backend),
      vendorCode_(vendorCode),
      carries_(std::move(carries)) {}

bool UsbHid::UsbLink() const { return UsbLinkHolds(run_); }

bool UsbHid::UsbMultiReport() const { return UsbMultiReportHolds(run_); }

std::string UsbHid::DeviceName(const HidBackend::DeviceInfo& device) {
    std::string labels = "V/I";
    char ids[16];
    std::snprintf(ids, sizeof ids, "%.4x %.4x", static_cast<unsigned>(device.vendorId),
                  static_cast<unsigned>(device.productId));
    std::string values = ids;
    auto part = [&](const char* label, const std::string& text) {
        if (text.empty()) return;
        labels += label;
        values += " " + text;
    };
    part("/N", device.product);
    part("/S", device.serialNumber);
    part("/M", device.manufacturer);
    std::string name = labels + " = " + values;
    if (name.size() > kMaxText) name.resize(kMaxText);
    return name;
}

// ------------------------------------------------------------------ events

bool UsbHid::Serve() {
    if (!backend_) return false;
    bool took = false;
    if (HasDevice()) {
        uint8_t report[kMaxInputReport];
        for (int i = 0; i < kReportsPerServe; ++i) {
            const int n = backend_->ReadReport(report, sizeof report);
            if (n == 0) break;
            if (n < 0) {
                // The device went away under its open handle: a removal, seen
                // before the next look at the attached devices.
                HIDRemoval(*hid_.HidDevice);
                if (HasDevice()) Detach();
                break;
            }
            HIDData(report[0], report + 1, static_cast<size_t>(n - 1));
            took = true;
        }
    }
    if (!hid_.Enumerated || WrapSub(clock_.NowMs(), hid_.LastEnumerationMs) >= kEnumerationPeriodMs) {
        // The first look counts as a change: the list is built once at start.
        const bool first = !hid_.Enumerated;
        // Arrivals not yet opened are tried again at every look.
        if (first || !hid_.PendingArrivals.empty() || backend_->AttachedMayHaveChanged()) {
            if (Enumerate() || first) RebuildList();
        } else {
            // The backend saw no device come or go: nothing to compare.
            hid_.LastEnumerationMs = clock_.NowMs();
        }
    }
    return took;
}

bool UsbHid::Enumerate() {
    std::vector<HidBackend::DeviceInfo> now;
    // Without the maker's identifier no device can pass the filter.
    if (backend_ && vendorCode_ != 0) now = backend_->Enumerate(vendorCode_);
    hid_.LastEnumerationMs = clock_.NowMs();
    hid_.Enumerated = true;

    std::vector<HidBackend::DeviceInfo> removed, arrived;
    for (const auto& d : hid_.Attached)
        if (!Contains(now, d)) removed.push_back(d);
    for (const auto& d : now)
        if (!Contains(hid_.Attached, d)) arrived.push_back(d);
    hid_.Attached = std::move(now);

    for (const auto& d : removed) HIDRemoval(d);
    auto& pending = hid_.PendingArrivals;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const auto& d) { return !Contains(hid_.Attached, d); }),
                  pending.end());
    // An awaited device that could not be opened at its arrival is tried again.
    const std::vector<HidBackend::DeviceInfo> retry = pending;
    pending.clear();
    for (const auto& d : retry) HIDArrival(d);
    for (const auto& d : arrived) HIDArrival(d);
    return !removed.empty() || !arrived.empty();
}

void UsbHid::HIDChange() {
    Enumerate();
    RebuildList();
}

bool UsbHid::Passes(const HidBackend::DeviceInfo& device) const {
    return device.vendorId == vendorCode_ && vendorCode_ != 0 &&
           IsUsbProductListed(device.productId, run_.DeviceType, carries_);
}

void UsbHid::RebuildList() {
    // The list belongs to USB images; other device changes leave it alone.
    if (!UsbLink()) return;
    hid_.List.clear();
    for (const auto& d : hid_.Attached)
        if (Passes(d)) hid_.List.push_back({DeviceName(d), d});
    ShowChosenLink();
}

void UsbHid::ShowChosenLink() {
    if (hid_.List.size() == 1) {
        const auto& d = hid_.List.front().device;
        window_.statusPanel1 = " " + d.product + "  " + d.serialNumber;
    } else {
        window_.statusPanel1.assign(1, ' ');
    }
    host_.ApplyWindowState();
}

void UsbHid::HIDArrival(const HidBackend::DeviceInfo& device) {
    if (!UsbLink() || !hid_.WaitForArrival || DeviceName(device) != hid_.HidDeviceName) return;
    hid_.WaitForArrival = false;
    Detach();
    if (!Attach(device)) {
        // Access to a device node may be granted a moment after it appears.
        hid_.WaitForArrival = true;
        if (!Contains(hid_.PendingArrivals, device)) hid_.PendingArrivals.push_back(device);
    }
}

void UsbHid::HIDRemoval(const HidBackend::DeviceInfo& device) {
    if (!UsbLink() || !HasDevice() || !SameAttachment(*hid_.HidDevice, device)) return;
    Detach();
    // The chosen device was pulled out: the run ends as if Stop was pressed.
    run_.AbortFlag = true;
    run_.StopPressed = true;
}

void UsbHid::HIDData(uint8_t reportId, const uint8_t* data, size_t size) {
    if (!UsbLink()) return;
    auto& buffer = usb_.ReplyBuffer;
    if (UsbMultiReport()) {
        if (size != kSequencedDataSize || reportId != kSequencedReportId) return;
        const uint8_t sequenceByte = data[0];
        const int32_t sequence = sequenceByte & 0x7F;
        if (sequence == 0 || usb_.NextSequence > kLastSequence) usb_.NextSequence = 0;
        if (sequence != usb_.NextSequence) return;
        std::copy(data + 1, data + 1 + kStreamPerReport, buffer.begin() + kStreamPerReport * usb_.NextSequence);
        if (!(sequenceByte & kLastReportBit)) {
            ++usb_.NextSequence;
            return;
        }
        // Complete. A count beyond the bytes these reports carried would hand
        // out what is left of an older reply: it is cut to what arrived.
        const int32_t carried = kStreamPerReport * (usb_.NextSequence + 1) - 2;
        usb_.NextSequence = 0;
        const int32_t count = buffer[0] * 256 + buffer[1];
        std::copy(buffer.begin() + 2, buffer.end(), buffer.begin());
        usb_.ReadPosition = 0;
        usb_.ByteCount = std::min(count, carried);
        return;
    }
    // A single report is the whole reply. Whatever its identifier promises
    // beyond the bytes delivered reads as zeros, not as an older reply, and
    // nothing beyond the buffer is taken.
    const size_t copied = std::min(size, static_cast<size_t>(UsbLinkState::kReplySize));
    std::copy(data, data + copied, buffer.begin());
    int32_t count = reportId == 1   ? kShortReplyBytes
                    : reportId == 2 ? kLongReplyBytes
                                    : static_cast<int32_t>(std::min<size_t>(size, UsbLinkState::kReplySize));
    if (static_cast<size_t>(count) > copied) std::fill(buffer.begin() + copied, buffer.begin() + count, 0);
    usb_.ReadPosition = 0;
    usb_.ByteCount = count;
}

void UsbHid::LBhiddevsDblClick(int index) {
    if (!UsbLink() || hid_.List.empty() || index < 0 || index >= static_cast<int>(hid_.List.size())) return;
    Detach();
    const HidListEntry entry = hid_.List[static_cast<size_t>(index)];
    if (!Attach(entry.device)) {
        ShowOpenFailure();
        return;
    }
    hid_.HidDeviceName = entry.name;
}

// ------------------------------------------------------------- the run

bool UsbHid::Attach(const HidBackend::DeviceInfo& device) {
    hid_.HidDevice.reset();
    if (!backend_ || !backend_->Open(device.path)) return false;
    hid_.HidDevice = device;
    usb_.OutputReportLength = device.outputReportLength;
    return true;
}

void UsbHid::Detach() {
    if (backend_ && backend_->IsOpen()) backend_->Close();
    hid_.HidDevice.reset();
}

void UsbHid::ReleaseHidDevice() { Detach(); }

void UsbHid::ShowOpenFailure() {
    std::string why = backend_ ? backend_->LastErrorText() : std::string();
    if (why.empty()) why = "access refused";
    host_.Panel().AMadd("USB device cannot be opened: " + why);
}

bool UsbHid::Failed(const std::string& line) {
    host_.Panel().AMadd(line);
    host_.Panel().AMstatus("ERROR", 4, kAttrError);
    return false;
}

bool UsbHid::SelectUsbDevice(Link& link, bool selfUpdateWait) {
    TAMStatus& panel = host_.Panel();
    if (!backend_) return Failed("USB HID is not available");
    if (vendorCode_ == 0) return Failed("Setting [usb] vendor_id missing");
    // A device chosen earlier in the run (before its restart) is let go first:
    // that it leaves the bus now is no removal during the run.
    Detach();
    // The list as it stands for this image: the product filter follows the
    // loaded type, and the last device change may have come while another
    // image (or a serial port) was chosen.
    HIDChange();

    const uint16_t type = run_.DeviceType;
    if (hid_.List.size() == 1 && LeavesBusToSelfUpdate(type) && selfUpdateWait) {
        panel.AMadd("Waiting for USB self down");
        for (int i = 0; i < kSelfDownChecks && !hid_.List.empty() && !run_.AbortFlag; ++i) link.Pause(kSelfDownCheckMs);
        if (hid_.List.empty())
            panel.AMstatus("ok", 0, kAttrNormal);
        else
            panel.AMstatus("error", 0, kAttrError);
    }
    Detach();

    if (hid_.List.size() != 1) {
        const bool waiting = IsUsbSelfCompleting(type) && selfUpdateWait;
        if (hid_.List.empty()) panel.AMadd(waiting ? "Waiting for end of programming" : "Plug the USB cable");
        if (hid_.List.size() >= 2) {
            panel.AMadd("Select USB device");
            const int room = window_.HidListTop - window_.StatusPanelTop - kListMarginAbovePanel;
            const int extra = std::min((static_cast<int>(hid_.List.size()) - 2) * kListEntryHeight, room);
            window_.LBhiddevsTop = window_.HidListTop - extra;
            window_.LBhiddevsHeight = extra + kListBaseHeight;
            window_.LBhiddevsVisible = true;
            window_.LBhiddevsEnabled = true;
            window_.focusToHidList = true;
            host_.ApplyWindowState();
        }
        const uint32_t passive = UsbChoiceTimeoutMs(type, waiting);
        run_.TimeoutMs = passive;
        auto outOfTime = [&] { return waiting && run_.TimeoutMs < kWaitEndMs; };
        do {
            if (waiting && passive != 0)
                panel.AMprogress(static_cast<int32_t>(passive - run_.TimeoutMs), static_cast<int32_t>(passive), 1);
            link.TickTimers();
        } while (hid_.List.size() != 1 && !run_.AbortFlag && !HasDevice() && !outOfTime());
        window_.LBhiddevsVisible = false;
        window_.LBhiddevsEnabled = false;
        host_.ApplyWindowState();
        if (run_.AbortFlag || outOfTime()) return false;
        panel.AMstatus("ok", 4, kAttrNormal);
    }

    if (hid_.List.size() == 1) {
        const HidListEntry entry = hid_.List.front();
        Detach();
        if (!Attach(entry.device)) {
            ShowOpenFailure();
            panel.AMstatus("ERROR", 4, kAttrError);
            return false;
        }
        hid_.HidDeviceName = entry.name;
    }
    return true;
}

bool UsbHid::AwaitReturn(Link& link, uint32_t timeoutMs, bool pause) {
    Detach();
    hid_.WaitForArrival = true;
    hid_.PendingArrivals.clear();
    if (pause) link.Pause(kReturnPauseMs);
    run_.TimeoutMs = timeoutMs;
    do {
        link.TickTimers();
    } while (!HasDevice() && run_.TimeoutMs > kAwaitEndMs && !run_.AbortFlag);
    hid_.WaitForArrival = false;
    hid_.PendingArrivals.clear();
    if (!HasDevice()) run_.AbortFlag = true;
    return HasDevice();
}

}  // namespace isp
