#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/serial_backend.h"

namespace isp::sim {

// What a simulated device can do with its end of the line. The virtual line
// (in-process, virtual clock) and the pseudo-terminal server of isp-devsim
// (real time) both offer it, so one device model serves both.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;

    // Milliseconds on the clock of the line (virtual or real), wrapping at 2^32.
    virtual uint32_t NowMs() const = 0;

    // Sends bytes towards the program `delayMs` after the present moment (the
    // arrival of the byte being handled), queued behind whatever the device sent
    // before: the line carries one byte at a time.
    virtual void Send(const uint8_t* p, size_t n, uint32_t delayMs) = 0;
    void Send(const std::vector<uint8_t>& bytes, uint32_t delayMs = 0) { Send(bytes.data(), bytes.size(), delayMs); }

    // The cable is pulled: nothing passes either way until it is plugged in again.
    virtual void Unplug() = 0;
    virtual void Plug() = 0;

    // The speed the program set on its end; 0 when the line cannot tell.
    virtual uint32_t LineBaud() const = 0;

    // A device on USB that leaves the bus (to restart into its loader) takes its
    // serial port with it: the port disappears, the program's open port breaks
    // and opening it fails, until Reconnect brings it back under the same name.
    // Lines without such a port ignore both.
    virtual void Disconnect() {}
    virtual void Reconnect() {}
};

// One device on a line. It is told every byte that reaches it, the program's
// modem lines and line settings, and the passing of time; it answers through the
// DeviceLink it is handed. Several devices on one line form a bus (RS-485).
class SimDevice {
public:
    virtual ~SimDevice() = default;

    virtual void OnByte(uint8_t b, DeviceLink& link) = 0;

    // DTR and RTS as the program drives them (on a real port they can power-cycle
    // or reset a device through the converter); false on a closed port.
    virtual void OnModemLines(bool /*dtr*/, bool /*rts*/, DeviceLink& /*link*/) {}

    // The program opened or re-opened its end at this speed and parity.
    virtual void OnLineSettings(uint32_t /*baud*/, SerialBackend::Parity /*parity*/, DeviceLink& /*link*/) {}

    // Time passes: called each millisecond on the virtual clock, and after each
    // wake-up of isp-devsim, for devices that act on their own.
    virtual void OnTime(DeviceLink& /*link*/) {}

    // When the device next wants OnTime (same clock as NowMs); nullopt = not
    // until a byte arrives. isp-devsim sleeps in poll() until then.
    virtual std::optional<uint32_t> NextWakeMs() const { return std::nullopt; }

    // The speed the device's UART listens at; 0 = whatever the line is set to.
    // When both are known and differ, every byte arrives garbled either way.
    virtual uint32_t DeviceBaud() const { return 0; }

    // The parity the device's UART works with; nullopt = whatever the line is set
    // to. A byte framed with another parity fails the receiver's parity check and
    // is thrown away, whichever way it travels.
    virtual std::optional<SerialBackend::Parity> DeviceParity() const { return std::nullopt; }
};

}  // namespace isp::sim
