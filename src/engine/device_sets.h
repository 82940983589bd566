#pragma once
#include <cstdint>

namespace isp {

// Which device types behave in which way during a programming run. Every set
// the run consults lives here, named after what it decides, so that "which
// types do X" is answered in one line. Codes are the 16-bit device-type codes
// of the images; a range includes both ends.

// ---- run driver ----

// The device finishes programming by itself; the pass never waits passively for it.
bool IsSelfCompleting(uint16_t type);
// In FULLAUTO/FULLAUTODEFAULT these devices are always caught while restarting.
bool IsRestartForcedInFullModes(uint16_t type);
// Modules on a shared bus that carry a card address (0..15, or automatic).
bool IsCardAddressType(uint16_t type);
// The loader kind code: the device type, except that type 199 on a line where
// the RS-485 option is offered but not ticked talks the classic protocol as
// loader kind 30199.
constexpr uint16_t kLoaderKind199Classic = 30199;

// Which line the entry prompt shows.
enum class EntryPrompt {
    PowerCycle,      // "Power off and next power on the device"
    StartingIsp,     // "Starting ISP mode"
    None,            // the family shows its own lines
    WaitingForIsp,   // "Waiting for ISP mode"
};
// The prompt of a restart entry on the first entry of a pass, by loader kind code.
EntryPrompt RestartEntryPrompt(uint16_t loaderKind);
// The service-mode instruction shown before "Starting ISP mode" for devices
// whose loader is reached through a service function; nullptr for the others.
const char* ServiceModeLine(uint16_t type);

// Types whose catalogue entries never offer "Choose firmware" when some of them
// are present but not as many as there are choice lines.
bool IsAutoChosenGroupType(uint16_t type);

// ---- readiness and identification ----

// Devices polled for their identification: they send no ready text.
bool IsPolledForIdentity(uint16_t type);
// Devices whose loader, caught at restart, is ready without a ready text.
bool IsReadyAtRestart(uint16_t type);

// ---- identification and version ----

// Expander types (loader kind 199 counts too): their version questions differ.
bool IsExpanderType(uint16_t loaderKind);
// Types whose loader must report a model before an image may be written.
bool IsModelChecked(uint16_t type);
// Firmware recorded in these devices is a 24 MHz build.
bool IsRecorded24MHzDevice(uint16_t reportedType);
// Images of these types are 12 MHz builds when their version is recorded.
bool IsRecorded12MHzImage(uint16_t imageType);
// Types that, after a successful write earlier in the run, are written without asking.
bool IsCommunicationModuleFamily(uint16_t type);
// Loader models with two processors (the second behind routing 0xE1).
bool IsTwoProcessorModel(uint16_t model);

// ---- writing ----

// The device completes its firmware after the restart (a second stage follows).
bool IsSecondStage(uint16_t type);
// The written image is verified by the block checks.
bool IsVerifiedAfterWrite(uint16_t type);
// Every block is written, even one of only 0xFF bytes.
bool WritesEveryBlock(uint16_t type);
// Written without erasing and blank checking first.
bool WritesWithoutErase(uint16_t type);
// Programming starts at block 24 (the blocks below hold the device's own loader).
bool StartsAtBlock24(uint16_t type);
// Types for which the window keeps Stop usable during writing.
bool KeepsStopWhileWriting(uint16_t type);

// Flash layouts that are unlocked with the flash keys, except on these devices.
bool SkipsFlashKeys(uint16_t type);

// ---- restart ----

// After their second stage these devices restart by themselves.
bool RestartsAfterSecondStage(uint16_t type);

// After the restart of a second-stage device the port stays open.
bool KeepsPortAfterRestart(uint16_t type);
// Devices that carry a serial number readable through their loader.
bool IsSerialNumberType(uint16_t type);

}  // namespace isp
