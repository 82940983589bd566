#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/device.h"
#include "sim/faults.h"

namespace isp::sim {

// The simulated devices on a pseudo-terminal, in real time: the program opens
// the terminal's slave side (SlavePath) like a serial port; the devices sit on
// the master side. What the devices send is written when it falls due. The
// server sleeps in poll() between events, so an idle device costs nothing.
//
// A pseudo-terminal has no modem lines and no parity, and a line speed only as
// a setting of the slave; the speed the program set is read back from it.
class PtyLine final : public DeviceLink {
public:
    explicit PtyLine(Clock& clock);
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // Creates the terminal; false with `error` when the system refuses.
    bool Open(std::string& error);
    void Close();
    const std::string& SlavePath() const { return slavePath_; }

    void Attach(SimDevice& device) { devices_.push_back(&device); }
    void SetFaults(const FaultPlan& plan);
    // Told every chunk of bytes read from the program (`fromProgram`) and written
    // to it, as they cross the terminal (before the faults of the way in, after
    // those of the way out).
    using Recorder = std::function<void(bool fromProgram, const uint8_t* p, size_t n)>;
    void SetRecorder(Recorder recorder) { recorder_ = std::move(recorder); }

    // Serves the devices until `onReadable` returns true for one of the watched
    // descriptors (a signal, the end of standard input) or the terminal fails.
    // `onReadable` is called when a watched descriptor is readable or hung up.
    // Returns false when it ended on a failure of the terminal.
    bool Serve(const std::vector<int>& watch, const std::function<bool(int fd)>& onReadable);

    // DeviceLink
    uint32_t NowMs() const override { return clock_.NowMs(); }
    void Send(const uint8_t* p, size_t n, uint32_t delayMs) override;
    void Unplug() override { plugged_ = false; }
    void Plug() override { plugged_ = true; }
    uint32_t LineBaud() const override;

    uint64_t BytesFromProgram() const { return fromProgram_; }
    uint64_t BytesToProgram() const { return toProgramCount_; }

private:
    struct Pending {
        uint32_t dueMs;
        std::vector<uint8_t> bytes;
    };
    void HandleInput(const uint8_t* p, size_t n);
    bool FlushDue();  // false on a write failure other than a full terminal
    int NextTimeoutMs();
    static bool Mismatched(const SimDevice& d, uint32_t lineBaud);

    Clock& clock_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the master never reads EIO while nobody uses the terminal
    std::string slavePath_;
    std::vector<SimDevice*> devices_;
    std::deque<Pending> pending_;  // in the order due
    std::vector<uint8_t> out_;     // due bytes the terminal has not taken yet
    ByteFaults toDevice_;
    ByteFaults toProgram_;
    bool plugged_ = true;
    uint64_t fromProgram_ = 0;
    uint64_t toProgramCount_ = 0;
    Recorder recorder_;
};

}  // namespace isp::sim
