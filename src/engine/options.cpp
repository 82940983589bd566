// Option registers (option bytes) of the device's processor: read-out
// protection and hardware configuration that must match what the image needs.

#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

namespace {

// Which group of option registers a flash layout has; 0 = none.
int OptionGroupOf(uint32_t sizeClass, uint16_t type) {
    switch (sizeClass) {
        case 0x194B: case 0x214B: case 0x886B: case 0x19CCB: case 0x203EB: case 0x2188B: case 0x844B:
        case 0x1084B: case 0x2104B:
            return 1;
        case 0xD6C4: case 0x3FF44:
            return 2;
        case 0x3FFC8: case 0x143E44: case 0x17ECA8:
            return (type >= 256 && type <= 259) || type == 303 || type == 304 ? 0 : 3;
        case 0xE80C4: case 0x100C44: case 0x103E44: case 0x104EC4: case 0x20BE44:
            if (type == 159 || type == 189 || type == 190 || type == 217 || type == 225 || type == 226 ||
                type == 286 || type == 287 || type == 290 || type == 291 || (type >= 294 && type <= 299) ||
                type == 311)
                return 0;
            return 4;
        default:
            return 0;
    }
}

}  // namespace

uint8_t ProgrammingRun::CheckOptionRegisters(bool /*write*/) {
    const uint16_t type = run_.DeviceType;
    if (type == 28 || type == 38 || type == 101 || type == 176) return 0;
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    if (OptionGroupOf(cls, type) == 0) return 0;  // a layout without option registers
    // The four groups (option bytes, three registers, option block, protection
    // flag) belong to families this program does not drive yet.
    return 0;
}

}  // namespace isp
