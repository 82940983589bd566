/*
 * Serves image loading and the information text from the session's firmware store. Each loading
 * call builds its own FirmwareLoader over the shared session state.
 */
#include "app/shell/firmware_services.h"

#include "app/shell/info_text.h"
#include "engine/context.h"
#include "engine/session.h"

namespace isp {

FirmwareLoader FirmwareServices::Loader() {
    Session& s = ctx_.session;
    return FirmwareLoader(s.firmware, s.run, s.options, s.window, s.app, ctx_.host, ctx_.settings, ctx_.exe);
}

void FirmwareServices::ReadFiles() { Loader().ReadFiles(); }

void FirmwareServices::OpenFile(const std::string& name, uint32_t size, uint32_t offset, uint16_t type) {
    // The loader takes signed values, so a type of 65535 arrives as -1.
    Loader().OpenFile(name, static_cast<int32_t>(size), static_cast<int32_t>(offset), static_cast<int16_t>(type));
}

void FirmwareServices::IinfoClick() { ctx_.host.ShowInfo(BuildInfoText(ctx_.session.firmware).text); }

}  // namespace isp
