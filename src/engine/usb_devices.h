#pragma once
#include "link/usb_hid.h"

namespace isp {

struct Context;

// The USB link logic over the session of `ctx`: its backend, the [usb]
// vendor_id setting, and the catalogue's types for the product filter.
UsbHid UsbDevices(Context& ctx);

}  // namespace isp
