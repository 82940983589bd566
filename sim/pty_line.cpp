#include "sim/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace isp::sim {

namespace {

// Same garbling as on the virtual line: a byte read at the wrong speed.
uint8_t Garbled(uint8_t b) { return static_cast<uint8_t>(((b << 1) | (b >> 7)) ^ 0xA5); }

constexpr uint64_t kNsPerMs = 1000000;

// Milliseconds on the base of the machine's steady clock, wrapping like the
// program's tick.
uint32_t MsOf(uint64_t ns) { return static_cast<uint32_t>(ns / kNsPerMs); }

// Wrap-around difference of two millisecond ticks, as a signed number.
int32_t Diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

PtyLine::PtyLine() = default;

PtyLine::~PtyLine() { Close(); }

uint64_t PtyLine::NowNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t PtyLine::NowMs() const { return MsOf(delivering_ ? eventNs_ : NowNs()); }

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

bool PtyLine::SetStableName(const std::string& path, std::string& error) {
    stableName_ = path;
    return LinkStableName(error);
}

bool PtyLine::LinkStableName(std::string& error) {
    if (stableName_.empty() || slavePath_.empty()) return true;
    ::unlink(stableName_.c_str());
    if (::symlink(slavePath_.c_str(), stableName_.c_str()) != 0) {
        error = "cannot link " + stableName_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PtyLine::Disconnect() {
    if (master_ < 0) return;
    if (!stableName_.empty()) ::unlink(stableName_.c_str());
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    slave_ = master_ = -1;
    slavePath_.clear();
    pending_.clear();
    out_.clear();
}

void PtyLine::Reconnect() {
    if (master_ >= 0) return;
    std::string error;
    if (!Open(error) || !LinkStableName(error)) std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
}

void PtyLine::Close() {
    if (!stableName_.empty() && master_ >= 0) ::unlink(stableName_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
    slavePath_.clear();
    pending_.clear();
    out_.clear();
}

void PtyLine::SetFaults(const FaultPlan& plan) {
    faultsToDevice_ = ByteFaults(plan.toDevice, plan.seed);
    faultsToProgram_ = ByteFaults(plan.toProgram, plan.seed ^ 0x5DEECE66Dull);
}

LineFraming PtyLine::Framing() const {
    LineFraming f;
    if (slave_ < 0 || !ReadLineFraming(slave_, f)) f.baud = 0;
    return f;
}

bool PtyLine::Mismatched(const SimDevice& d, uint32_t lineBaud) {
    uint32_t own = d.DeviceBaud();
    return own != 0 && lineBaud != 0 && lineBaud != own;
}

void PtyLine::Send(const uint8_t* p, size_t n, uint32_t delayMs) {
    if (!plugged_ || n == 0 || master_ < 0) return;
    // Which device is talking is not known here; a device at the wrong speed
    // garbles what it hears, which is what the tests look at. The answer is
    // framed as the program's end is set now: it cannot change speed while it
    // waits for the answer.
    const uint64_t ready = (delivering_ ? eventNs_ : NowNs()) + uint64_t{delayMs} * kNsPerMs;
    LineFraming framing;
    if (paced_) framing = Framing();
    else framing.baud = 0;
    uint8_t buf[2];
    for (size_t i = 0; i < n; ++i) {
        size_t k = faultsToProgram_.Pass(p[i], buf);
        for (size_t j = 0; j < k; ++j) pending_.push_back({toProgram_.Carry(ready, framing), buf[j]});
    }
}

void PtyLine::HandleInput(const uint8_t* p, size_t n) {
    fromProgram_ += n;
    if (recorder_) recorder_(true, p, n);
    if (!plugged_) return;
    // The program's bytes reach the terminal all at once; on the modelled line
    // each arrives one character time after the one before. The program cannot
    // change the line's settings in the middle of what one read brings: ask the
    // terminal once, not once a byte.
    const uint64_t now = NowNs();
    const LineFraming line = Framing();
    LineFraming framing = line;
    if (!paced_) framing.baud = 0;
    uint8_t buf[2];
    delivering_ = true;
    for (size_t i = 0; i < n; ++i) {
        eventNs_ = toDevice_.Carry(now, framing);
        size_t k = faultsToDevice_.Pass(p[i], buf);
        for (size_t j = 0; j < k; ++j)
            for (SimDevice* d : devices_) d->OnByte(Mismatched(*d, line.baud) ? Garbled(buf[j]) : buf[j], *this);
    }
    delivering_ = false;
}

bool PtyLine::FlushDue() {
    const uint64_t now = NowNs();
    while (!pending_.empty() && pending_.front().dueNs <= now) {
        if (plugged_) out_.push_back(pending_.front().value);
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

int64_t PtyLine::NextTimeoutNs() {
    int64_t best = -1;
    const uint64_t now = NowNs();
    auto consider = [&](int64_t wait) {
        if (wait < 0) wait = 0;
        if (best < 0 || wait < best) best = wait;
    };
    if (!pending_.empty()) consider(static_cast<int64_t>(pending_.front().dueNs - now));
    for (SimDevice* d : devices_)
        if (auto w = d->NextWakeMs()) consider(int64_t{Diff(*w, MsOf(now))} * static_cast<int64_t>(kNsPerMs));
    return best;
}

bool PtyLine::Serve(const std::vector<int>& watch, const std::function<bool(int fd)>& onReadable) {
    if (master_ < 0) return false;
    std::vector<pollfd> fds(1 + watch.size());
    uint8_t buf[4096];
    for (;;) {
        // A device off the bus has no terminal: only its own time passes.
        if (master_ >= 0 && !FlushDue()) return false;
        fds[0] = {master_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        for (size_t i = 0; i < watch.size(); ++i) fds[1 + i] = {watch[i], POLLIN, 0};
        const int64_t wait = NextTimeoutNs();
        timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        int r = ::ppoll(fds.data(), fds.size(), wait < 0 ? nullptr : &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t i = 0; i < watch.size(); ++i)
            if (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))
                if (onReadable(watch[i])) return true;
        if (master_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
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
