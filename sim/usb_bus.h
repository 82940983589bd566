#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_backend.h"
#include "sim/usb_device.h"

namespace isp::sim {

// Simulated USB HID devices on one bus, on a clock of the caller's choice, and
// the program's view of them: what is attached, one device open, its reports.
// Every attachment gets a path of its own (prefix and a number never used
// before) and a new instance name, as a device that re-enumerates does. The
// virtual bus (in-process) and the socket server of isp-devsim are built on it.
class UsbBus {
public:
    UsbBus(Clock& clock, std::string pathPrefix);
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs `device` in `afterMs` from now (the bus does not own it; remove it,
    // or destroy the bus, before it goes). Plugging in again a device that is
    // on the bus changes nothing.
    void Attach(SimUsbDevice& device, uint32_t afterMs = 0);
    // Pulls its cable now.
    void Detach(SimUsbDevice& device);
    // Forgets it altogether.
    void Remove(SimUsbDevice& device);
    // Its path while it is attached, else empty.
    std::string PathOf(const SimUsbDevice& device) const;
    // The link the device answers through (also for tests that play a device by
    // hand); nullptr when it is not on the bus.
    UsbBusLink* LinkOf(SimUsbDevice& device);

    // ---- the program's side ----
    std::vector<HidBackend::DeviceInfo> Enumerate(uint16_t vendorId);
    bool Open(const std::string& path, std::string& error);
    void Close();
    bool IsOpen() const { return open_ != nullptr || openGone_; }
    // The open device left the bus.
    bool OpenGone() const { return openGone_; }
    // Hands an output report to the open device; false when it is gone.
    bool Write(const uint8_t* report, size_t n);
    // Input reports of the open device that have arrived, oldest first.
    std::deque<std::vector<uint8_t>>& Arrived() { return arrived_; }

    // Moves to the clock's present: attachments, device timers and reports
    // that fell due.
    void Advance();
    // The next moment something falls due; nullopt when nothing is scheduled.
    std::optional<uint32_t> NextDueMs() const;

    // Every output report the program wrote, in order (while capture is on, the default).
    const std::vector<std::vector<uint8_t>>& Written() const { return written_; }
    void SetCapture(bool on) { capture_ = on; }

private:
    class Port;
    Port* PortOf(const SimUsbDevice& device) const;
    void Deliver(Port& port);

    Clock& clock_;
    std::string prefix_;
    std::vector<std::unique_ptr<Port>> ports_;
    uint32_t nextNumber_ = 0;
    uint64_t nextInstance_ = 1;
    Port* open_ = nullptr;
    bool openGone_ = false;
    std::deque<std::vector<uint8_t>> arrived_;
    std::vector<std::vector<uint8_t>> written_;
    bool capture_ = true;
    bool advancing_ = false;
};

// The virtual bus: UsbBus on the virtual clock, its program side a HidBackend
// that the program's USB link opens like hidraw. Reports arrive as the clock
// moves past them.
class VirtualHidBus final : private VirtualClock::Listener {
public:
    static constexpr const char* kPathPrefix = "/dev/hidraw-sim";

    explicit VirtualHidBus(VirtualClock& clock);
    ~VirtualHidBus() override;

    HidBackend& ProgramEnd();
    UsbBus& Bus() { return bus_; }

private:
    class Program;
    void OnClockAdvanced(uint32_t nowMs) override;
    // The clock jumps from one moment the bus has something to do to the next.
    std::optional<uint32_t> NextEventMs() const override { return bus_.NextDueMs(); }

    VirtualClock& clock_;
    UsbBus bus_;
    std::unique_ptr<Program> program_;
};

}  // namespace isp::sim
