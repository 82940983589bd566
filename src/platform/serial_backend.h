#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

// One serial line as the operating system offers it. The serial port component
// drives the device through this and nothing else; the real implementation sits
// on QSerialPort, tests and the in-process simulator supply their own.
class SerialBackend {
public:
    enum class Parity { None, Even, Odd };

    virtual ~SerialBackend() = default;

    // The machine's serial ports by system name (/dev/ttyS0 ...), unsorted.
    virtual std::vector<std::string> ListPorts() = 0;

    // Opens `path` at 8 data bits, 1 stop bit, no flow control. Returns false when
    // the line cannot be opened at all. A line that cannot set the parity (a
    // pseudo-terminal) still opens; SetParity reports the refusal.
    virtual bool Open(const std::string& path, uint32_t baud) = 0;
    virtual bool SetParity(Parity p) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // The line at `path` is there now. A USB serial adapter that leaves the bus
    // (to restart into its loader) takes its line with it until it comes back,
    // often as another device node that a stable name (a udev symlink) follows.
    // By default: the machine lists the line.
    virtual bool Exists(const std::string& path) {
        for (const std::string& listed : ListPorts())
            if (listed == path || listed == "/dev/" + path) return true;
        return false;
    }

    // Non-blocking: bytes already received, and a read of at most `max` of them.
    virtual size_t BytesWaiting() = 0;
    virtual size_t Read(uint8_t* dst, size_t max) = 0;
    // Writes all bytes in one system write; returns how many were taken.
    virtual size_t Write(const uint8_t* src, size_t n) = 0;
    // Blocks until input is waiting or `ms` have passed; true when input is waiting.
    virtual bool WaitReadable(uint32_t ms) = 0;

    // Modem lines. false = this line has no such control (pseudo-terminal).
    virtual bool SetDtr(bool on) = 0;
    virtual bool SetRts(bool on) = 0;
    virtual bool GetCts(bool& on) = 0;

    // The operating system's error code of the last failed operation; 0 = none.
    virtual int LastError() const = 0;

    // Keeps the line at `path` for this program from now until Release, across
    // every Close and Open in between, so that no other program (another
    // instance of this one included) takes it while a run re-opens it at another
    // speed. Reserving the line already reserved does nothing. False when the
    // line cannot be had: LastError() says why (EBUSY when another process holds
    // it, which Holder() then names where it can be found). A line without such
    // a thing (a virtual line of the tests) is always free.
    virtual bool Reserve(const std::string& path) {
        (void)path;
        return true;
    }
    virtual void Release() {}
    // "process 4711 (isp)" after Reserve or Open found the line busy; else empty.
    virtual std::string Holder() const { return {}; }
};

}  // namespace isp
