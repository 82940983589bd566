/*
 * Turns the backend setting into a ready object: the hidapi backend is returned only once it
 * reports ready, the socket one as soon as a path is found. Each nullptr return comes with a text
 * in `error`.
 */
#include "platform/hid/hid_backends.h"

#include "platform/hid/hidapi_backend.h"
#include "platform/hid_socket_protocol.h"
#include "platform/socket_hid_backend.h"

namespace isp {

std::unique_ptr<HidBackend> MakeHidBackend(const std::string& setting, std::string& error) {
    if (setting.empty() || setting == "hidraw") {
        auto hid = std::make_unique<HidapiBackend>();
        if (!hid->Ready(error)) return nullptr;
        return hid;
    }
    const std::string path = hidsocket::SocketPathOf(setting);
    if (!path.empty()) return std::make_unique<SocketHidBackend>(path);
    error = "[usb] backend must be \"hidraw\" or \"socket:PATH\"";
    return nullptr;
}

}  // namespace isp
