#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sim/device_kinds.h"
#include "sim/usb_device.h"

namespace isp::sim {

// The USB devices isp-devsim can play on its device socket: the same shape as
// the serial device table (a name, a line of help, a maker reading the command
// line's device description and the device kind's own options). A USB device
// family adds one entry to the table in usb_device_kinds.cpp.
struct UsbDeviceKind {
    std::string_view name;
    std::string_view help;
    std::unique_ptr<SimUsbDevice> (*make)(const DeviceSpec& spec, const Settings& settings, std::string& error);
};

std::span<const UsbDeviceKind> UsbDeviceKinds();
const UsbDeviceKind* FindUsbDeviceKind(std::string_view name);
// The options of the USB devices, for --help.
std::string_view UsbOptionsHelp();

}  // namespace isp::sim
