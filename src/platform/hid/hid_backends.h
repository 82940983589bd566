#pragma once
#include <memory>
#include <string>

#include "platform/hid_backend.h"

namespace isp {

// The USB HID backend a setting names ([usb] backend): empty or "hidraw" for
// the machine's devices (hidapi), "socket:PATH" for the devices a simulator
// serves on that socket. nullptr with `error` when the setting is not
// understood or the backend cannot start.
std::unique_ptr<HidBackend> MakeHidBackend(const std::string& setting, std::string& error);

}  // namespace isp
