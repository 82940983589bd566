#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_backend.h"

namespace isp {

class Clock;
class Host;
class Settings;
class TrafficLog;

// One radio button of the port list as plain data; the dialog widget renders it.
struct PortEntry {
    std::string caption;  // the port name, with '&' before its accelerator digit
    bool enabled = false;
    bool checked = false;
};

// Where the list box and its radios sit (pixels). AMinit with all-zero margins
// uses the box of the port dialog: 98 x 124, margins 8, item height 17.
struct PortListGeometry {
    int boxWidth = 98;
    int boxHeight = 124;
    int leftMargin = 8;
    int topMargin = 8;
    int itemHeight = 17;
    static constexpr int kRadioWidth = 64;

    int RadioLeft() const { return leftMargin; }
    int RadioTop(int index) const { return (itemHeight + 1) * index + topMargin; }
};

// The serial port component: the list of the machine's ports with the chosen
// one (PortName), and the one open port with its write buffer. Nothing else in
// the program touches a serial port.
class TAMRS {
public:
    static constexpr size_t kWriteBufferSize = 1024;
    static constexpr int32_t kMaxPorts = 255;
    // The speed and parity of the test-open during a scan.
    static constexpr uint32_t kScanBaud = 115200;
    // A scan pauses between opens: some USB serial drivers need a moment after a
    // close before the next open of a port on the same adapter succeeds.
    static constexpr uint32_t kPortPauseStepMs = 8;

    TAMRS(SerialBackend& backend, Clock& clock, Host& host, const Settings& settings)
        : backend_(backend), clock_(clock), host_(host), settings_(settings) {}

    // ---- list side ----
    // Rebuilds the list: the machine's ports, then the COM aliases of the
    // settings, each group sorted (numbers after a common prefix compare as
    // numbers: COM2 before COM10), at most 255 names, then ExtraItem. Radio 0 is
    // "none" and ends up checked; PortName is emptied. A port still open is
    // closed first. Accelerators are digits given out from the pool "1234567890".
    void AMinit(int leftMargin, int topMargin, int itemHeight, bool accelerators);
    // Enables radio 0 and the ports that can be opened now (every port, without
    // opening any, when `noScan`). ExtraItem is never test-opened.
    void CheckAvail(bool noScan);
    // Disables every radio, "none" included.
    void AMdisable();
    // The machine currently offers a port called `name`, or the line a COM
    // alias of the settings names is there now.
    bool PortExists(const std::string& name);
    // A user click on radio `index`: checks it (when enabled) and runs the click
    // handling even when it was checked already.
    void Click(int index);
    // Checks radio `index` from the program; the click handling runs only when
    // the radio was not checked yet, as for a radio button set by code.
    void Check(int index);
    // Checks the "none" entry: no port chosen.
    void CheckNone();
    // The checked radio, -1 when none is (before the first AMinit).
    int CheckedIndex() const;

    // The component's own click event, raised after every click handling.
    std::function<void()> OnClick;

    // ---- port side ----
    // Makes sure PortName is open at `baud` and `parity` ('N', 'E' or 'O'). An open
    // port with the same name, speed and parity stays open and only loses its
    // waiting input; anything else reopens, with a short low pulse on DTR and RTS.
    //
    // The first open of a run reserves the line for the whole run (see
    // SerialBackend::Reserve): the re-opens at other speeds and after a restart
    // never give another program a chance to take it. A line that cannot be
    // opened leaves its reason in OpenFailure().
    bool RSinitbps(uint32_t baud, char parity);
    void RSdone();
    // RSdone, and the line is no longer reserved: the end of a Program command.
    void ReleasePort();
    // Why the last RSinitbps could not open the port, as a status line naming
    // the port, its device path and the reason ("cannot open COM3
    // (/dev/ttyUSB0): permission denied"), and a second line saying what to do
    // about it where there is something ("is the user in the dialout group?");
    // two lines, so that both fit the window's status panel. Empty after a
    // successful open.
    const std::string& OpenFailure() const { return openFailure_; }
    const std::string& OpenFailureHint() const { return openFailureHint_; }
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
    // The traffic log every byte written and read passes, with the port's opening
    // and closing; nullptr = none. The front end owns it.
    void SetTrafficLog(TrafficLog* log) { log_ = log; }
    TrafficLog* Traffic() const { return log_; }
    // The open line has failed (a USB serial device left the bus under it), as
    // the system tells at a look at the line. False when no port is open.
    bool LineFailed();
    // The speed whose line setting asks a USB serial device of the reconnecting
    // kind to drop to its loader: not a rate, a request its USB side understands.
    static constexpr uint32_t kLoaderRequestBaud = static_cast<uint32_t>(-2);
    size_t PendingWrite() const { return writeCount_; }
    SerialBackend& Backend() { return backend_; }

    // ---- state ----
    std::vector<PortEntry> Radios;        // [0] = "none", [i] = PortNames[i]
    std::vector<std::string> PortNames;   // [1..PortCount]; [0] unused
    int32_t PortCount = 0;
    std::string ExtraItem;     // an entry that is not a port ("&USB"); empty = none
    std::string PortName;      // the chosen port (COM3, ttyUSB0, or the extra item)
    std::string OpenPortName;  // the port that is open; empty when closed
    int32_t LastError = 0;
    uint32_t OpenSpeed = 0;
    char OpenParity = 0;
    PortListGeometry Geometry;

private:
    bool OpenPort(const std::string& name, uint32_t baud, char parity);
    // The operating system's path of a listed or typed port name.
    std::string PathOf(const std::string& name) const;
    // The names the list is built from, before the 255 cut: machine ports
    // (sorted), then the settings' COM aliases (sorted).
    std::vector<std::string> SystemNames();
    void ClickHandling();
    void PortPause();

    SerialBackend& backend_;
    Clock& clock_;
    Host& host_;
    const Settings& settings_;
    void NoteOpenFailure(const std::string& path, int error);

    std::map<std::string, std::string> systemPaths_;  // listed name -> device path
    std::string openFailure_;
    std::string openFailureHint_;
    uint8_t writeBuffer_[kWriteBufferSize] = {};
    uint16_t writeCount_ = 0;
    TrafficLog* log_ = nullptr;
};

// The order of the port list: a bubble sort that swaps a pair when the names,
// after a prefix they share ("COM", "ttyUSB"), both end in a number and the first
// number is greater; otherwise when the first name is greater in byte order.
void SortPortNames(std::vector<std::string>& names);
// The captions of the radios for `names` in list order: each takes the first
// digit of the pool "1234567890" (in pool order) that occurs in it, marked with
// '&' before its first occurrence; that digit leaves the pool.
std::vector<std::string> AcceleratorCaptions(const std::vector<std::string>& names);

}  // namespace isp
