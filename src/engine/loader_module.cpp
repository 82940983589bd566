// The loader module first: a device whose loader is older than its firmware
// needs gets the new loader module written before the firmware. The module is a
// 32 KiB image the program carries as a resource (the file ISPMODULE.data
// beside the executable). Written and started by the restart command, it
// installs itself as the device's loader; the pass then catches the new loader
// at restart and writes the firmware without asking again.

#include <string>

#include "core/device_registry.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

namespace {

constexpr char kLoaderModuleResource[] = "ISPMODULE";
constexpr int32_t kLoaderModuleSize = 0x8000 + 4;  // payload and its check
// Loaders from this version on take the firmware as they are.
constexpr char kFirstLoaderWithoutModule[] = "109";

}  // namespace

std::optional<Place> ProgrammingRun::LoaderModuleFirst() {
    const uint16_t type = run_.DeviceType;
    if (!UpdatesLoaderModuleFirst(type) || st_.Loader.Version >= kFirstLoaderWithoutModule) return std::nullopt;
    const uint16_t index = run_.CatalogueIndex;
    const bool loaded = loader_.OpenFile(kLoaderModuleResource, kLoaderModuleSize, 0, 0);
    SyncImage();
    if (!loaded || run_.DeviceType != type) {
        // Without its module the device cannot take this firmware: nothing is
        // written, and the device leaves its loader as it came.
        run_.CatalogueIndex = index;
        LoadImage(0);
        Add("ISP module firmware (" + std::string(kLoaderModuleResource) + ") cannot be read");
        Status("ERROR", 4, kAttrError);
        run_.ExitCode = kExitError;
        return Place::Restart;
    }
    ShowVersions();
    st_.ModuleUpdateFirst = true;
    return std::nullopt;
}

}  // namespace isp
