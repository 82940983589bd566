#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_socket_protocol.h"
#include "sim/usb_bus.h"

namespace isp::sim {

// Simulated USB HID devices served on a local socket in real time, for the
// program's socket backend ([usb] backend = "socket:PATH"): isp-devsim plays
// USB devices this way, since the machine offers no virtual HID device. One
// program is served at a time; a new connection replaces the old one. The
// server sleeps in poll() until a message, a device's next report or timer, or
// a watched descriptor.
class HidSocketServer {
public:
    explicit HidSocketServer(Clock& clock);
    ~HidSocketServer();
    HidSocketServer(const HidSocketServer&) = delete;
    HidSocketServer& operator=(const HidSocketServer&) = delete;

    // Listens at `path` (a stale socket file there is replaced); false with
    // `error` when the system refuses.
    bool Open(const std::string& path, std::string& error);
    void Close();
    const std::string& SocketPath() const { return path_; }

    UsbBus& Bus() { return bus_; }

    // Serves until `onReadable` returns true for a watched descriptor (a
    // signal, the end of standard input); false when the socket failed.
    bool Serve(const std::vector<int>& watch, const std::function<bool(int fd)>& onReadable);

private:
    void Accept();
    void DropClient();
    bool ReadClient();
    void Handle(const hidsocket::Message& m);
    void Send(uint8_t kind, const std::vector<uint8_t>& payload = {});
    void Flush();
    int TimeoutMs() const;

    Clock& clock_;
    UsbBus bus_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;
    hidsocket::Reader reader_;
    bool goneSent_ = false;
};

}  // namespace isp::sim
