#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/line_timing.h"

namespace isp::sim {

// The simulated devices on a pseudo-terminal, in real time: the program opens
// the terminal's slave side (SlavePath) like a serial port; the devices sit on
// the master side. What the devices send is written when it falls due. The
// server sleeps in ppoll() between events, so an idle device costs nothing.
//
// A terminal carries bytes as fast as they are written. Paced, the line behaves
// like a serial cable instead: every character takes its time at the speed and
// framing the program set on its end (read back from the terminal), in both
// directions, one character after the other. A device then hears a request only
// once its last byte would have crossed, and the program receives each byte of
// an answer, a lone '+' included, when it would have arrived.
//
// A pseudo-terminal has no modem lines, and Linux keeps no parity or character
// size on one (it forces 8 data bits and clears the parity bit whatever the
// program asks for), so what it carries, and what is paced, is 8N1.
class PtyLine final : public DeviceLink {
public:
    PtyLine();
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // Creates the terminal; false with `error` when the system refuses.
    bool Open(std::string& error);
    void Close();
    const std::string& SlavePath() const { return slavePath_; }
    // A stable name for the terminal, as udev gives a USB serial device one
    // (/dev/serial/by-id/...): a symlink at `path` that follows the terminal
    // when the device leaves the bus and comes back on a new one. False with
    // `error` when the link cannot be made.
    bool SetStableName(const std::string& path, std::string& error);
    const std::string& StableName() const { return stableName_; }
    // The name the program opens: the stable name when there is one.
    const std::string& PortPath() const { return stableName_.empty() ? slavePath_ : stableName_; }

    void Attach(SimDevice& device) { devices_.push_back(&device); }
    void SetFaults(const FaultPlan& plan);
    void SetPacing(bool on) { paced_ = on; }

    // The line settings of the program's end as the terminal holds them.
    LineFraming Framing() const;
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

    // DeviceLink. While a device handles a byte, "now" is when that byte arrived.
    uint32_t NowMs() const override;
    void Send(const uint8_t* p, size_t n, uint32_t delayMs) override;
    void Unplug() override { plugged_ = false; }
    void Plug() override { plugged_ = true; }
    uint32_t LineBaud() const override { return Framing().baud; }
    // The device leaves the bus: the terminal and its stable name go away (the
    // program's open end hangs up); Reconnect makes a new terminal behind the
    // same stable name.
    void Disconnect() override;
    void Reconnect() override;
    bool Present() const { return master_ >= 0; }

    uint64_t BytesFromProgram() const { return fromProgram_; }
    uint64_t BytesToProgram() const { return toProgramCount_; }

private:
    struct OutByte {
        uint64_t dueNs;  // when it reaches the program
        uint8_t value;
    };
    static uint64_t NowNs();
    void HandleInput(const uint8_t* p, size_t n);
    bool FlushDue();  // false on a write failure other than a full terminal
    int64_t NextTimeoutNs();
    static bool Mismatched(const SimDevice& d, uint32_t lineBaud);

    int master_ = -1;
    int slave_ = -1;  // kept open so the master never reads EIO while nobody uses the terminal
    std::string slavePath_;
    std::string stableName_;
    bool LinkStableName(std::string& error);
    std::vector<SimDevice*> devices_;
    std::deque<OutByte> pending_;  // in the order due
    std::vector<uint8_t> out_;     // due bytes the terminal has not taken yet
    ByteFaults faultsToDevice_;
    ByteFaults faultsToProgram_;
    LineDirection toDevice_;
    LineDirection toProgram_;
    bool paced_ = false;
    bool plugged_ = true;
    bool delivering_ = false;
    uint64_t eventNs_ = 0;  // arrival of the byte being handled
    uint64_t fromProgram_ = 0;
    uint64_t toProgramCount_ = 0;
    Recorder recorder_;
};

}  // namespace isp::sim
