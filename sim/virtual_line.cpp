#include "sim/virtual_line.h"

#include <algorithm>
#include <cerrno>

namespace isp::sim {

namespace {

// A byte sent at one speed and sampled at another comes out as something else;
// which pattern exactly depends on the two speeds, what matters to a test is
// that no check value survives it.
uint8_t Garbled(uint8_t b) { return static_cast<uint8_t>(((b << 1) | (b >> 7)) ^ 0xA5); }

}  // namespace

// The program's end: a SerialBackend over the line.
class VirtualLine::Program final : public SerialBackend {
public:
    explicit Program(VirtualLine& line) : line_(line) {}

    std::vector<std::string> ListPorts() override { return {line_.path_}; }

    bool Open(const std::string& path, uint32_t baud) override {
        if (path != line_.path_) {
            line_.lastError_ = ENOENT;
            return false;
        }
        line_.Sync();
        line_.open_ = true;
        line_.dropped_ = false;
        ++line_.opens_;
        line_.baud_ = baud;
        line_.parity_ = Parity::None;
        line_.programRx_.clear();
        line_.lastError_ = 0;
        line_.NotifySettings();
        return true;
    }

    bool SetParity(Parity p) override {
        if (!line_.open_) {
            line_.lastError_ = EBADF;
            return false;
        }
        if (line_.likePty_) {
            line_.lastError_ = EINVAL;
            return p == Parity::None;
        }
        line_.parity_ = p;
        line_.lastError_ = 0;
        line_.NotifySettings();
        return true;
    }

    void Close() override {
        if (!line_.open_) return;
        line_.open_ = false;
        line_.programRx_.clear();
        // Closing a real port drops its modem lines.
        if (line_.dtr_ || line_.rts_) {
            line_.dtr_ = line_.rts_ = false;
            line_.NotifyLines();
        }
    }

    bool IsOpen() const override { return line_.open_; }

    // A dropped line shows something to read that cannot be read.
    size_t BytesWaiting() override {
        if (!line_.open_) return 0;
        return line_.dropped_ ? 1 : line_.programRx_.size();
    }

    size_t Read(uint8_t* dst, size_t max) override {
        if (!line_.open_) {
            line_.lastError_ = EBADF;
            return 0;
        }
        if (line_.dropped_) {
            line_.lastError_ = EIO;
            return 0;
        }
        size_t n = std::min(max, line_.programRx_.size());
        for (size_t i = 0; i < n; ++i) {
            dst[i] = line_.programRx_.front();
            line_.programRx_.pop_front();
        }
        line_.lastError_ = 0;
        return n;
    }

    size_t Write(const uint8_t* src, size_t n) override {
        if (!line_.open_) {
            line_.lastError_ = EBADF;
            return 0;
        }
        line_.Sync();
        line_.lastError_ = 0;
        // A pulled cable takes the bytes and loses them.
        if (line_.plugged_ && !line_.dropped_) line_.Queue(line_.toDevice_, src, n, line_.nowNs_, false);
        return n;
    }

    // The virtual line never blocks: time only moves when the test's host pumps.
    bool WaitReadable(uint32_t) override { return BytesWaiting() > 0; }

    bool SetDtr(bool on) override { return SetLine(line_.dtr_, on); }
    bool SetRts(bool on) override { return SetLine(line_.rts_, on); }
    bool GetCts(bool& on) override {
        if (!line_.open_ || line_.likePty_) {
            line_.lastError_ = line_.open_ ? ENOTTY : EBADF;
            return false;
        }
        on = line_.cts_;
        return true;
    }
    int LastError() const override { return line_.lastError_; }

private:
    bool SetLine(bool& state, bool on) {
        if (!line_.open_ || line_.likePty_) {
            line_.lastError_ = line_.open_ ? ENOTTY : EBADF;
            return false;
        }
        line_.lastError_ = 0;
        if (state != on) {
            state = on;
            line_.NotifyLines();
        }
        return true;
    }

    VirtualLine& line_;
};

// One device's end of the line.
class VirtualLine::Port final : public DeviceLink {
public:
    Port(VirtualLine& line, SimDevice& device) : line_(line), device_(device) {}

    uint32_t NowMs() const override { return line_.clock_.NowMs(); }
    void Send(const uint8_t* p, size_t n, uint32_t delayMs) override {
        line_.Sync();
        if (!line_.plugged_ || line_.dropped_) return;
        uint64_t start = (line_.delivering_ ? line_.eventNs_ : line_.nowNs_) + uint64_t{delayMs} * 1000000;
        line_.Queue(line_.toProgram_, p, n, start, Mismatched());
    }
    void Unplug() override { line_.Unplug(); }
    void Plug() override { line_.Plug(); }
    uint32_t LineBaud() const override { return line_.open_ ? line_.baud_ : 0; }

    bool Mismatched() const { return Mismatched(line_.baud_); }
    // A byte sent at `baud` reaches a device listening at another speed garbled.
    bool Mismatched(uint32_t baud) const {
        uint32_t own = device_.DeviceBaud();
        return own != 0 && baud != 0 && own != baud;
    }
    SimDevice& Device() { return device_; }

private:
    VirtualLine& line_;
    SimDevice& device_;
};

VirtualLine::VirtualLine(VirtualClock& clock, std::string path)
    : clock_(clock), path_(std::move(path)), program_(std::make_unique<Program>(*this)), lastMs_(clock.NowMs()) {
    clock_.AddListener(this);
}

VirtualLine::~VirtualLine() { clock_.RemoveListener(this); }

SerialBackend& VirtualLine::ProgramEnd() { return *program_; }

void VirtualLine::Attach(SimDevice& device) {
    if (PortOf(device)) return;
    ports_.push_back(std::make_unique<Port>(*this, device));
}

void VirtualLine::Detach(SimDevice& device) {
    std::erase_if(ports_, [&](const std::unique_ptr<Port>& p) { return &p->Device() == &device; });
}

VirtualLine::Port* VirtualLine::PortOf(SimDevice& device) {
    for (auto& p : ports_)
        if (&p->Device() == &device) return p.get();
    return nullptr;
}

DeviceLink* VirtualLine::LinkOf(SimDevice& device) { return PortOf(device); }

void VirtualLine::SetFaults(const FaultPlan& plan) {
    // Two independent streams from one seed, so that the faults of one direction
    // do not shift when the traffic of the other changes.
    toDevice_.faults = ByteFaults(plan.toDevice, plan.seed);
    toProgram_.faults = ByteFaults(plan.toProgram, plan.seed ^ 0x5DEECE66Dull);
}

std::vector<uint8_t> VirtualLine::BytesReceivedByDevice() const {
    std::vector<uint8_t> v;
    for (const TimedByte& b : toDevice_.capture) v.push_back(b.value);
    return v;
}

std::vector<uint8_t> VirtualLine::BytesReceivedByProgram() const {
    std::vector<uint8_t> v;
    for (const TimedByte& b : toProgram_.capture) v.push_back(b.value);
    return v;
}

void VirtualLine::ClearCapture() {
    toDevice_.capture.clear();
    toProgram_.capture.clear();
}

uint64_t VirtualLine::ByteTimeNs(uint32_t baud) { return CharacterTimeNs(LineFraming{baud}); }

void VirtualLine::Sync() {
    uint32_t now = clock_.NowMs();
    nowNs_ += uint64_t{static_cast<uint32_t>(now - lastMs_)} * 1000000;
    lastMs_ = now;
}

void VirtualLine::Queue(Direction& d, const uint8_t* p, size_t n, uint64_t startNs, bool garble) {
    LineFraming framing;
    framing.baud = baud_;
    framing.parity = parity_ != SerialBackend::Parity::None;
    uint8_t out[2];
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = d.line.Carry(startNs, framing);
        size_t k = d.faults.Pass(garble ? Garbled(p[i]) : p[i], out);
        for (size_t j = 0; j < k; ++j) d.flight.push_back({t, out[j], baud_});
    }
}

void VirtualLine::OnClockAdvanced(uint32_t) {
    Sync();
    Deliver();
}

void VirtualLine::Deliver() {
    delivering_ = true;
    // Requests first: a reply to a byte that arrived early in this millisecond
    // may itself arrive before the millisecond is over.
    while (!toDevice_.flight.empty() && toDevice_.flight.front().atNs <= nowNs_) {
        Flight f = toDevice_.flight.front();
        toDevice_.flight.pop_front();
        if (!plugged_) continue;
        if (capture_) toDevice_.capture.push_back({f.atNs / 1000, f.value});
        eventNs_ = f.atNs;
        // A device may detach itself or others while handling a byte; walk by index.
        for (size_t i = 0; i < ports_.size(); ++i) {
            Port& port = *ports_[i];
            port.Device().OnByte(port.Mismatched(f.baud) ? Garbled(f.value) : f.value, port);
        }
    }
    eventNs_ = nowNs_;
    while (!toProgram_.flight.empty() && toProgram_.flight.front().atNs <= nowNs_) {
        Flight f = toProgram_.flight.front();
        toProgram_.flight.pop_front();
        if (!plugged_ || !open_ || dropped_) continue;
        if (capture_) toProgram_.capture.push_back({f.atNs / 1000, f.value});
        programRx_.push_back(f.value);
    }
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnTime(*ports_[i]);
    delivering_ = false;
}

void VirtualLine::NotifyLines() {
    modemHistory_.push_back({clock_.NowMs(), dtr_, rts_});
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnModemLines(dtr_, rts_, *ports_[i]);
}

void VirtualLine::NotifySettings() {
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnLineSettings(baud_, parity_, *ports_[i]);
}

}  // namespace isp::sim
