#include "sim/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace isp::sim {

namespace {

// Same garbling as on the virtual line: a byte read at the wrong speed.
uint8_t Garbled(uint8_t b) { return static_cast<uint8_t>(((b << 1) | (b >> 7)) ^ 0xA5); }

struct SpeedEntry {
    speed_t code;
    uint32_t baud;
};
constexpr SpeedEntry kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
};

// Wrap-around difference of two millisecond ticks, as a signed number.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

PtyLine::PtyLine(Clock& clock) : clock_(clock) {}

PtyLine::~PtyLine() { Close(); }

bool PtyLine::Open(std::string& error) {
    Close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        Close();
        return false;
    }
    const char* name = ::ptsname(master_);
    if (!name) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        Close();
        return false;
    }
    slavePath_ = name;
    slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        Close();
        return false;
    }
    // A serial line carries bytes, not text: no echo, no line editing, no CR/LF
    // translation, until the program sets its own line settings.
    termios tio{};
    if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

void PtyLine::Close() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    slavePath_.clear();
    pending_.clear();
    out_.clear();
}

void PtyLine::SetFaults(const FaultPlan& plan) {
    toDevice_ = ByteFaults(plan.toDevice, plan.seed);
    toProgram_ = ByteFaults(plan.toProgram, plan.seed ^ 0x5DEECE66Dull);
}

uint32_t PtyLine::LineBaud() const {
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) return 0;
    speed_t s = ::cfgetospeed(&tio);
    for (const SpeedEntry& e : kSpeeds)
        if (e.code == s) return e.baud;
    return 0;  // a rate outside the table: unknown
}

bool PtyLine::Mismatched(const SimDevice& d, uint32_t lineBaud) {
    uint32_t own = d.DeviceBaud();
    return own != 0 && lineBaud != 0 && lineBaud != own;
}

void PtyLine::Send(const uint8_t* p, size_t n, uint32_t delayMs) {
    if (!plugged_ || n == 0) return;
    // Which device is talking is not known here; a device at the wrong speed
    // garbles what it hears, which is what the tests look at.
    uint32_t due = clock_.NowMs() + delayMs;
    if (!pending_.empty() && Diff(pending_.back().dueMs, due) > 0) due = pending_.back().dueMs;
    Pending item{due, {}};
    uint8_t buf[2];
    for (size_t i = 0; i < n; ++i) {
        size_t k = toProgram_.Pass(p[i], buf);
        item.bytes.insert(item.bytes.end(), buf, buf + k);
    }
    pending_.push_back(std::move(item));
}

void PtyLine::HandleInput(const uint8_t* p, size_t n) {
    fromProgram_ += n;
    if (recorder_) recorder_(true, p, n);
    if (!plugged_) return;
    // The program cannot change the line's speed in the middle of what one read
    // brings: ask the terminal once, not once a byte.
    const uint32_t lineBaud = LineBaud();
    uint8_t buf[2];
    for (size_t i = 0; i < n; ++i) {
        size_t k = toDevice_.Pass(p[i], buf);
        for (size_t j = 0; j < k; ++j)
            for (SimDevice* d : devices_) d->OnByte(Mismatched(*d, lineBaud) ? Garbled(buf[j]) : buf[j], *this);
    }
}

bool PtyLine::FlushDue() {
    uint32_t now = clock_.NowMs();
    while (!pending_.empty() && Diff(now, pending_.front().dueMs) >= 0) {
        if (plugged_) out_.insert(out_.end(), pending_.front().bytes.begin(), pending_.front().bytes.end());
        pending_.pop_front();
    }
    while (!out_.empty()) {
        ssize_t w = ::write(master_, out_.data(), out_.size());
        if (w > 0) {
            toProgramCount_ += static_cast<uint64_t>(w);
            if (recorder_) recorder_(false, out_.data(), static_cast<size_t>(w));
            out_.erase(out_.begin(), out_.begin() + w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // The terminal is full (nobody reads it): the rest waits for POLLOUT.
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

int PtyLine::NextTimeoutMs() {
    int64_t best = -1;
    uint32_t now = clock_.NowMs();
    auto consider = [&](uint32_t due) {
        int64_t wait = Diff(due, now);
        if (wait < 0) wait = 0;
        if (best < 0 || wait < best) best = wait;
    };
    if (!pending_.empty()) consider(pending_.front().dueMs);
    for (SimDevice* d : devices_)
        if (auto w = d->NextWakeMs()) consider(*w);
    return static_cast<int>(best);
}

bool PtyLine::Serve(const std::vector<int>& watch, const std::function<bool(int fd)>& onReadable) {
    if (master_ < 0) return false;
    std::vector<pollfd> fds(1 + watch.size());
    uint8_t buf[4096];
    for (;;) {
        if (!FlushDue()) return false;
        fds[0] = {master_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        for (size_t i = 0; i < watch.size(); ++i) fds[1 + i] = {watch[i], POLLIN, 0};
        int r = ::poll(fds.data(), fds.size(), NextTimeoutMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t i = 0; i < watch.size(); ++i)
            if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))
                if (onReadable(watch[i])) return true;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                HandleInput(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // With our own slave descriptor open this does not happen; should
                // it, wait a little instead of spinning on a terminal in error.
                ::poll(nullptr, 0, 20);
            }
        }
        for (SimDevice* d : devices_) d->OnTime(*this);
    }
}

}  // namespace isp::sim
