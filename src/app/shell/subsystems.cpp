/*
 * Carries out the shell's commands over one session. The calls for files, keep-alive and USB each
 * build a short-lived helper from the context's parts, make one call on it and let it go. The
 * class itself holds only a reference to the context, so whatever must last from one call to the
 * next lives outside it, and the context must outlive this object.
 */
#include "app/shell/subsystems.h"

#include <filesystem>
#include <system_error>

#include "app/shell/info_text.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "firmware/image_loading.h"
#include "link/link.h"
#include "platform/own_executable.h"

namespace isp {

FirmwareLoader Subsystems::Loader() {
    Session& s = ctx_.session;
    return FirmwareLoader(s.firmware, s.run, s.options, s.window, s.app, ctx_.host, ctx_.settings, ctx_.exe);
}

void Subsystems::ReadFiles() { Loader().ReadFiles(); }

void Subsystems::OpenFile(const std::string& name, uint32_t size, uint32_t offset, uint16_t type) {
    Loader().OpenFile(name, static_cast<int32_t>(size), static_cast<int32_t>(offset), static_cast<int16_t>(type));
}

void Subsystems::Programowanie() { isp::Programowanie(ctx_); }

void Subsystems::KeepAlive() {
    Session& s = ctx_.session;
    // A tick count of zero ends the step before a Link is built, so the port and the device are
    // not touched.
    if (s.run.KeepAliveTicks == 0) return;
    Link link(s.link, s.run, s.port, ctx_.host, ctx_.clock, ctx_.rs, ctx_.settings, ctx_.hid);
    link.KeepAliveStep();
}

// The USB device list and the chosen device.
void Subsystems::HidChange() { UsbDevices(ctx_).HIDChange(); }
void Subsystems::ReleaseHidDevice() { UsbDevices(ctx_).ReleaseHidDevice(); }

bool Subsystems::Carries(uint16_t type) { return ctx_.session.firmware.Cat.Presence.Has(type); }

// The information window with the carried images and, for the wireless
// controllers, the firmware of the wireless devices inside their image.
void Subsystems::IinfoClick() { ctx_.host.ShowInfo(BuildInfoText(ctx_.session.firmware).text); }

// Leaves the current directory as it is when the program's path has no folder part or the folder
// cannot be resolved. Both filesystem calls report through ec, so a failure here does not throw a
// filesystem_error.
void Subsystems::EnterProgramFolder() {
    std::filesystem::path exe = ctx_.exe.Path();
    if (!exe.has_parent_path()) return;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::canonical(exe.parent_path(), ec);
    if (!ec) std::filesystem::current_path(dir, ec);
}

}  // namespace isp
