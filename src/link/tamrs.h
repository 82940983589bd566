#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/serial_backend.h"

namespace isp {

class Clock;
class Host;
class Settings;

// The serial port component: the list of the machine's ports with the chosen
// one (PortName), and the one open port with its write buffer. Nothing else in
// the program touches a serial port.
class TAMRS {
public:
    static constexpr size_t kWriteBufferSize = 1024;

    TAMRS(SerialBackend& backend, Clock& clock, Host& host, const Settings& settings)
        : backend_(backend), clock_(clock), host_(host), settings_(settings) {}

    // ---- list side ----
    // Checks the "none" entry: no port chosen.
    void CheckNone() { PortName.clear(); }

    // ---- port side ----
    // Makes sure PortName is open at `baud` and `parity` ('N', 'E' or 'O'). An open
    // port with the same name, speed and parity stays open and only loses its
    // waiting input; anything else reopens, with a short low pulse on DTR and RTS.
    bool RSinitbps(uint32_t baud, char parity);
    void RSdone();
    // Takes one received byte if one is waiting.
    bool RSread(uint8_t& b);
    // Appends bytes to the write buffer; a full buffer (1024) is written first.
    void RSadd(std::string_view bytes);
    void RSflush();
    void RSwrite(std::string_view bytes) { RSadd(bytes); RSflush(); }
    // Reads and discards input for `ms` milliseconds; returns the milliseconds
    // that passed (at most 65535 can be measured).
    uint16_t RSclear(uint16_t ms);
    bool RSgetCTS();
    void RSsetDTR();
    void RSclrDTR();
    void RSsetRTS();
    void RSclrRTS();

    bool IsOpen() const { return !OpenPortName.empty(); }
    size_t PendingWrite() const { return writeCount_; }
    SerialBackend& Backend() { return backend_; }

    // ---- state ----
    std::string PortName;      // the chosen port (COM3, /dev/ttyUSB0, or the extra item)
    std::string OpenPortName;  // the port that is open; empty when closed
    int32_t LastError = 0;
    uint32_t OpenSpeed = 0;
    char OpenParity = 0;

private:
    bool OpenPort(const std::string& name, uint32_t baud, char parity);

    SerialBackend& backend_;
    Clock& clock_;
    Host& host_;
    const Settings& settings_;
    uint8_t writeBuffer_[kWriteBufferSize] = {};
    uint16_t writeCount_ = 0;
};

}  // namespace isp
