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

    std::vector<std::string> ListPorts() override {
        if (!line_.present_) return {};
        return {line_.path_};
    }
    bool Exists(const std::string& path) override { return line_.present_ && path == line_.path_; }

    bool Open(const std::string& path, uint32_t baud) override {
        if (path == line_.path_ && !line_.present_) ++line_.opensWhileGone;
        if (path != line_.path_ || !line_.present_) {
            line_.lastError_ = ENOENT;
            return false;
        }
        line_.Sync();
        line_.broken_ = false;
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
        line_.broken_ = false;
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
        if (line_.broken_) line_.lastError_ = EIO;
        if (!line_.open_ || line_.broken_) return 0;
        return line_.dropped_ ? 1 : line_.programRx_.size();
    }

    size_t Read(uint8_t* dst, size_t max) override {
        if (!line_.open_ || line_.broken_) {
            line_.lastError_ = line_.open_ ? EIO : EBADF;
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
        if (!line_.open_ || line_.broken_) {
            line_.lastError_ = line_.open_ ? EIO : EBADF;
            return 0;
        }
        line_.Sync();
        line_.lastError_ = 0;
        // A pulled cable takes the bytes and loses them.
        if (line_.plugged_ && !line_.dropped_) line_.Queue(line_.toDevice_, src, n, line_.nowNs_, line_.baud_, line_.parity_);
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
        if (!line_.present_) return;
        uint64_t start = (line_.delivering_ ? line_.eventNs_ : line_.nowNs_) + uint64_t{delayMs} * 1000000;
        // The device's UART frames the bytes as it is set now, whatever the
        // program's port is set to when they arrive.
        line_.Queue(line_.toProgram_, p, n, start, device_.DeviceBaud(), device_.DeviceParity());
    }
    void Unplug() override { line_.Unplug(); }
    void Plug() override { line_.Plug(); }
    uint32_t LineBaud() const override { return line_.open_ ? line_.baud_ : 0; }
    void Disconnect() override { line_.Disappear(); }
    void Reconnect() override { line_.Reappear(); }

    // How the device's UART takes a byte the program's port framed with `baud`
    // and `parity`: as it is, garbled (another speed), or not at all (a parity
    // error).
    bool Rejects(SerialBackend::Parity parity) const {
        const auto own = device_.DeviceParity();
        return own && *own != parity;
    }
    bool Garbles(uint32_t baud) const {
        uint32_t own = device_.DeviceBaud();
        return own != 0 && baud != 0 && own != baud;
    }
    SimDevice& Device() { return device_; }
    const SimDevice& Device() const { return device_; }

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

void VirtualLine::Queue(Direction& d, const uint8_t* p, size_t n, uint64_t startNs, uint32_t senderBaud,
                        std::optional<SerialBackend::Parity> senderParity) {
    LineFraming framing;
    framing.baud = senderBaud != 0 ? senderBaud : baud_;
    framing.parity = senderParity.value_or(parity_) != SerialBackend::Parity::None;
    uint8_t out[2];
    for (size_t i = 0; i < n; ++i) {
        const uint64_t t = d.line.Carry(startNs, framing);
        size_t k = d.faults.Pass(p[i], out);
        for (size_t j = 0; j < k; ++j) d.flight.push_back({t, out[j], senderBaud, senderParity});
    }
}

void VirtualLine::OnClockAdvanced(uint32_t) {
    Sync();
    Deliver();
}

std::optional<uint32_t> VirtualLine::NextEventMs() const {
    // The line's time as it stands at the clock's present millisecond.
    const uint32_t nowMs = clock_.NowMs();
    const uint64_t nowNs = nowNs_ + uint64_t{static_cast<uint32_t>(nowMs - lastMs_)} * 1000000;
    std::optional<uint32_t> best;
    auto consider = [&](uint32_t atMs) {
        if (!best || static_cast<int32_t>(atMs - *best) < 0) best = atMs;
    };
    // A byte arrives on the first millisecond that reaches its time.
    auto arrival = [&](uint64_t atNs) {
        const uint64_t ahead = atNs > nowNs ? (atNs - nowNs + 999999) / 1000000 : 0;
        consider(nowMs + static_cast<uint32_t>(std::min<uint64_t>(ahead, 0x7FFFFFFF)));
    };
    if (!toDevice_.flight.empty()) arrival(toDevice_.flight.front().atNs);
    if (!toProgram_.flight.empty()) arrival(toProgram_.flight.front().atNs);
    for (const auto& port : ports_)
        if (auto at = port->Device().NextWakeMs()) consider(*at);
    return best;
}

void VirtualLine::Deliver() {
    delivering_ = true;
    // Requests first: a reply to a byte that arrived early in this millisecond
    // may itself arrive before the millisecond is over.
    while (!toDevice_.flight.empty() && toDevice_.flight.front().atNs <= nowNs_) {
        Flight f = toDevice_.flight.front();
        toDevice_.flight.pop_front();
        if (!plugged_) continue;
        const SerialBackend::Parity parity = f.parity.value_or(parity_);
        if (capture_) toDevice_.capture.push_back({f.atNs / 1000, f.value, f.baud, parity});
        eventNs_ = f.atNs;
        // A device may detach itself or others while handling a byte; walk by index.
        for (size_t i = 0; i < ports_.size(); ++i) {
            Port& port = *ports_[i];
            if (port.Rejects(parity)) continue;
            port.Device().OnByte(port.Garbles(f.baud) ? Garbled(f.value) : f.value, port);
        }
    }
    eventNs_ = nowNs_;
    while (!toProgram_.flight.empty() && toProgram_.flight.front().atNs <= nowNs_) {
        Flight f = toProgram_.flight.front();
        toProgram_.flight.pop_front();
        if (!plugged_ || !open_ || broken_ || dropped_) continue;
        const uint32_t baud = f.baud != 0 ? f.baud : baud_;
        const SerialBackend::Parity parity = f.parity.value_or(parity_);
        if (capture_) toProgram_.capture.push_back({f.atNs / 1000, f.value, baud, parity});
        // The program's port drops a byte whose parity fails its check.
        if (parity != parity_) continue;
        programRx_.push_back(baud_ != 0 && baud != baud_ ? Garbled(f.value) : f.value);
    }
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnTime(*ports_[i]);
    delivering_ = false;
}

void VirtualLine::Disappear() {
    if (!present_) return;
    Sync();
    present_ = false;
    broken_ = open_;
    ++disappearances;
    toDevice_.flight.clear();
    toProgram_.flight.clear();
    programRx_.clear();
}

void VirtualLine::Reappear() { present_ = true; }

void VirtualLine::NotifyLines() {
    modemHistory_.push_back({clock_.NowMs(), dtr_, rts_});
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnModemLines(dtr_, rts_, *ports_[i]);
}

void VirtualLine::NotifySettings() {
    // An open and the parity set right after it are one change.
    const SettingsEvent e{clock_.NowMs(), baud_, parity_};
    if (settingsHistory_.empty() || settingsHistory_.back().ms != e.ms || settingsHistory_.back().baud != e.baud ||
        settingsHistory_.back().parity != e.parity)
        settingsHistory_.push_back(e);
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i]->Device().OnLineSettings(baud_, parity_, *ports_[i]);
}

}  // namespace isp::sim
