/*
 * Connects the shell's commands to the programming engine. Link and UsbDevices objects are built
 * for a single call over the shared context, so nothing held only in them outlasts it.
 */
#include "app/shell/engine_services.h"

#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/link.h"

namespace isp {

// The `isp::` prefix is needed because the member's name hides the free function.
void EngineServices::Programowanie() { isp::Programowanie(ctx_); }

void EngineServices::KeepAlive() {
    Session& s = ctx_.session;
    if (s.run.KeepAliveTicks == 0) return;
    Link link(s.link, s.run, s.port, ctx_.host, ctx_.clock, ctx_.rs, ctx_.settings, ctx_.hid);
    link.KeepAliveStep();
}

void EngineServices::HidChange() { UsbDevices(ctx_).HIDChange(); }

void EngineServices::ReleaseHidDevice() { UsbDevices(ctx_).ReleaseHidDevice(); }

}  // namespace isp
