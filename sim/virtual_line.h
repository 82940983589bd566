#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_backend.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/line_timing.h"

namespace isp::sim {

// A serial cable between the program and simulated devices, on the virtual
// clock. The program's end is a SerialBackend, so the serial port component
// opens it like any port. Bytes take the time a real line needs at the speed
// and parity the program set (start bit, 8 data bits, the parity bit when parity
// is on, stop bit) and arrive when the clock has moved past their arrival; each
// direction carries one byte at a time, so a long frame and the reply behind it
// queue up as they would on the wire. Every byte keeps the speed and parity it
// was sent with: a receiver set to another speed gets it garbled, one set to
// another parity throws it away (a parity error), as UARTs do.
class VirtualLine final : private VirtualClock::Listener {
public:
    static constexpr const char* kDefaultPath = "/dev/ttyVIRT0";

    explicit VirtualLine(VirtualClock& clock, std::string path = kDefaultPath);
    ~VirtualLine() override;
    VirtualLine(const VirtualLine&) = delete;
    VirtualLine& operator=(const VirtualLine&) = delete;

    // The end the program opens.
    SerialBackend& ProgramEnd();

    // Devices hear every byte the program sends; their replies share the line.
    // The line does not own them; detach (or destroy the line) before they go.
    void Attach(SimDevice& device);
    void Detach(SimDevice& device);
    // The link a device answers through (also for tests that play the device by
    // hand); nullptr when the device is not attached.
    DeviceLink* LinkOf(SimDevice& device);

    // Byte faults of both directions from the plan (its rates and seed); steps,
    // delays and power belong to the device.
    void SetFaults(const FaultPlan& plan);
    const ByteFaults::Counts& ToDeviceFaultCounts() const { return toDevice_.faults.Stats(); }
    const ByteFaults::Counts& ToProgramFaultCounts() const { return toProgram_.faults.Stats(); }

    // Behave like a pseudo-terminal: parity and the modem lines are refused.
    void SetLikePty(bool on) { likePty_ = on; }
    // The device's CTS answer to the program.
    void SetCts(bool on) { cts_ = on; }

    void Unplug() { plugged_ = false; }
    void Plug() { plugged_ = true; }
    bool Plugged() const { return plugged_; }
    // The device's side of the line goes away (a USB serial adapter that drops
    // while the device restarts): nothing passes either way and every read of
    // the program fails with an error until the program opens the port again.
    void Drop() { dropped_ = true; }
    bool Dropped() const { return dropped_; }
    // How often the program opened the port.
    int Opens() const { return opens_; }

    // The port leaves the machine (a USB serial device left the bus): it is no
    // longer listed, opening it fails, an open program end breaks (reads bring
    // nothing, writes fail, both with EIO) until the program closes it; bytes on
    // their way are lost. Reappear brings it back under the same path.
    void Disappear();
    void Reappear();
    bool Present() const { return present_; }
    // How often the port left, and how often the program tried to open it while gone.
    int disappearances = 0;
    int opensWhileGone = 0;

    // ---- what happened on the line ----
    struct TimedByte {
        uint64_t atUs;  // arrival, microseconds since the line was made
        uint8_t value;
        // What the sender's UART framed it with: the program's port settings, or
        // the device's own (0 and the line's parity when it follows the line).
        uint32_t baud = 0;
        SerialBackend::Parity parity = SerialBackend::Parity::None;
    };
    // Bytes as they reached the far end (after faults; those a parity error threw
    // away included). Kept while capture is on (the default); long runs may switch
    // it off.
    const std::vector<TimedByte>& ReceivedByDevice() const { return toDevice_.capture; }
    const std::vector<TimedByte>& ReceivedByProgram() const { return toProgram_.capture; }
    std::vector<uint8_t> BytesReceivedByDevice() const;
    std::vector<uint8_t> BytesReceivedByProgram() const;
    void SetCapture(bool on) { capture_ = on; }
    void ClearCapture();

    struct ModemEvent {
        uint32_t ms;
        bool dtr;
        bool rts;
    };
    const std::vector<ModemEvent>& ModemHistory() const { return modemHistory_; }
    // Every speed and parity the program set on its end (each open included).
    struct SettingsEvent {
        uint32_t ms;
        uint32_t baud;
        SerialBackend::Parity parity;
    };
    const std::vector<SettingsEvent>& SettingsHistory() const { return settingsHistory_; }
    bool Dtr() const { return dtr_; }
    bool Rts() const { return rts_; }
    bool ProgramOpen() const { return open_; }
    uint32_t Baud() const { return baud_; }
    SerialBackend::Parity LineParity() const { return parity_; }
    const std::string& Path() const { return path_; }

    // Bytes sent but not yet arrived.
    size_t InFlightToDevice() const { return toDevice_.flight.size(); }
    size_t InFlightToProgram() const { return toProgram_.flight.size(); }

    // Microseconds since the line was made, as the line keeps time.
    uint64_t NowUs() const { return nowNs_ / 1000; }
    // Time one byte without parity occupies the line at `baud`, in nanoseconds.
    static uint64_t ByteTimeNs(uint32_t baud);
    // How long each direction has been busy carrying bytes (the wire time of
    // what was sent, each byte at the speed and parity it went with).
    uint64_t WireNsToDevice() const { return toDevice_.line.CarriedNs(); }
    uint64_t WireNsToProgram() const { return toProgram_.line.CarriedNs(); }

private:
    class Program;
    class Port;
    struct Flight {
        uint64_t atNs;
        uint8_t value;
        uint32_t baud;  // the sender's speed; 0 = whatever the receiver listens at
        std::optional<SerialBackend::Parity> parity;  // the sender's parity; nullopt = the receiver's
    };
    struct Direction {
        std::deque<Flight> flight;
        LineDirection line;
        ByteFaults faults;
        std::vector<TimedByte> capture;
    };

    void OnClockAdvanced(uint32_t nowMs) override;
    // The clock stops when the next byte arrives at either end, and when an
    // attached device wants its time.
    std::optional<uint32_t> NextEventMs() const override;
    void Sync();
    void Queue(Direction& d, const uint8_t* p, size_t n, uint64_t startNs, uint32_t senderBaud,
               std::optional<SerialBackend::Parity> senderParity);
    void Deliver();
    void NotifyLines();
    void NotifySettings();
    Port* PortOf(SimDevice& device);

    VirtualClock& clock_;
    std::string path_;
    std::unique_ptr<Program> program_;
    std::vector<std::unique_ptr<Port>> ports_;

    uint32_t lastMs_;
    uint64_t nowNs_ = 0;
    uint64_t eventNs_ = 0;  // the moment device replies start from
    bool delivering_ = false;

    Direction toDevice_;
    Direction toProgram_;
    std::deque<uint8_t> programRx_;

    bool plugged_ = true;
    bool dropped_ = false;
    int opens_ = 0;
    bool present_ = true;
    bool broken_ = false;  // the program's end was open when the port left
    bool likePty_ = false;
    bool capture_ = true;
    bool open_ = false;
    uint32_t baud_ = 0;
    SerialBackend::Parity parity_ = SerialBackend::Parity::None;
    bool dtr_ = false;
    bool rts_ = false;
    bool cts_ = false;
    int lastError_ = 0;
    std::vector<ModemEvent> modemHistory_;
    std::vector<SettingsEvent> settingsHistory_;
};

}  // namespace isp::sim
