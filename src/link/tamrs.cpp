/*
 * Builds the radio list of serial ports, keeps the chosen one in PortName, and opens, reads and
 * writes that port through the backend. AMinit creates the list with its radios disabled,
 * CheckAvail then enables them, and Click or Check set PortName, which RSinitbps opens.
 * OpenPortName is the shared mark of an open port: RSread, RSadd, RSflush and the line signals do
 * nothing without it. Written bytes gather in a buffer until it is full or RSflush sends them.
 */
#include "link/tamrs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/host.h"
#include "core/settings.h"
#include "link/traffic_log.h"
#include "platform/clock.h"

namespace isp {

// ---------------------------------------------------------------- list order

namespace {

// Splits a port name into what precedes its trailing digits and those digits.
void SplitTrailingNumber(const std::string& name, std::string_view& prefix, std::string_view& digits) {
    size_t end = name.size();
    // Walks back over the digits at the end: "ttyUSB12" gives "ttyUSB" and "12", and a name
    // without trailing digits gives an empty second part. Both views point into `name`, so it must
    // outlive them.
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    prefix = std::string_view(name).substr(0, start);
    digits = std::string_view(name).substr(start);
}

// Compares two digit strings by value, however long they are.
int CompareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // With the leading zeros gone, the longer string is the greater number, and at equal length
    // the text order is the numeric order. No conversion takes place, so a long digit string
    // cannot overflow. "01" and "1" compare equal.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool ShouldSwap(const std::string& first, const std::string& second) {
    std::string_view p1, d1, p2, d2;
    SplitTrailingNumber(first, p1, d1);
    SplitTrailingNumber(second, p2, d2);
    // COM10 before COM2 swaps, because the prefixes match and 10 is greater than 2. COM3 and
    // ttyUSB0 differ in their prefix and fall through to the byte order.
    if (!d1.empty() && !d2.empty() && p1 == p2) return CompareNumbers(d1, d2) > 0;
    return first > second;  // bytewise, as unsigned characters
}

std::string ListedName(const std::string& path) {
    // The radios are narrow: /dev/ttyUSB0 is shown (and chosen) as ttyUSB0.
    constexpr std::string_view kDev = "/dev/";
    if (path.size() > kDev.size() && path.compare(0, kDev.size(), kDev) == 0) return path.substr(kDev.size());
    return path;
}

}  // namespace

// The rule can run in a circle: COM2 precedes COM10 by number, COM10 precedes COM1A by bytes, and
// COM1A precedes COM2 by bytes. std::sort requires a strict weak ordering, while these passes end
// after a bounded number of steps whatever the rule answers.
void SortPortNames(std::vector<std::string>& names) {
    // A plain bubble sort: the rule above is not a strict ordering across mixed
    // names, and the list must come out the same whatever the input order was
    // for the names it does order.
    for (size_t pass = names.size(); pass > 1; --pass) {
        bool swapped = false;
        for (size_t i = 0; i + 1 < pass; ++i) {
            if (ShouldSwap(names[i], names[i + 1])) {
                std::swap(names[i], names[i + 1]);
                swapped = true;
            }
        }
        // A pass without a swap means that each neighbouring pair is already in order, so further
        // passes would change nothing.
        if (!swapped) break;
    }
}

std::vector<std::string> AcceleratorCaptions(const std::vector<std::string>& names) {
    std::string pool = "1234567890";
    std::vector<std::string> captions;
    captions.reserve(names.size());
    for (const std::string& name : names) {
        std::string caption = name;
        // The pool order decides, not the order of digits in the name. COM1, COM10, COM11 become
        // COM&1, COM1&0 and COM11: the first takes the 1, the second finds only the 0 left, and
        // the third finds nothing and stays unmarked.
        for (size_t k = 0; k < pool.size(); ++k) {
            size_t at = name.find(pool[k]);
            if (at == std::string::npos) continue;
            caption.insert(at, 1, '&');
            pool.erase(k, 1);
            break;
        }
        captions.push_back(std::move(caption));
    }
    return captions;
}

// ---------------------------------------------------------------- list side

std::vector<std::string> TAMRS::SystemNames() {
    systemPaths_.clear();
    std::vector<std::string> machine;
    for (const std::string& path : backend_.ListPorts()) {
        std::string name = ListedName(path);
        // Two paths that shorten to the same listed name give one entry, and the first path is
        // kept. PathOf later reads this map, so it must be refilled together with the list.
        if (systemPaths_.emplace(name, path).second) machine.push_back(name);
    }
    SortPortNames(machine);
    std::vector<std::string> aliases;
    // An alias that has the name of a machine port is left out, which matches PathOf, where the
    // machine port wins.
    for (const auto& [name, path] : settings_.PortAliases())
        if (!systemPaths_.count(name)) aliases.push_back(name);
    SortPortNames(aliases);
    machine.insert(machine.end(), aliases.begin(), aliases.end());
    return machine;
}

void TAMRS::AMinit(int leftMargin, int topMargin, int itemHeight, bool accelerators) {
    if (leftMargin == 0 && topMargin == 0 && itemHeight == 0) {
        Geometry = PortListGeometry{};
    } else {
        Geometry.leftMargin = leftMargin;
        Geometry.topMargin = topMargin;
        Geometry.itemHeight = itemHeight;
    }
    // Rebuilding used to forget an open port without closing it, which kept the
    // line locked until the program ended; close it instead.
    RSdone();

    std::vector<std::string> names = SystemNames();
    // The aliases stand behind the machine ports, so they are the first to fall to the cut.
    if (names.size() > static_cast<size_t>(kMaxPorts)) names.resize(kMaxPorts);
    if (!ExtraItem.empty()) {
        // With 255 ports listed the extra item takes the place of the last one.
        if (names.size() == static_cast<size_t>(kMaxPorts)) names.back() = ExtraItem;
        else names.push_back(ExtraItem);
    }
    PortCount = static_cast<int32_t>(names.size());
    // The empty entry at index 0 keeps PortNames in step with Radios, whose index 0 is the "none"
    // entry.
    PortNames.assign(1, std::string());
    PortNames.insert(PortNames.end(), names.begin(), names.end());

    PortName.clear();
    Radios.assign(static_cast<size_t>(PortCount) + 1, PortEntry{});
    Radios[0].caption = accelerators ? "&none" : "non&e";
    std::vector<std::string> captions = accelerators ? AcceleratorCaptions(names) : names;
    for (int32_t i = 1; i <= PortCount; ++i) Radios[static_cast<size_t>(i)].caption = captions[static_cast<size_t>(i - 1)];
    // The new radios are all unchecked, so this call does run the click handling and raises
    // OnClick. It comes last so that the handler finds the list complete.
    Check(0);
}

void TAMRS::CheckAvail(bool noScan) {
    if (Radios.empty()) return;
    Radios[0].enabled = true;
    for (int32_t i = 1; i <= PortCount; ++i) {
        PortEntry& radio = Radios[static_cast<size_t>(i)];
        const std::string& name = PortNames[static_cast<size_t>(i)];
        if (noScan || (!ExtraItem.empty() && name == ExtraItem)) {
            radio.enabled = true;
            continue;
        }
        RSdone();
        // OpenPort is called directly, not through RSinitbps, so OpenPortName stays empty: a
        // test-open is not reserved and does not appear in the traffic log.
        radio.enabled = OpenPort(name, kScanBaud, 'N');
        PortPause();
        RSdone();
        PortPause();
    }
    if (!noScan) {
        RSdone();
        PortPause();
    }
}

// Waits at least 24 ms in three steps of 8, handling events before each step and once at the end,
// so that the program stays responsive during a scan.
void TAMRS::PortPause() {
    for (int i = 0; i < 3; ++i) {
        host_.PumpEvents(0);
        clock_.SleepMs(kPortPauseStepMs);
    }
    host_.PumpEvents(0);
}

void TAMRS::AMdisable() {
    for (PortEntry& r : Radios) r.enabled = false;
}

bool TAMRS::PortExists(const std::string& name) {
    // Asks the backend anew instead of using the stored list, so a port plugged in since the last
    // AMinit is found. Both the short name and the full path match.
    for (const std::string& path : backend_.ListPorts())
        if (ListedName(path) == name || path == name) return true;
    // A COM alias is there while the line it names is: a USB serial device
    // that left the bus takes it along, and its stable name (a udev symlink)
    // brings it back whatever node the device gets.
    return backend_.Exists(PathOf(name));
}

int TAMRS::CheckedIndex() const {
    for (size_t i = 0; i < Radios.size(); ++i)
        if (Radios[i].checked) return static_cast<int>(i);
    return -1;
}

void TAMRS::Click(int index) {
    if (index < 0 || static_cast<size_t>(index) >= Radios.size()) return;
    if (!Radios[static_cast<size_t>(index)].enabled) return;
    for (size_t i = 0; i < Radios.size(); ++i) Radios[i].checked = static_cast<int>(i) == index;
    ClickHandling();
}

void TAMRS::Check(int index) {
    if (index < 0 || static_cast<size_t>(index) >= Radios.size()) return;
    // Leaving here keeps OnClick quiet when nothing changes. Unlike Click, this method does not
    // look at `enabled`, so AMinit can check "none" while it is still disabled.
    if (Radios[static_cast<size_t>(index)].checked) return;
    for (size_t i = 0; i < Radios.size(); ++i) Radios[i].checked = static_cast<int>(i) == index;
    ClickHandling();
}

void TAMRS::CheckNone() {
    Check(0);
    // Check returns early when "none" is already checked, and PortName may have been set without a
    // radio, so it is emptied here in either case.
    PortName.clear();
}

void TAMRS::ClickHandling() {
    // PortName is settled before OnClick is raised, so a handler can rely on it. With radio 0
    // checked the loop finds nothing and the name stays empty.
    PortName.clear();
    for (int32_t i = 1; i <= PortCount; ++i)
        if (Radios[static_cast<size_t>(i)].checked) PortName = PortNames[static_cast<size_t>(i)];
    if (OnClick) OnClick();
}

// ---------------------------------------------------------------- port side

std::string TAMRS::PathOf(const std::string& name) const {
    if (auto it = systemPaths_.find(name); it != systemPaths_.end()) return it->second;
    return settings_.ResolvePort(name);
}

bool TAMRS::OpenPort(const std::string& name, uint32_t baud, char parity) {
    // Tests the backend as well as OpenPortName, because a port opened by a scan is known to the
    // backend alone.
    if (backend_.IsOpen() || IsOpen()) RSdone();
    if (!backend_.Open(PathOf(name), baud)) return false;
    SerialBackend::Parity p = SerialBackend::Parity::None;
    if (parity == 'E' || parity == 'e') p = SerialBackend::Parity::Even;
    if (parity == 'O' || parity == 'o') p = SerialBackend::Parity::Odd;
    // A line that cannot do parity (a pseudo-terminal) still carries bytes; the
    // refusal shows in LastError only when parity was actually asked for.
    if (!backend_.SetParity(p) && p != SerialBackend::Parity::None) LastError = backend_.LastError();
    // Both lines go low here, and RSinitbps raises them after a successful open, which makes the
    // low pulse on a reopen.
    backend_.SetDtr(false);
    backend_.SetRts(false);
    return true;
}

bool TAMRS::RSinitbps(uint32_t baud, char parity) {
    LastError = 1;
    // Bytes still waiting in the write buffer are dropped, so nothing meant for the earlier
    // connection goes out on this one.
    writeCount_ = 0;
    if (PortName.empty()) return false;
    // All three must match exactly; parity 'e' after 'E' counts as a change and reopens the port.
    if (PortName == OpenPortName && baud == OpenSpeed && parity == OpenParity) {
        uint8_t b;
        do host_.PumpEvents(0);
        while (RSread(b));
        return true;
    }
    const std::string path = PathOf(PortName);
    // The reservation comes before OpenPort closes the old connection and opens the new one. If it
    // is refused, the old port is closed too, so a failure never leaves an earlier port open.
    if (!backend_.Reserve(path)) {
        RSdone();
        NoteOpenFailure(path, backend_.LastError());
        return false;
    }
    if (!OpenPort(PortName, baud, parity)) {
        NoteOpenFailure(path, backend_.LastError());
        return false;
    }
    openFailure_.clear();
    openFailureHint_.clear();
    LastError = 0;
    // Set only after the open succeeded, since IsOpen and the reuse test above rest on these three
    // fields.
    OpenPortName = PortName;
    OpenSpeed = baud;
    OpenParity = parity;
    if (log_) log_->LineOpened(PortName, PathOf(PortName), baud, parity);
    backend_.SetDtr(true);
    backend_.SetRts(true);
    return true;
}

void TAMRS::RSdone() {
    // Must run before OpenPortName is cleared, as IsOpen reads it. Buffered bytes are not sent by
    // closing, and the reservation stays until ReleasePort.
    if (log_ && IsOpen()) log_->LineClosed();
    if (backend_.IsOpen()) backend_.Close();
    OpenPortName.clear();
    OpenSpeed = 0;
    OpenParity = 0;
}

void TAMRS::ReleasePort() {
    RSdone();
    backend_.Release();
}

// Turns an errno value into the two status lines. The text takes the name from PortName, so that
// must still hold the port that was tried. Reasons without advice leave the hint empty, which also
// clears an older one.
void TAMRS::NoteOpenFailure(const std::string& path, int error) {
    std::string why, hint;
    switch (error) {
        case EACCES:
        case EPERM:
            why = "permission denied";
            hint = "is the user in the dialout group?";
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            why = "no such port";
            hint = "is the adapter plugged in?";
            break;
        case EBUSY: {
            std::string holder = backend_.Holder();
            why = holder.empty() ? "in use by another program" : "in use by " + holder;
            break;
        }
        case EIO:
            why = "input/output error";
            hint = "is the adapter still working?";
            break;
        case ENOTTY: why = "not a serial port"; break;
        case 0: why = "the port does not open"; break;
        default: why = std::strerror(error); break;
    }
    openFailure_ = "cannot open " + PortName + " (" + path + "): " + why;
    openFailureHint_ = hint;
}

bool TAMRS::RSread(uint8_t& b) {
    if (!IsOpen()) return false;
    // Reading only when a byte is waiting keeps this call from depending on how the backend's Read
    // behaves on an empty line.
    if (backend_.BytesWaiting() == 0) return false;
    size_t n = backend_.Read(&b, 1);
    LastError = backend_.LastError();
    if (n == 1 && log_) log_->Read(b);
    return n == 1;
}

void TAMRS::RSadd(std::string_view bytes) {
    if (!IsOpen()) return;
    for (char c : bytes) {
        // The test comes before the byte is stored, so 1030 bytes added to an empty buffer send
        // 1024 and leave 6 for RSflush. Exactly 1024 bytes all stay waiting.
        if (writeCount_ >= kWriteBufferSize) RSflush();
        writeBuffer_[writeCount_++] = static_cast<uint8_t>(c);
    }
}

void TAMRS::RSflush() {
    if (IsOpen() && writeCount_ != 0) {
        if (log_) log_->Written(writeBuffer_, writeCount_);
        backend_.Write(writeBuffer_, writeCount_);
    }
    writeCount_ = 0;
}

uint16_t TAMRS::RSclear(uint16_t ms) {
    // The clock is cut to 16 bits, and the unsigned subtraction below survives its wrap: a start
    // of 65530 and a reading of 4 give 10 ms elapsed.
    uint16_t start = static_cast<uint16_t>(clock_.NowMs());
    uint16_t elapsed;
    elapsed = 0;
    do {
        // Nothing to discard: sleep until input comes or the time is over.
        uint8_t b;
        // The wait is limited to the time left. With `ms` 0 the loop body still runs once and
        // takes at most one byte.
        if (!RSread(b)) host_.PumpEvents(ms - elapsed);
        elapsed = static_cast<uint16_t>(static_cast<uint16_t>(clock_.NowMs()) - start);
    } while (elapsed < ms);
    return elapsed;
}

bool TAMRS::LineFailed() {
    if (!IsOpen()) return false;
    // Called only to make the backend look at the line and refresh its LastError; the count itself
    // is not needed.
    backend_.BytesWaiting();
    return backend_.LastError() == EIO;
}

bool TAMRS::RSgetCTS() {
    // A closed port or a failed query reads as CTS off.
    bool on = false;
    return IsOpen() && backend_.GetCts(on) && on;
}

void TAMRS::RSsetDTR() { if (IsOpen()) backend_.SetDtr(true); }
void TAMRS::RSclrDTR() { if (IsOpen()) backend_.SetDtr(false); }
void TAMRS::RSsetRTS() { if (IsOpen()) backend_.SetRts(true); }
void TAMRS::RSclrRTS() { if (IsOpen()) backend_.SetRts(false); }

}  // namespace isp
