/*
 * Lets one program at a time talk to the simulated USB bus through a Unix socket. Serve is a
 * single-threaded loop: it passes on what the bus has ready, sleeps in poll until a descriptor or
 * a device timer needs it, then accepts, reads and handles requests. A failed send drops the
 * client from deep inside these calls, so code that has sent something must look at client_ again.
 * Open must succeed before Serve.
 */
#include "sim/hid_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace isp::sim {

namespace {

constexpr const char* kPathPrefix = "/dev/hidraw-devsim";
// The longest sleep between looks at the devices' timers.
constexpr int kMaxSleepMs = 1000;
// Limits each wait for room in the socket, not the whole message.
constexpr int kSendTimeoutMs = 1000;

}  // namespace

HidSocketServer::HidSocketServer(Clock& clock) : clock_(clock), bus_(clock, kPathPrefix) {}

HidSocketServer::~HidSocketServer() { Close(); }

bool HidSocketServer::Open(const std::string& path, std::string& error) {
    Close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0) {
        // The message is built before the close, which could overwrite errno.
        error = path + ": " + std::strerror(errno);
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    // Set only once the socket listens, so Close removes no file that this server did not bind.
    path_ = path;
    return true;
}

void HidSocketServer::Close() {
    DropClient();
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    listen_ = -1;
}

// Resets all state tied to the connection, so the next program inherits no half-read message, open
// device or sent notice.
void HidSocketServer::DropClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    reader_ = hidsocket::Reader();
    bus_.Close();
    goneSent_ = false;
}

void HidSocketServer::Accept() {
    // Non-blocking, because ReadClient reads until EAGAIN. The old client is dropped only after a
    // new one was really accepted.
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    DropClient();
    client_ = fd;
}

// Sends the whole message or drops the client, since a message cut short would leave the stream
// out of step.
void HidSocketServer::Send(uint8_t kind, const std::vector<uint8_t>& payload) {
    if (client_ < 0) return;
    const std::vector<uint8_t> bytes = hidsocket::Encode(kind, payload);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pollfd p{client_, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&p, 1, kSendTimeoutMs) > 0) continue;
        DropClient();
        return;
    }
}

bool HidSocketServer::ReadClient() {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n > 0) {
            reader_.Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        return false;  // the program went away
    }
    // Handling a message may drop the client, hence the test of client_ before each one.
    hidsocket::Message m;
    while (client_ >= 0 && reader_.Next(m)) Handle(m);
    return !reader_.Broken();
}

void HidSocketServer::Handle(const hidsocket::Message& m) {
    switch (m.kind) {
        case hidsocket::kEnumerate: {
            // Low byte first: 34 12 is vendor 0x1234. A shorter payload counts as 0.
            const uint16_t vendor = m.payload.size() >= 2 ? static_cast<uint16_t>(m.payload[0] | m.payload[1] << 8) : 0;
            Send(hidsocket::kList, hidsocket::EncodeList(bus_.Enumerate(vendor)));
            break;
        }
        case hidsocket::kOpen: {
            std::string error;
            const bool ok = bus_.Open(std::string(m.payload.begin(), m.payload.end()), error);
            // Each opening may report its own loss once.
            goneSent_ = false;
            Send(hidsocket::kResult, hidsocket::EncodeResult(ok, error));
            break;
        }
        case hidsocket::kClose:
            bus_.Close();
            goneSent_ = false;
            break;
        case hidsocket::kWrite: {
            const bool ok = bus_.Write(m.payload.data(), m.payload.size());
            Send(hidsocket::kResult, hidsocket::EncodeResult(ok, ok ? "" : "No such device"));
            break;
        }
        default:
            break;  // unknown requests are ignored
    }
}

void HidSocketServer::Flush() {
    bus_.Advance();
    auto& arrived = bus_.Arrived();
    while (client_ >= 0 && !arrived.empty()) {
        Send(hidsocket::kInput, arrived.front());
        // A failed Send closes the bus, which may have emptied this queue, so it is checked again
        // before the pop.
        if (!arrived.empty()) arrived.pop_front();
    }
    if (client_ >= 0 && bus_.OpenGone() && !goneSent_) {
        // Set before sending: if Send drops the client, it resets the flag, and setting it
        // afterwards would silence the notice for the next one.
        goneSent_ = true;
        Send(hidsocket::kGone);
    }
}

int HidSocketServer::TimeoutMs() const {
    auto due = bus_.NextDueMs();
    if (!due) return kMaxSleepMs;
    // The signed difference survives a counter wrap. Due in 30 ms gives 30, overdue gives 0, and
    // 3000 ms ahead is cut to 1000.
    const int32_t left = static_cast<int32_t>(*due - clock_.NowMs());
    return left <= 0 ? 0 : (left > kMaxSleepMs ? kMaxSleepMs : left);
}

bool HidSocketServer::Serve(const std::vector<int>& watch, const std::function<bool(int fd)>& onReadable) {
    if (listen_ < 0) return false;
    for (;;) {
        Flush();
        std::vector<pollfd> fds;
        fds.push_back({listen_, POLLIN, 0});
        // Without a client this is -1, which poll ignores; the entry still holds its place so that
        // watched descriptors start at index 2.
        fds.push_back({client_, POLLIN, 0});
        for (int fd : watch) fds.push_back({fd, POLLIN, 0});
        const int r = ::poll(fds.data(), fds.size(), TimeoutMs());
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
        if (fds[0].revents & POLLIN) Accept();
        // Accept may just have replaced the client; these events then belong to the old descriptor
        // and must not be applied to the new one.
        if (client_ >= 0 && fds[1].fd == client_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            if (!ReadClient()) DropClient();
        // Hang-ups and errors count as readable too, so the end of a watched input reaches the
        // callback.
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                if (onReadable(fds[i].fd)) return true;
    }
}

}  // namespace isp::sim
