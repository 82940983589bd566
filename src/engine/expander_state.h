#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/type_set.h"
#include "firmware/identification.h"

namespace isp {

// Bus expanders: small modules on a control panel's RS-485 bus, each at its own
// bus address 0..1023. A run of an expander type finds them, lets the user tick
// the ones to update and updates them.

inline constexpr uint16_t kExpanderAddresses = 1024;
// Type field of the table: an expander answers at this address but is not
// identified yet; the identification replies never agreed (two expanders
// share the address).
inline constexpr uint16_t kExpanderUnidentified = 0xFFFF;
inline constexpr uint16_t kExpanderConflict = 0xFFFE;

// One bus address.
struct ExpanderRecord {
    uint16_t Type = 0;             // 0 none; kExpanderUnidentified; kExpanderConflict; else the loader's type
    VersionInfo Version;           // the expander firmware's version record, parsed
    std::string Check;             // the firmware's 4-byte check value ("I"); empty when not asked
    uint8_t LanguageCode = kNoLanguage;
    uint32_t Result = 0;           // low byte of an exit code: 0 nothing done, 4 failed, 5 same, 6 updated
};

// What the bus scan found; lives until the next scan (once per run).
struct ExpanderState {
    std::vector<ExpanderRecord> Table = std::vector<ExpanderRecord>(kExpanderAddresses);
    // The address of frames meant for every expander of the family.
    uint16_t BroadcastAddress = kExpanderAddresses;
    // The check list: one item per address with a non-zero type, its number the address.
    std::vector<CheckItem> Choice;
    int32_t EnabledExpanderCount = 0;
};

// How the expanders of a family are found on the bus.
enum class ExpanderScan : uint8_t {
    Mask,      // one mask scan with the stage-one query
    Range,     // a free broadcast address, then a range scan of 0..126
    TwoStage,  // two mask scans around the start of ISP mode by broadcast
};

// One row per expander family: the device types, how they are found, and
// whether this program updates them (`built`); a family not built ends the run
// with a line saying so (exit code 4).
struct ExpanderFamily {
    TypeSet types;
    ExpanderScan scan;
    bool built = false;
    bool groups = true;  // updated in groups of one type (else one pass per address)
    // One module at a fixed address, never scanned: it needs no preparation,
    // acknowledges erase and writes, and is compared and verified like a device.
    bool loneModule = false;
    // After the broadcast restart the group is left 60 steps of this long to start its firmware.
    uint32_t restartStepMs = 250;
};
const ExpanderFamily* ExpanderFamilyOf(uint16_t type);
std::span<const ExpanderFamily> ExpanderFamilies();

}  // namespace isp
