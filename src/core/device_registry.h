#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "core/type_set.h"

namespace isp {

// What the device types have in common: every set of device-type codes (or
// loader kind codes) that decides how the program behaves, as a named
// predicate, grouped by what it decides. The codes are 16-bit device-type codes
// of the images; the sets live in device_registry.cpp as inclusive ranges.
//
// To add a device type to a behaviour, add its code to the set behind the
// predicate. To add a behaviour, add a set and a predicate here, in the group it
// decides, with one line saying what its devices have in common; the steps of
// the run ask the predicate and never compare a type with a number.

constexpr uint16_t kNoDeviceType = 0;
constexpr uint16_t kNoModel = 0;  // a loader that reported no model

// ---------------------------------------------------------------- loader kind

// The bus-expander controller whose expanders may sit on an RS-485 bus that the
// port dialog offers to use.
constexpr uint16_t kRs485ControllerType = 199;
// Its loader kind code when it is the only bus expander carried and RS-485 is
// offered but not ticked: it is then reached through its classic loader.
constexpr uint16_t kLoaderKind199Classic = 30199;

// The bus expanders other than the RS-485 controller: with any of them carried
// the expanders go over RS-485 anyway.
bool IsOtherBusExpander(uint16_t type);
// The port dialog offers "Us&e RS-485": the catalogue holds the controller and
// none of the other bus expanders. `carries` tells whether a type is carried.
bool IsRs485Offered(const std::function<bool(uint16_t)>& carries);
// The loader kind code of a pass: the device type, except that the RS-485
// controller counts as kLoaderKind199Classic while RS-485 is offered but not ticked.
uint16_t LoaderKindCode(uint16_t type, bool rs485Offered, bool rs485Ticked);

// ---------------------------------------------------------------- loader entry: group H
// The group H entry (by loader kind code) sends what wakes the application, in
// this order and each only for its kinds and only without "&Restart", and ends
// with the hand-shake of the kind.

// The phrase goes out first as a raw frame at 115200 (the frame kind switched off).
bool SendsRawPhraseFirst(uint16_t loaderKind);
// The loader is jumped to first with a short raw command (TAB "VG") at 115200.
bool SendsRawJumpCommand(uint16_t loaderKind);
// A run of 256 0xFF bytes goes before the phrase, at 9600; at 115200 for the
// kinds of SendsFfRunFast.
bool SendsFfRun(uint16_t loaderKind);
bool SendsFfRunFast(uint16_t loaderKind);
// Two single 0xFF bytes go before the phrase; the kinds of WakesAt9600 open at
// 9600 for them, the others keep the speed they have.
bool SendsWakeBytes(uint16_t loaderKind);
bool WakesAt9600(uint16_t loaderKind);
// The text the application takes at 1200 baud; nullptr for the other kinds.
const char* SlowPhraseText(uint16_t loaderKind);
// The preamble and the interleaved phrase at 4800 (the classic loader of the
// RS-485 controller: at falling speeds, see RepeatsEntry).
bool SendsInterleavedPhrase(uint16_t loaderKind);
// The classic loader of the RS-485 controller: its entry is tried four times
// (19200, 9600, 4800, then 115200 without preamble) and its loader is given
// 1500 ms to announce itself.
bool RepeatsEntry(uint16_t loaderKind);

// The hand-shake that ends the group H entry.
enum class GroupHHandshake : uint8_t {
    SeedOpenEnded,   // the seed hand-shake, limited in time only when the program ends after the run
    CountingOpenEnded,  // the counting hand-shake, the same limit
    SeedAt9600,      // the seed hand-shake after the port was opened at 9600, without limit
    SeedKeepSpeed,   // the seed hand-shake at the speed the phrase went out at
    Seed,            // the seed hand-shake of the listed kinds, of every kind caught at restart
    Challenge,       // the loader's challenge is answered, then the seed hand-shake
};
GroupHHandshake GroupHHandshakeOf(uint16_t loaderKind, bool restartEntry);
// The divisor of 115200 the group H hand-shake of the kind runs at.
uint8_t GroupHDivisor(uint16_t loaderKind, bool restartEntry);
// Seed kinds whose hand-shake stays at the speed of their phrase.
bool SeedsAtPhraseSpeed(uint16_t loaderKind);
// The challenge is answered one frame per byte, each with its own check, and
// the loader is given 25 s to send it.
bool AnswersChallengePerByte(uint16_t loaderKind);

// ---------------------------------------------------------------- framing
// Chosen by the framing type (the device type, or none for the classic 199) or
// by the device type, as each predicate says.

// Classic loaders behind a text envelope: requests and replies in hex text.
bool IsHexTextType(uint16_t deviceType);
// Modules on an addressed bus: requests carry the bus address (by framing type).
bool IsAddressedRequestType(uint16_t framingType);
// Of those, the ones whose replies are addressed too (the others reply raw).
bool IsAddressedReplyType(uint16_t framingType);
// The expander controller with its own summed frame.
bool IsSummedFrameType(uint16_t deviceType);
// Readers and keypads of the S frame.
bool IsSFrameType(uint16_t deviceType);
// The multi-unit devices: CRC-32 frames, with routing to the units behind the main one.
bool IsCrc32FrameType(uint16_t deviceType);
// Self-updating modules framed without an address.
bool IsUnaddressedFrameType(uint16_t deviceType);
// Classic loaders that a VG converter sits in front of, unless "&Direct connection".
bool IsVgEnvelopeType(uint16_t deviceType);
// Commands that go to the frame layer as they are (the frame kind wraps them),
// chosen by framing type or by device type.
bool SendsFramedCommandByFramingType(uint16_t framingType);
bool SendsFramedCommandByDeviceType(uint16_t deviceType);
// Commands handed to the frame layer unstuffed: the unaddressed modules, and a
// USB serial device that takes its bodies raw.
bool SendsPlainCommandByFramingType(uint16_t framingType);
bool SendsPlainCommandByDeviceType(uint16_t deviceType);
// Loaders that take stuffed frames in the clear: no scrambler.
bool UsesNoScrambler(uint16_t deviceType);
// Classic loaders behind a VG converter: a pause after each scrambler-start frame.
bool NeedsSlowScramblerStart(uint16_t deviceType);
// The expander whose S frames carry the low marker at every bus address (the
// others only below address 127).
bool HasLowSFrameMarker(uint16_t deviceType);
// The VG converter of this type speaks the first envelope protocol (0x01; the others 0x03).
bool UsesFirstVgProtocol(uint16_t deviceType);

// ---------------------------------------------------------------- timing

// The multi-unit devices keep their loader waiting with a long keep-alive period.
bool HasLongKeepAlive(uint16_t deviceType);
// Self-updating modules whose long operations time out after 4 s.
bool HasFourSecondLongOperations(uint16_t deviceType);

// ---------------------------------------------------------------- USB

// Devices with a USB HID link (used when no COM port is chosen for them).
bool IsUsbType(uint16_t deviceType);
// USB devices that take one report per request and answer with one report.
bool IsUsbSingleReportType(uint16_t deviceType);
// Sequenced USB devices whose stuffed request starts with the routing byte 0xE1.
bool IsUsbStuffedRoutedType(uint16_t deviceType);
// USB devices that also show "Do not scan COM ports".
bool ShowsDoNotScanOnUsb(uint16_t deviceType);
// The expander controller reached over USB or a serial port: its port list
// offers "&USB" after the COM ports.
bool OffersUsbInPortList(uint16_t deviceType);
// Devices that finish their firmware themselves after the program handed it
// over; the device choice waits for them to come back.
bool IsUsbSelfCompleting(uint16_t deviceType);
// Of those, the devices that first leave the bus to reprogram themselves.
bool LeavesBusToSelfUpdate(uint16_t deviceType);
// A product family whose images travel together: when the program carries any
// of them, only devices of the carried ones are listed.
bool IsExclusiveUsbProduct(uint16_t productId);
// Modules listed whenever the program carries their type.
bool IsCarriedUsbModule(uint16_t productId);
// Panels reached through one of those modules: any such module is listed for them.
bool IsUsbModuleHost(uint16_t deviceType);
// USB devices kept chosen through their restart (they come back, or their part
// behind the module restarts); the others are released at the restart.
bool KeepsUsbDeviceAtRestart(uint16_t deviceType);

// ---------------------------------------------------------------- port dialog

// Loaders whose speed increase can be switched off ("&Slow mode").
bool IsSlowModeOffered(uint16_t deviceType);
// Devices whose loader is always caught at restart ("&Restart" is not offered);
// the RS-485 controller only while its loader kind is its own (not the classic
// loader's).
bool IsRestartForced(uint16_t deviceType, uint16_t loaderKind);
// Classic loaders with a VG converter that the factory may leave out ("&Direct connection").
bool IsDirectConnectionType(uint16_t deviceType);
// Control panels that can serve expander firmware to their expanders.
bool IsExpanderServerType(uint16_t deviceType);

// ---------------------------------------------------------------- run driver

// The device finishes programming by itself; the pass never waits passively for it.
bool IsSelfCompleting(uint16_t deviceType);
// In FULLAUTO/FULLAUTODEFAULT these devices are always caught while restarting.
bool IsRestartForcedInFullModes(uint16_t deviceType);
// Modules on a shared bus that carry a card address (0..15, or automatic).
bool IsCardAddressType(uint16_t deviceType);
// Devices that take a fresh pair of bytes and their complements at the end of
// their first 16 KiB with every write.
bool TakesFreshKeyBytes(uint16_t deviceType);
// Communication modules whose entry line says their Ethernet and telephone-line
// parts are being checked.
bool ChecksNetworkModulesAtEntry(uint16_t deviceType);
// The multi-unit devices keep Stop usable through an automatic run.
bool KeepsStopDuringAutoRun(uint16_t deviceType);
// Passive wait: the module is polled until it names its part twice alike.
bool WatchesUsbModulePolls(uint16_t deviceType);
// Passive wait: the USB device is awaited until it is back on the bus.
bool WatchesUsbReturn(uint16_t deviceType);
// Of those, the bridges that say which part they updated ("OK:ETH" ...).
bool ReportsUsbPartUpdated(uint16_t deviceType);

// ---------------------------------------------------------------- passive wait
// While a device completes the firmware written to it by itself, the pass only
// watches it: at a speed of its own, for a time of its own, in a way of its own.

// How the pass sees the device finish.
enum class PassiveWatch : uint8_t {
    RawRun,              // "run" among the raw bytes of the port
    RawQuestionMark,     // a raw '?': its loader is waiting
    UsbArrival,          // the USB device comes back
    ReplyRdy,            // "rdy" among the reply bytes; its loader is then entered afresh
    RestartCaughtRdy,    // "rdy" among the reply bytes; its loader is then caught at restart
    UsbPolling,          // polled over USB until two equal identifications come
    EightQuestionMarks,  // eight '?' from the new loader, then the seed hand-shake
    PortPresence,        // the port is there again and opens
};
PassiveWatch PassiveWatchOf(uint16_t deviceType);
// The speed the port is opened at for the wait; 0: the port is left as it is.
uint32_t PassiveWaitBaud(uint16_t deviceType);
// How long the device may take (PassiveTimeoutMs).
uint32_t PassiveTimeoutMsOf(uint16_t deviceType);
// Devices whose USB keep-alive is switched off for the wait.
bool ClearsKeepAliveBeforePassiveWait(uint16_t deviceType);
// Devices whose port reports errors while they restart: it is closed and opened again.
bool WatchesPortErrorsWhilePassive(uint16_t deviceType);
// Where the pass goes once the device has finished: its link is opened for a
// new entry, its loader already waits (the after-entry steps), or the pass ends.
enum class AfterPassiveWait : uint8_t { OpenLink, AfterEntry, EndOfPass };
AfterPassiveWait AfterPassiveWaitOf(uint16_t deviceType, uint16_t loaderKind);

// ---------------------------------------------------------------- prompts

// Which line the entry prompt shows.
enum class EntryPrompt {
    PowerCycle,     // "Power off and next power on the device"
    StartingIsp,    // "Starting ISP mode"
    None,           // the family shows its own lines
    WaitingForIsp,  // "Waiting for ISP mode"
};
// The prompt of a restart entry on the first entry of a pass, by loader kind code.
EntryPrompt RestartEntryPrompt(uint16_t loaderKind);
// The service-mode instruction shown before "Starting ISP mode" for devices
// whose loader is reached through a service function; nullptr for the others.
const char* ServiceModeLine(uint16_t deviceType);

// ---------------------------------------------------------------- USB serial

// After their entry these devices leave the bus and come back as a USB serial
// port (perhaps another node behind the same name), unless caught at restart.
bool ReconnectsAsUsbSerial(uint16_t deviceType);
// Of those, the device that comes back only when the user plugs its cable again.
bool AsksToReplugUsbCable(uint16_t deviceType);

// ---------------------------------------------------------------- multi-unit

// Devices of several units behind one CRC-32 link (main unit, 0xE1, 0xE2).
bool IsMultiUnitType(uint16_t deviceType);
// Loader models that stand for a device of two units.
bool IsTwoUnitModel(uint16_t model);
// Loader models with two processors (the second behind routing 0xE1).
bool IsTwoProcessorModel(uint16_t model);

// ---------------------------------------------------------------- expanders

// Expander types (loader kind 199 counts too): their version questions differ.
bool IsExpanderType(uint16_t loaderKind);
// Expanders whose loader takes no region request and whose stage-one scan is not used.
bool IsRegionlessExpander(uint16_t deviceType);
// Loader models of expander loaders, which serve several expander models: the
// image is chosen by the model they report. Model 199 counts only where it is
// not the classic loader of a lone RS-485 controller.
bool IsExpanderLoaderModel(uint16_t model, uint16_t loaderKind);
// Device types whose loader reports the expander model it sits in.
bool ReportsExpanderModel(uint16_t deviceType);
// Bus expanders whose loader is woken by 0xA4 after a reply that is not valid
// (loader kind 199 counts too).
bool IsWokenByA4(uint16_t deviceType, uint16_t loaderKind);
// The expander that hears its wake-up byte only on the broadcast address.
bool IsWokenOnBroadcast(uint16_t deviceType);
// Expanders whose pass shows which one it works on (its address and model) once
// the loader is reached over a serial line.
bool ShowsExpanderCaption(uint16_t loaderKind);

// ---------------------------------------------------------------- identification

// A loader of this model answers with an old code: it is the new model.
constexpr uint16_t kOldModelCode = 156;
constexpr uint16_t kModelOfOldCode = 131;
// The model that two builds share; the device type names the build.
bool TakesModelFromDeviceType(uint16_t model, uint16_t deviceType);
// Types whose loader must report a model before an image may be written.
bool IsModelChecked(uint16_t deviceType);
// Firmware recorded in these devices is a 24 MHz build.
bool IsRecorded24MHzDevice(uint16_t reportedType);
// Images of these types are 12 MHz builds when their version is recorded.
bool IsRecorded12MHzImage(uint16_t imageType);
// Devices that accept their version record whatever its check byte.
bool IgnoresRecordCheck(uint16_t deviceType);

// ---------------------------------------------------------------- version and decision

// What a pair of device type (reported by the device) and image type means.
enum class TypePair { Same, Allowed, CrossModel, NewSerialBlock, KeepSerialBlock, Override, Conflict };
TypePair PairOf(uint16_t reportedType, uint16_t imageType);
// Communication modules of a panel: after a write earlier in the run the next
// part is written without asking.
bool IsCommunicationModuleFamily(uint16_t deviceType);
// The panel's communication module reports the module it is; the run counts it
// as the panel being programmed.
bool IsPanelModuleReport(uint16_t reportedType, uint16_t deviceType);
// A module of a panel found up to date: the panel is the next part, in this order.
bool IsModuleBeforePanel(uint16_t deviceType);
std::span<const uint16_t> PanelsAfterModule();
// Devices carrying a serial block in their image, shown before writing.
bool ShowsSerialBlock(uint16_t imageType);
// Devices whose update from 1.00 loses their settings.
bool LosesSettingsFrom100(uint16_t deviceType);
// Devices whose loader is never told a higher working speed after identification.
bool KeepsEntrySpeed(uint16_t deviceType);
// Devices whose old loaders get the loader module (a program resource) written
// before their firmware.
bool UpdatesLoaderModuleFirst(uint16_t deviceType);
// Fingerprinted builds of this family must keep their major version.
bool KeepsMajorVersionWhenFingerprinted(uint16_t type);
// This family's images never match a fingerprinted build.
bool NeverMatchesFingerprint(uint16_t type);
// The old-code model only takes firmware from this version on.
bool NeedsVersionForOldModelCode(uint16_t reportedType);
// A device whose own image the catalogue may lack: the image of its
// predecessor serves it. kNoDeviceType for the others.
uint16_t FallbackImageType(uint16_t reportedType);

// ---------------------------------------------------------------- writing

// The device completes its firmware after the restart (a second stage follows).
bool IsSecondStage(uint16_t deviceType);
// The written image is verified by the block checks.
bool IsVerifiedAfterWrite(uint16_t deviceType);
// Every block is written, even one of only 0xFF bytes.
bool WritesEveryBlock(uint16_t deviceType);
// Written without erasing and blank checking first.
bool WritesWithoutErase(uint16_t deviceType);
// Programming starts at block 24 (the blocks below hold the device's own loader).
bool StartsAtBlock24(uint16_t deviceType);
// Types for which the window keeps Stop usable during writing.
bool KeepsStopWhileWriting(uint16_t deviceType);
// Flash layouts unlocked with the flash keys, except on these devices.
bool SkipsFlashKeys(uint16_t deviceType);
// Devices unlocked with the flash keys whatever their layout.
bool UnlocksWithFlashKeys(uint16_t deviceType);
// Devices unlocked with the program-memory keys of the low-power series.
bool UnlocksWithProgramKeys(uint16_t deviceType);
// Devices whose flash is latched before erasing and after writing (0x1D).
bool LatchesFlash(uint16_t deviceType);
// Self-updating modules whose blank check takes long.
bool HasLongBlankCheck(uint16_t deviceType);
// Multi-unit images of these types send three header blocks to their first unit.
bool HasThreeHeaderBlocks(uint16_t deviceType);
// Devices whose two-step layouts need no copy into place after writing.
bool SkipsCopyIntoPlace(uint16_t deviceType);
// Devices that rewrite the last block of their first 32 KiB themselves: not compared.
bool RewritesBlock127(uint16_t deviceType);

// ---------------------------------------------------------------- option registers

// Devices whose option registers are never checked.
bool HasNoOptionCheck(uint16_t deviceType);
// Devices of the option-block layouts that have no option block.
bool LacksOptionBlock(uint16_t deviceType);
// Devices of the protection-flag layouts that have no protection flag.
bool LacksProtectionFlag(uint16_t deviceType);
// Devices of the option-byte layouts whose loader cannot read its option bytes.
bool ReadsNoOptionBytes(uint16_t deviceType);

// ---------------------------------------------------------------- region and downgrade limits

// Devices whose region is written from the command line (REG=...).
bool TakesRegionWrite(uint16_t deviceType);
// The oldest firmware ("d.dd") a device whose region is set may be given, or
// nullptr where no limit holds.
const char* MinimumFirmwareVersion(uint16_t deviceType);

// ---------------------------------------------------------------- restart

// After their second stage these devices restart by themselves.
bool RestartsAfterSecondStage(uint16_t deviceType);
// After the restart of a second-stage device the port stays open.
bool KeepsPortAfterRestart(uint16_t deviceType);
// Devices that carry a serial number readable through their loader.
bool IsSerialNumberType(uint16_t deviceType);
// Devices that restart on the command without acknowledging it.
bool RestartsUnacknowledged(uint16_t deviceType);
// Panels whose second part restarts once more through the unstuffed link.
bool RestartsAgainUnstuffed(uint16_t deviceType);
// USB devices that are sent one empty first report after their restart.
bool SendsFirstReportAfterRestart(uint16_t deviceType);
// Devices whose line is drained for a moment after their restart.
bool DrainsAfterRestart(uint16_t deviceType);
// Devices whose firmware (from x.09 on) restores its default settings when told to.
bool HasDefaultSettings(uint16_t deviceType);

// ---------------------------------------------------------------- catalogue

// Types whose images the catalogue files (kept by type rather than as a list line).
bool IsFileableType(uint16_t type);
// Of those, the types whose image is loaded from its slot (bus expanders are
// filed but served to the expander update).
bool IsStoredType(uint16_t type);
// Carrying any of these ends the Program command after its first pass; the
// RS-485 controller only while RS-485 is used.
bool EndsPassLoopWhenCarried(uint16_t type, bool useRs485);
// Types whose catalogue entries never offer "Choose firmware" when some of them
// are present but not as many as there are choice lines.
bool IsAutoChosenGroupType(uint16_t type);
// Products carried as one set: "Choose firmware" is not offered when the choice
// list holds exactly one of these sets, complete.
std::span<const TypeSet> CompleteProductSets();

}  // namespace isp
