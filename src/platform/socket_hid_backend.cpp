/*
 * Carries the HID calls over a Unix stream socket to a simulator: each request goes out as one
 * framed message, and enumerating, opening and writing then wait for the answer. Receive is the
 * single place that takes bytes in, and it sorts the messages into input reports, the notice that
 * the device has gone, and answers, which Await picks up. Enumerate and Open connect on demand. A
 * failed exchange drops the connection, and an open device then counts as gone until Close or a
 * new Open.
 */
#include "platform/socket_hid_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace isp {

namespace {

int MsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

SocketHidBackend::SocketHidBackend(std::string socketPath) : path_(std::move(socketPath)) {}

SocketHidBackend::~SocketHidBackend() { Disconnect(); }

void SocketHidBackend::Fail(int code, const std::string& text) {
    lastError_ = code;
    lastErrorText_ = text;
}

bool SocketHidBackend::Connect() {
    if (fd_ >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes: with the
    // 108 bytes Linux gives sun_path, 107 characters fit and 108 are refused.
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
        Fail(ENAMETOOLONG, "bad device socket path");
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno, std::strerror(errno));
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Fail(errno, std::strerror(errno));
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    // Half a message left from the previous connection would put the new stream out of step, so
    // the reader starts afresh.
    reader_ = hidsocket::Reader();
    answers_.clear();
    return true;
}

// Leaves open_ and the queued reports alone: reports already taken in can still be read before
// ReadReport returns -1.
void SocketHidBackend::Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    answers_.clear();
    // Without the simulator its devices are gone.
    if (open_) gone_ = true;
}

bool SocketHidBackend::Send(uint8_t kind, const std::vector<uint8_t>& payload) {
    if (fd_ < 0) return false;
    const std::vector<uint8_t> bytes = hidsocket::Encode(kind, payload);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed far end into an EPIPE error; without it the SIGPIPE signal
        // would by default end the program.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, kAnswerTimeoutMs) > 0) continue;
        }
        Fail(errno, std::strerror(errno));
        // Part of the message may already be out, and the far end would take the next one for its
        // remainder, so the connection cannot be kept.
        Disconnect();
        return false;
    }
    return true;
}

bool SocketHidBackend::Receive(int ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) {
        Disconnect();
        return false;
    }
    // A timeout or an interrupting signal is no loss of the connection; Await works out the time
    // left and calls again.
    if (r <= 0) return true;
    uint8_t buf[4096];
    // Reads until the non-blocking socket reports EAGAIN. A result of 0, the far end's orderly
    // close, falls through to Disconnect.
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            reader_.Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // The simulator ended.
        Disconnect();
        break;
    }
    hidsocket::Message m;
    while (reader_.Next(m)) {
        if (m.kind == hidsocket::kInput) {
            if (!open_ || gone_) continue;
            // With 128 reports waiting, the 129th pushes out the oldest, so a program that does
            // not read cannot make the queue grow without end.
            if (reports_.size() >= kReportBuffers) reports_.pop_front();
            reports_.push_back(std::move(m.payload));
        } else if (m.kind == hidsocket::kGone) {
            if (open_) gone_ = true;
        } else {
            answers_.push_back(std::move(m));
        }
    }
    if (reader_.Broken()) Disconnect();
    return fd_ >= 0;
}

bool SocketHidBackend::Await(uint8_t kind, hidsocket::Message& out) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!answers_.empty()) {
            out = std::move(answers_.front());
            answers_.pop_front();
            if (out.kind == kind) return true;
            continue;  // an answer nobody waits for any more
        }
        // The limit covers the whole wait, not each message: after 1500 ms of input reports, 500
        // ms remain for the answer.
        const int left = kAnswerTimeoutMs - MsSince(start);
        if (left <= 0) {
            Fail(ETIMEDOUT, "the simulated device did not answer");
            // Answers are matched by kind alone, so one that came late could pass for the reply to
            // the next request. Dropping the connection rules that out.
            Disconnect();
            return false;
        }
        if (!Receive(left)) return false;
    }
}

std::vector<HidBackend::DeviceInfo> SocketHidBackend::Enumerate(uint16_t vendorId) {
    std::vector<DeviceInfo> list;
    if (!Connect()) return list;
    std::vector<uint8_t> payload;
    hidsocket::PutU16(payload, vendorId);
    hidsocket::Message answer;
    if (!Send(hidsocket::kEnumerate, payload) || !Await(hidsocket::kList, answer)) return list;
    if (!hidsocket::DecodeList(answer.payload, list)) {
        // A damaged list may have been decoded in part; the caller gets an empty one instead.
        list.clear();
        Disconnect();
    }
    return list;
}

bool SocketHidBackend::Open(const std::string& path) {
    Close();
    if (!Connect()) return false;
    std::vector<uint8_t> payload(path.begin(), path.end());
    hidsocket::Message answer;
    if (!Send(hidsocket::kOpen, payload) || !Await(hidsocket::kResult, answer)) return false;
    bool ok = false;
    std::string error;
    if (!hidsocket::DecodeResult(answer.payload, ok, error)) {
        Disconnect();
        return false;
    }
    // A refusal is a complete answer, so the connection stays up for the next request.
    if (!ok) {
        Fail(ENODEV, error);
        return false;
    }
    open_ = true;
    gone_ = false;
    reports_.clear();
    return true;
}

void SocketHidBackend::Close() {
    // Nothing waits for an answer here, and a device already gone is not told.
    if (open_ && !gone_) Send(hidsocket::kClose);
    open_ = false;
    gone_ = false;
    reports_.clear();
}

bool SocketHidBackend::WriteReport(const uint8_t* data, size_t n) {
    if (!open_ || gone_) {
        Fail(ENODEV, "No such device");
        return false;
    }
    hidsocket::Message answer;
    if (!Send(hidsocket::kWrite, std::vector<uint8_t>(data, data + n)) || !Await(hidsocket::kResult, answer)) {
        gone_ = open_;
        return false;
    }
    bool ok = false;
    std::string error;
    // A refused write leaves the device open, unlike the failed exchange above, which marks it
    // gone.
    if (!hidsocket::DecodeResult(answer.payload, ok, error) || !ok) {
        Fail(ENODEV, error.empty() ? "No such device" : error);
        return false;
    }
    return true;
}

int SocketHidBackend::ReadReport(uint8_t* dst, size_t max) {
    if (!open_) return -1;
    if (reports_.empty()) Receive(0);
    // Queued reports come first: -1 appears once the device has gone and the queue is empty, 0
    // means nothing has arrived yet.
    if (reports_.empty()) return gone_ ? -1 : 0;
    const std::vector<uint8_t> r = std::move(reports_.front());
    reports_.pop_front();
    // A longer report is cut and its rest lost: with max 8, a 64-byte report gives 8 bytes and the
    // next call starts on the next report.
    const size_t n = std::min(max, r.size());
    std::copy(r.begin(), r.begin() + static_cast<long>(n), dst);
    return static_cast<int>(n);
}

bool SocketHidBackend::WaitReadable(uint32_t ms) {
    if (!open_) return false;
    // A device that has gone counts as readable, so the caller goes on to ReadReport and learns of
    // it from the -1.
    if (!reports_.empty() || gone_) return true;
    // One pass only: a message that is no report, or a signal, can end the wait early with false.
    Receive(static_cast<int>(ms));
    return !reports_.empty() || gone_;
}

}  // namespace isp
