#include "app/shell/run_services.h"

#include <filesystem>
#include <system_error>

#include "core/host.h"
#include "engine/context.h"
#include "engine/session.h"
#include "platform/own_executable.h"

namespace isp {

void StubServices::OpenFile(const std::string&, uint32_t, uint32_t, uint16_t) {
    // No container block exists: nothing is loaded and the catalogue index ends.
    ctx_.session.run.CatalogueIndex = 0;
}

void StubServices::Programowanie() {
    RunControl& run = ctx_.session.run;
    // An automatic run passes true except for types 166 to 168, so 165 gives true and 167 false.
    ctx_.host.AllDisable(run.AutoMode && !(run.DeviceType >= 166 && run.DeviceType <= 168));
    run.LoaderEntered = false;
    run.SetResult(kExitNoDevice);
}

bool StubServices::Carries(uint16_t type) { return ctx_.session.firmware.Cat.Presence.Has(type); }

void StubServices::EnterProgramFolder() {
    std::filesystem::path exe = ctx_.exe.Path();
    if (!exe.has_parent_path()) return;
    std::error_code ec;
    // The error-code overloads keep a failure from throwing; the current directory then simply
    // stays as it was.
    std::filesystem::path dir = std::filesystem::canonical(exe.parent_path(), ec);
    if (!ec) std::filesystem::current_path(dir, ec);
}

}  // namespace isp
