/*
 * Builds a new USB link object from the session and context on each call.
 */
#include "engine/usb_devices.h"

#include "core/settings.h"
#include "engine/context.h"
#include "engine/session.h"

namespace isp {

UsbHid UsbDevices(Context& ctx) {
    Session& s = ctx.session;
    // The type filter captures the session by reference, so the session must outlive the result.
    return UsbHid(s.usb, s.link.Usb, s.run, s.window, ctx.host, ctx.clock, ctx.hid, ctx.settings.UsbVendorId(),
                  [&s](uint16_t type) { return s.firmware.Cat.Presence.Has(type); });
}

}  // namespace isp
