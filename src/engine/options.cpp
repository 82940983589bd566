// Option registers (option bytes) of the device's processor: read-out
// protection and hardware configuration that must match what the image needs.

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

namespace {

// The option registers of a device: its size class's group, unless the device
// has none of them.
OptionGroup OptionGroupOf(uint32_t sizeClass, uint16_t type) {
    const OptionGroup g = SizeClassRow(sizeClass).options;
    if (g == OptionGroup::OptionBlock && LacksOptionBlock(type)) return OptionGroup::None;
    if (g == OptionGroup::ProtectionFlag && LacksProtectionFlag(type)) return OptionGroup::None;
    return g;
}

}  // namespace

// The queries and writes of the four groups (option bytes, three registers,
// option block, protection flag) are not driven by this program: a device with
// one of them is never reported in order, and the line says so.
OptionCheck ProgrammingRun::CheckOptionRegisters(bool /*write*/) {
    const uint16_t type = run_.DeviceType;
    if (HasNoOptionCheck(type)) return OptionCheck::NothingToCheck;
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    if (OptionGroupOf(cls, type) == OptionGroup::None) return OptionCheck::NothingToCheck;
    Add("Checking the option registers of this size class is not supported by this program yet");
    Status("ERROR", 4, kAttrError);
    return OptionCheck::CannotCheck;
}

}  // namespace isp
