#pragma once
#include <cstdint>
#include <random>
#include <string>

#include "firmware/identification.h"

namespace isp {

// Which of RunControl::AnswerCounters each yes/no question of a run uses. A
// counter answers yes without asking while it is non-zero (AskUser), so one
// Yes to a question covers the next few of the same kind, never of another.
enum AnswerCounter : size_t {
    kAnswerRetry = 0,             // "Error - try again ?" of the command exchange
    kAnswerOlderFirmware = 1,     // "Firmware version in file is older than in device." ...
    kAnswerOlderExpander = 2,     // the same for one of several expanders
    kAnswerModuleUpdate = 3,      // "ISP module should be updated.  Continue ?"
    kAnswerSettingsLoss = 4,      // "Updating firmware will result in settings loss.  Continue ?"
    kAnswerContinue = 5,          // "Continue ?"
    kAnswerContinueExpander = 6,  // "Continue ?" for one of several expanders
    kAnswerUnprotectRestart = 7,  // "Programming must restart in order to unprotect device."
    kAnswerExpanderNotFound = 8,  // "No one was found." after the bus scan
};

// What the loader told about itself when it was identified.
struct LoaderIdentity {
    uint16_t Model = 0;         // LoaderModel: device model code, 0 when none reported
    uint8_t Variant = 255;      // LoaderVariant of kind 'L' replies, 255 when none
    std::string Version = "000";  // LoaderVersion: "107" for 1.07; compares as text
    bool ModelFixed = false;    // the loader reported model 156, taken as 131
    std::string Reply;          // the identification reply as accepted
};

// What the run found in the device: the firmware version it holds.
struct DeviceFirmware {
    std::string Record;         // the 64-byte version record read back ("W"), empty when none
    VersionInfo Version;        // parsed device version; its first byte is a device-type low byte
    uint16_t ReportedDeviceType = 0;
    uint8_t LanguageCode = kNoLanguage;
    bool Crystal24MHz = false;  // the device's firmware is a 24 MHz build
};

// The region an identified loader reports (loaders from version 5.00 on).
struct RegionState {
    std::string Text;   // RegionText: 16 hex digits [+ " = W"]; empty when none read
    std::string Block;  // RegionBlock: the 12 bytes of the last region reply
    uint8_t UpdateAttempts = 0;
};

// The state of the programming run that other steps read or set, kept for the
// whole session (the flags the Program command reads after a run live in
// RunControl). The run driver resets each field where its pass or run starts.
struct RunState {
    // ---- pass and transport ----
    bool RestartEntry = false;     // the loader is caught while the device restarts
    bool FirstEntry = false;       // no restart of the device by itself yet in this pass
    bool SelfUpdateWait = false;   // the pass only watches the device finish itself
    bool SecondStage = false;      // the device completes the written image after the restart
    bool ModuleUpdateFirst = false;  // the loader module is written before the firmware
    bool ModuleUpdated = false;    // the module pass is done; the next pass writes the firmware
    uint32_t PassiveTimeoutMs = 0;
    uint16_t ExpanderCursor = 0xFFFF;  // next bus-expander address; 0xFFFF before the first
    uint32_t ScramblerSeed = 0;
    bool ProgrammingStarted = false;   // erasing or writing began in this pass

    // ---- entry ----
    uint16_t BaudWord = 0;         // speed word sent with the entry phrase
    uint8_t EntryRetries = 0;      // repeated entries of loader kind 30199

    // ---- identification, version, decision ----
    LoaderIdentity Loader;
    DeviceFirmware Device;
    bool DeviceCrystal24MHz = false;  // flash timing of the loader doubled for 24 MHz builds
    uint8_t UnitCount = 1;            // units of a RecordAtStart image
    char MultiUnitAnswer = 0;         // 'Y', 'N' or 0: the last update answer, reused per unit
    RegionState Region;
    // What the loader answered to the last region write: the challenge the next
    // write answers (0 until a loader gave one).
    uint32_t RegionChallenge = 0;

    // ---- writing ----
    bool FlashUnlocked = false;

    // Random numbers of the run (scrambler seed, random check block, ...); the
    // run seeds it from the clock.
    std::minstd_rand Random{1};
};

}  // namespace isp
