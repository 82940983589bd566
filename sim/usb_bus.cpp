/*
 * Runs simulated devices against a wrapping millisecond clock: a report a device sends waits in
 * its port's queue until due, then moves to the arrived reports if the program has that device
 * open, or is dropped. Advance does this work, together with pending attachments and device
 * timers; it runs within the program's Enumerate, Open, Write and ReadReport, and when the virtual
 * clock moves. NextDueMs tells that clock where to stop next.
 */
#include "sim/usb_bus.h"

#include <algorithm>

namespace isp::sim {

namespace {

// Differences on the wrapping millisecond clock.
bool Due(uint32_t when, uint32_t now) { return static_cast<int32_t>(now - when) >= 0; }

}  // namespace

// One device's place on the bus. It outlives detachments, so the link handed to the device stays
// the same object until Remove, while the path changes with each attachment.
class UsbBus::Port final : public UsbBusLink {
public:
    Port(UsbBus& bus, SimUsbDevice& device) : bus_(bus), device_(device) {}

    uint32_t NowMs() const override { return bus_.clock_.NowMs(); }
    void SendReport(const std::vector<uint8_t>& report, uint32_t delayMs) override {
        if (!attached_) return;
        uint32_t due = NowMs() + delayMs;
        // A report never overtakes the one queued before it: at 100, with one due at 105, a report
        // without delay is also due at 105. Deliver relies on this, since it looks only at the
        // front.
        if (!queue_.empty() && !Due(queue_.back().first, due)) due = queue_.back().first;
        queue_.emplace_back(due, report);
    }
    void Detach() override {
        // Cancelled even when the device is off the bus, so a planned return does not happen after
        // a detach.
        pendingAttach_.reset();
        if (!attached_) return;
        attached_ = false;
        path_.clear();
        queue_.clear();
        // The handle stays open but gone: IsOpen holds until Close, and reports already in
        // arrived_ can still be read.
        if (bus_.open_ == this) {
            bus_.open_ = nullptr;
            bus_.openGone_ = true;
        }
    }
    void Attach(uint32_t afterMs) override {
        if (attached_) return;
        pendingAttach_ = NowMs() + afterMs;
        // Plugged in at once: seen before the next look at the bus.
        if (afterMs == 0 && !bus_.advancing_) bus_.Advance();
    }
    bool Attached() const override { return attached_; }

    UsbBus& bus_;
    SimUsbDevice& device_;
    bool attached_ = false;
    std::optional<uint32_t> pendingAttach_;
    std::string path_;
    std::string instance_;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> queue_;
};

UsbBus::UsbBus(Clock& clock, std::string pathPrefix) : clock_(clock), prefix_(std::move(pathPrefix)) {}

UsbBus::~UsbBus() = default;

UsbBus::Port* UsbBus::PortOf(const SimUsbDevice& device) const {
    for (const auto& p : ports_)
        if (&p->device_ == &device) return p.get();
    return nullptr;
}

void UsbBus::Attach(SimUsbDevice& device, uint32_t afterMs) {
    Port* p = PortOf(device);
    if (!p) {
        ports_.push_back(std::make_unique<Port>(*this, device));
        p = ports_.back().get();
    }
    p->Attach(afterMs);
}

void UsbBus::Detach(SimUsbDevice& device) {
    if (Port* p = PortOf(device)) p->Detach();
}

void UsbBus::Remove(SimUsbDevice& device) {
    Port* p = PortOf(device);
    if (!p) return;
    // Detaching first clears open_, which could otherwise point at the erased port.
    p->Detach();
    ports_.erase(std::remove_if(ports_.begin(), ports_.end(), [&](const auto& x) { return x.get() == p; }),
                 ports_.end());
}

std::string UsbBus::PathOf(const SimUsbDevice& device) const {
    const Port* p = PortOf(device);
    return p ? p->path_ : std::string();
}

UsbBusLink* UsbBus::LinkOf(SimUsbDevice& device) { return PortOf(device); }

std::vector<HidBackend::DeviceInfo> UsbBus::Enumerate(uint16_t vendorId) {
    Advance();
    std::vector<HidBackend::DeviceInfo> list;
    for (const auto& p : ports_) {
        if (!p->attached_) continue;
        const UsbIdentity& id = p->device_.Identity();
        if (vendorId != 0 && id.vendorId != vendorId) continue;
        list.push_back({p->path_, id.vendorId, id.productId, id.product, id.serialNumber, id.manufacturer,
                        id.inputReportLength, id.outputReportLength, p->instance_});
    }
    return list;
}

bool UsbBus::Open(const std::string& path, std::string& error) {
    // Comes before the lookup, so a failed open also leaves nothing open and no old reports.
    Close();
    Advance();
    for (const auto& p : ports_)
        if (p->attached_ && p->path_ == path) {
            open_ = p.get();
            return true;
        }
    error = "No such device";
    return false;
}

void UsbBus::Close() {
    open_ = nullptr;
    openGone_ = false;
    arrived_.clear();
}

bool UsbBus::Write(const uint8_t* report, size_t n) {
    Advance();
    if (!open_) return false;
    if (capture_) written_.emplace_back(report, report + n);
    Port& p = *open_;
    p.device_.OnOutputReport(report, n, p);
    // An answer due at once is in arrived_ by the time Write returns.
    Deliver(p);
    return true;
}

void UsbBus::Deliver(Port& port) {
    const uint32_t now = clock_.NowMs();
    while (!port.queue_.empty() && Due(port.queue_.front().first, now)) {
        // Nobody has the device open: the report is lost, as on a real bus.
        if (open_ == &port) arrived_.push_back(std::move(port.queue_.front().second));
        port.queue_.pop_front();
    }
}

void UsbBus::Advance() {
    if (advancing_) return;
    advancing_ = true;
    const uint32_t now = clock_.NowMs();
    // By index, as a callback may add a port and make ports_ reallocate; the Port itself stays put
    // behind its unique_ptr.
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& p = *ports_[i];
        if (p.pendingAttach_ && Due(*p.pendingAttach_, now)) {
            p.pendingAttach_.reset();
            p.attached_ = true;
            p.path_ = prefix_ + std::to_string(nextNumber_++);
            p.instance_ = "sim." + std::to_string(nextInstance_++);
            p.device_.OnAttach(p);
        }
        // Checked after OnAttach, which may itself have detached the device.
        if (!p.attached_) continue;
        // One call per pass, however many wake times have gone by. Deliver follows, so what OnTime
        // sends without delay can arrive in this same pass.
        if (auto wake = p.device_.NextWakeMs(); wake && Due(*wake, now)) p.device_.OnTime(p);
        Deliver(p);
    }
    advancing_ = false;
}

std::optional<uint32_t> UsbBus::NextDueMs() const {
    std::optional<uint32_t> next;
    const uint32_t now = clock_.NowMs();
    auto consider = [&](uint32_t t) {
        // Compares distances from now, so overdue moments come first and the wrap does no harm: at
        // 0xFFFFFFF0, 0xFFFFFFF8 is 8 away and 5 is 21 away.
        if (!next || static_cast<int32_t>(t - now) < static_cast<int32_t>(*next - now)) next = t;
    };
    for (const auto& p : ports_) {
        if (p->pendingAttach_) consider(*p->pendingAttach_);
        if (!p->attached_) continue;
        if (!p->queue_.empty()) consider(p->queue_.front().first);
        if (auto wake = p->device_.NextWakeMs()) consider(*wake);
    }
    return next;
}

// ---------------------------------------------------------------- virtual bus

class VirtualHidBus::Program final : public HidBackend {
public:
    explicit Program(UsbBus& bus) : bus_(bus) {}

    std::vector<DeviceInfo> Enumerate(uint16_t vendorId) override { return bus_.Enumerate(vendorId); }
    bool Open(const std::string& path) override { return bus_.Open(path, error_); }
    void Close() override { bus_.Close(); }
    bool IsOpen() const override { return bus_.IsOpen(); }
    bool WriteReport(const uint8_t* data, size_t n) override {
        if (bus_.Write(data, n)) return true;
        error_ = "No such device";
        return false;
    }
    int ReadReport(uint8_t* dst, size_t max) override {
        if (!bus_.IsOpen()) return -1;
        bus_.Advance();
        auto& arrived = bus_.Arrived();
        // Reports that arrived before the device went are read out first; only then does -1 tell
        // of the loss, while 0 means nothing yet.
        if (arrived.empty()) return bus_.OpenGone() ? -1 : 0;
        const std::vector<uint8_t> r = std::move(arrived.front());
        arrived.pop_front();
        const size_t n = std::min(max, r.size());
        std::copy(r.begin(), r.begin() + static_cast<long>(n), dst);
        return static_cast<int>(n);
    }
    // Answers at once, without waiting or moving the clock. A device gone counts as readable, so
    // that the caller goes on to read the -1.
    bool WaitReadable(uint32_t) override { return !bus_.Arrived().empty() || bus_.OpenGone(); }
    std::string LastErrorText() const override { return error_; }

private:
    UsbBus& bus_;
    std::string error_;
};

VirtualHidBus::VirtualHidBus(VirtualClock& clock)
    : clock_(clock), bus_(clock, kPathPrefix), program_(std::make_unique<Program>(bus_)) {
    clock_.AddListener(this);
}

VirtualHidBus::~VirtualHidBus() { clock_.RemoveListener(this); }

HidBackend& VirtualHidBus::ProgramEnd() { return *program_; }

void VirtualHidBus::OnClockAdvanced(uint32_t) { bus_.Advance(); }

}  // namespace isp::sim
