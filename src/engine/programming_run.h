#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/image_loading.h"
#include "link/link.h"
#include "link/peer_settings.h"

namespace isp {

struct Context;
struct Session;
struct RunControl;
struct RunState;
struct Family;
struct CompareLayout;
class TAMStatus;

// The places a programming run moves between. The run is one long sequence;
// these name the steps its back-edges return to (next pass, repeat transport,
// repeat entry, next unit) and the common ends.
enum class Place {
    PassStart,       // a new pass: flags reset (next image of a multi-part device)
    Transport,       // choose the link; repeated after the restart of a second stage
    FirmwareChoice,  // choose and load the image
    PreEntry,        // seed, card address, restart entry
    PassiveWait,     // the device finishes by itself; the program only watches
    OpenLink,        // open the port and show the entry prompt
    LoaderEntry,     // bring the device into its loader; repeated for loader kind 30199
    AfterEntry,      // ready text, scrambler, speed increase
    Identification,  // "ISP module version"; repeated for every unit of a multi-unit image
    Decision,        // device version against the file: write, or not
    Programming,     // erase, blank check, write, verify
    NextUnit,        // a unit is done or skipped
    Restart,         // the device leaves its loader
    SerialNumber,    // devices that carry a serial number
    EndOfPass,       // result of the pass
    EndOfRun,
};

// What the option-register check found.
enum class OptionCheck {
    NothingToCheck,    // the device has no option registers to check
    InOrder,           // checked and in order (after any writing)
    Differs,           // a query failed, the run was stopped, or (check mode) something differs
    WrittenRestartProgramming,       // the registers were written: programming starts again
    ProtectionWrittenRestartDevice,  // the protection was written: the device restarts
    CannotCheck,       // this program cannot check the registers of this size class (the line says so)
};
// One programming run (Programowanie): from the choice of the link to the
// restart of the device, reported in the status panel and the exit code. A Run
// lives for one call of the Program command's pass; its state is the session's.
class ProgrammingRun {
public:
    explicit ProgrammingRun(Context& ctx);

    // The run driver.
    void Programowanie();

    // ---- steps that other step families use ----
    // Does the device already hold the working image? Compare mode asks block
    // checks and shows "Comparing"; verify mode ("Verifying") follows a write.
    // With `show`, "the same" or "new" ends the line. False with AbortFlag set
    // means the run was stopped.
    bool Compare_uP(bool verify, bool show, uint8_t route);
    // The flash timing command of classic loaders (only some size classes use it).
    void SetLoaderTiming(uint16_t n);
    // A status line for a step; multi-unit images add "unit/count".
    void ShowStep(std::string_view text);
    // The four image bytes at `offset`, little-endian.
    uint32_t ImageDword(uint32_t offset) const;

    // Asks the loader who it is until `needed` equal valid replies came (or
    // `maxRequests` were sent). Fills the session's loader identity.
    bool IdentifyLoader(bool retryWithReopen, uint8_t route, int needed, int maxRequests);

    // The option registers of the device against what the image needs; `write`
    // clear: check mode (nothing is changed on the device).
    OptionCheck CheckOptionRegisters(bool write);
    bool ReadRegion();

    Link& LinkLayer() { return link_; }

private:
    // ---- the driver (programming_run.cpp) ----
    void StartOfRun();
    Place StartPass();
    Place TransportStage();
    Place FirmwareChoice();
    Place PreEntryActions();
    Place PassiveWait();
    Place OpenLinkAndPrompt();
    Place EndOfPass();
    bool FirmwareChoiceOffered() const;

    // ---- loader entry (entry.cpp) ----
    Place EnterLoader();
    bool PhraseEntry(std::string_view phraseKey, uint16_t baudWord, uint32_t phraseBaud, uint32_t restartBaud,
                     uint32_t waitMs);
    void SendPreamble();
    bool WaitForAnnouncement(uint32_t timeoutMs);
    // The loader kind code of the pass (chosen by SyncImage).
    uint16_t LoaderKind() const;
    // The shared values ([peer] settings) this run will need, known before the
    // port is opened: the entry phrase and the scrambler values of its family.
    std::vector<PeerKey> PeerKeysNeeded() const;

    // ---- hand-shake entries (entry_handshake.cpp, entry_group_h.cpp,
    // entry_enciphered.cpp, entry_dual_loader.cpp) ----
    // The seed hand-shake: the loader announces itself with eight '?', takes a
    // body scrambled from a fixed start, answers with the next scrambler state
    // and announces itself once more after "????????" in that state.
    struct SeedArgs {
        uint8_t divisorA = 1;       // skip: the loader answers at 115200 / A
        uint8_t divisorB = 1;       // the announcement and the hand-shake at 115200 / B
        bool skip = false;          // no hand-shake: only the final '?'
        bool watch = false;         // port errors reopen the port
        bool skipAnnounce = false;  // the eight '?' were seen already
        bool noLimit = false;       // the final '?' is awaited without limit
        uint32_t timeoutMs = 0;     // for the announcement (0: none)
        bool keepSpeed = false;     // the port stays at the speed it has
    };
    bool SeedHandshake(const SeedArgs& a);
    // The counting hand-shake: '?', the sixteen bytes 00..0F unscrambled, '?'.
    struct CountingArgs {
        uint8_t divisorA = 1;
        uint8_t divisorB = 1;
        bool skip = false;
        bool noLimit = false;
        uint32_t timeoutMs = 0;
        bool keepSpeed = false;
    };
    bool CountingHandshake(const CountingArgs& a);
    // The seed hand-shake of a loader caught at restart (time-out per the family).
    SeedArgs RestartSeedArgs(const Family& f) const;
    Place PhraseSeedHandshakeEntry(const Family& f, uint16_t kind);
    Place SeedHandshakeEntry(const Family& f);
    Place PhraseOrSeedHandshakeEntry(const Family& f, uint16_t kind);
    Place GroupHEntry(uint16_t kind);
    bool AnswerChallenge(uint16_t kind);
    Place EncipheredRequestEntry(const Family& f);
    Place DualLoaderEntry(const Family& f);
    enum class DualAnswer { None, Classic, New };
    DualAnswer WatchDualLoader();
    // The new loader of a dual-loader device said its eight '?' during the
    // passive wait: the seed hand-shake at 19200, then the ready text (a failed
    // hand-shake ends the run there).
    Place SeedHandshakeAfterPassiveWait();
    // The seed hand-shake of the new loader once its "????????" was seen.
    bool NewLoaderHandshake();
    // The [peer] values these entries need, added to `keys`.
    void HandshakeKeysNeeded(const Family& f, uint16_t kind, std::vector<PeerKey>& keys) const;
    // The random drain before a hand-shake body: 50..99 ms.
    void DrainAtRandom();

    // ---- readiness, speed, identification (identify.cpp) ----
    Place AfterEntry();
    Place Identification();
    bool WaitReady(const Family* family);
    bool SendRandomCheckBlock();

    // ---- version and decision (version.cpp) ----
    Place Decide();
    struct Fit {
        bool conflict = false;    // the image does not fit the device
        bool crossModel = false;  // it fits across models: languages need not fit
    };
    void ChooseImageOfDevice();
    void AdjustCrystalFlag();
    // `imageType`: the type the loaded image names.
    Fit CheckFit(uint16_t imageType, bool modelMissing);
    Place ShowConflict(uint16_t imageType);
    bool OlderFirmwareAccepted();
    void ShowSerialBlock();
    std::optional<Place> IncreaseClassicSpeed();
    std::optional<Place> UpToDate();
    bool NewFirmwareAccepted();
    bool ReadDeviceVersion();
    // After a damaged or missing answer: the line falls silent and the
    // scrambler starts afresh; after `limit` failures (0: no limit) the loader
    // is given up ("ERROR", AbortFlag). False when the run is to end.
    bool RetryAfterBadReply(int failures, int limit);
    bool FileIsOlder() const;
    bool FirmwareIsNewWithoutComparing() const;
    bool LanguagesFit() const;
    void ShowVersions();
    Place Skip();

    // ---- writing (flash.cpp) ----
    Place ProgramFlash();
    bool Erase(uint8_t units);
    bool UnlockFlash();
    enum class Blank { Yes, No, Aborted };
    Blank BlankCheck(uint8_t units);
    bool WriteBlocks();
    void Finish();

    // ---- restart and the end of a write (restart.cpp) ----
    Place RestartStep();
    Place SerialNumberStep();

    // ---- comparison (compare.cpp) ----
    enum class CompareOutcome { Same, Differs, LoaderLost, Aborted };
    CompareOutcome CompareBlocks(bool verify, uint8_t route);
    bool AskWholeCheck(uint8_t route, uint8_t r[4], uint8_t expected[4], int& differences);
    bool AskBlockCheck(const CompareLayout& layout, uint32_t q, bool verify, uint8_t r[4], uint8_t expected[4]);

    // ---- small shared helpers ----
    void Add(std::string_view line);
    void Status(std::string_view word, int width, uint8_t attribute);
    void Drain(uint16_t ms);
    bool OpenAt(uint32_t baud, char parity = 'N');
    bool Aborted() const;
    // Loads an image with the firmware loader (by device type when given).
    void LoadImage(int16_t type);
    // Tells the link what kind of image it carries (time-outs, routing) and
    // chooses the pass's loader kind code and frames (LinkState::Framing).
    void SyncImage();
    uint32_t SizeClass() const;
    uint8_t BlockKind() const;
    const uint8_t* Image() const;
    // A status line naming a setting that is missing; the run cannot go on.
    void MissingSetting(const std::string& text);
    // A path this program does not drive: `line` and "ERROR", exit code 4, and
    // the run ends as a failed run does (the program too, in FULLAUTO).
    Place NotBuilt(std::string_view line);
    // "Us&e RS-485" is offered for the catalogue carried.
    bool Rs485OfferedHere() const;
    // The catalogue carries an image of a multi-unit device.
    bool CarriesMultiUnitImage() const;

    Context& ctx_;
    Session& s_;
    RunControl& run_;
    RunState& st_;
    TAMStatus& panel_;
    Link link_;
    FirmwareLoader loader_;

    // Flags kept in the run's own frame.
    bool reloadImage_ = true;     // the firmware choice loads the catalogue entry
    bool nextPart_ = false;       // the next part of a multi-part device was loaded
    bool passResult_ = false;     // a write succeeded in this pass
    bool written_ = false;        // a write succeeded in this run
    bool successPending_ = false; // "firmware successfully updated" follows the serial number
    bool optionsUnchecked_ = false;  // the option registers of this pass could not be checked
    uint8_t attempts_ = 0;        // write attempts of the current unit
    bool writeFailed_ = false;
};

// The run driver as the Program command calls it.
void Programowanie(Context& ctx);

}  // namespace isp
