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
struct TablePhraseParams;
struct ExpanderRecord;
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
};
// One programming run (Programowanie): from the choice of the link to the
// restart of the device, reported in the status panel and the exit code. A Run
// lives for one call of the Program command's pass; its state is the session's.
class ProgrammingRun {
public:
    explicit ProgrammingRun(Context& ctx);

    // The run driver.
    void Programowanie();
    // The rest of a run whose first stage was written: the device restarted to
    // complete its firmware by itself and the pass repeats its transport stage
    // to wait for it, as the restart step leads it to. Tests start here to
    // watch a second stage against a device that is already completing one.
    void ProgramowanieFromSecondStage();
    // Goes on from `at` with the state the session holds, until the run ends.
    // The driver itself starts a run at PassStart; a test of the steps after
    // loader entry starts with a device already in its loader.
    void RunFrom(Place at);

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
    // Before a request is sent again because the last one brought no valid
    // answer. A classic loader descrambles every byte it reads, so a request it
    // read damaged leaves it with another scrambler state than ours and it reads
    // none of the requests after it: the scrambler is started afresh. False when
    // the loader acknowledged no new state (nothing is done without scrambler).
    bool ResyncScrambler();

    // The option registers of the device against what the image needs; `write`
    // clear: check mode (nothing is changed on the device).
    OptionCheck CheckOptionRegisters(bool write);
    bool ReadRegion();

    // The default settings of a device's firmware (default_restore.cpp): the
    // question with its four letters, which sets RestoreDefaults when
    // confirmed; and the firmware's text protocol, found at one of its speeds
    // and told to restore its defaults. True when it confirmed; the port is
    // closed in every case.
    void AskRestoreDefaults();
    bool RestoreDefaultsText();

    Link& LinkLayer() { return link_; }

private:
    // ---- the driver (programming_run.cpp) ----
    void StartOfRun();
    Place StartPass();
    Place TransportStage();
    Place FirmwareChoice();
    Place PreEntryActions();
    Place PassiveWait();
    // The whole wait of the devices watched over USB (they come back on the
    // bus, or are polled until they answer alike twice).
    Place UsbPassiveWait();
    // What follows the new loader's eight '?' after the wait: its seed
    // hand-shake; Place::EndOfRun when it failed or was stopped.
    Place SeedHandshakeAfterPassiveWait();
    Place OpenLinkAndPrompt();
    Place EndOfPass();
    Place LineLostEnd();
    bool FirmwareChoiceOffered() const;

    // ---- loader entry (entry.cpp) ----
    Place EnterLoader();
    bool PhraseEntry(std::string_view phraseKey, uint16_t baudWord, uint32_t phraseBaud, uint32_t restartBaud,
                     uint32_t waitMs, bool typeByteFollows = false);
    void SendPreamble();
    bool WaitForAnnouncement(uint32_t timeoutMs);
    // Listens for the loader's '?' for `ms` without the time running out into
    // AbortFlag (the next attempt follows). False on AbortFlag or silence.
    bool ListenForAnnouncement(uint32_t ms);
    // A loader left running by an interrupted run is asked for its ready text
    // at the speeds it may listen at (entry_running.cpp); true when one
    // answered: the entry is done.
    bool FindRunningLoader();
    bool AskForRunningLoader();
    // Whether a failing line ends the run during the entry of family `f`: not
    // where the device leaves its line on purpose (entry_line_watch.cpp).
    bool EntryDropsLine(const Family& f) const;
    void WatchLineDuringEntry(const Family* f);
    // ---- the entry routines that try several settings or addresses
    //      (entry_cycling.cpp, entry_address_scan.cpp, entry_table.cpp) ----
    bool CyclingPhraseEntry(std::string_view phraseKey, bool attemptByte);
    void AddressScanEntry(const Family& family);
    std::string CollectBusText(uint8_t address, const Family& family);
    bool TablePhraseEntry(std::string_view phraseKey, const TablePhraseParams& params);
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
    // The seed hand-shake of the new loader once its "????????" was seen.
    bool NewLoaderHandshake();
    // The [peer] values these entries need, added to `keys`.
    void HandshakeKeysNeeded(const Family& f, uint16_t kind, std::vector<PeerKey>& keys) const;
    // The random drain before a hand-shake body: 50..99 ms.
    void DrainAtRandom();
    // ---- polled devices (entry_polling.cpp) ----
    // Sends `body` (a command of the link when `routed`, else a frame of its
    // own) and collects at most `n` reply bytes within `timeoutMs`; with
    // `repeat` the request goes again until `n` came. What arrived.
    std::string RequestReply(std::string_view body, bool routed, size_t n, bool repeat, uint32_t timeoutMs);
    Place PollIdentification(const Family& f);
    Place PollSelfUpdatingDevice(const Family& f);
    // The panels' reset request and the family's reset phrase; false when the
    // run is to end.
    bool SendResetRequest();
    bool SendResetPhrase(const Family& f);
    // Sends `phrase`, then waits for the device's USB serial port to leave and
    // come back; false on AbortFlag.
    bool ResetAndReconnect(std::string_view phrase);

    // ---- reconnecting USB serial devices (usb_serial.cpp) ----
    Place JumpToUsbSerialLoader(const Family& f);
    Place ReconnectUsbSerialLoader();
    bool AwaitUsbSerialPort();
    // Waits in steps of `stepMs` (at most `maxSteps`) until the port has been
    // present (or absent) `times` looks in a row.
    void AwaitPortPresence(bool present, int times, uint32_t stepMs, int maxSteps);
    // ---- the USB families (entry_usb.cpp, passive_wait_usb.cpp) ----
    Place UsbPollingEntry();
    Place UsbJumpEntry(const Family& family);
    Place UsbIspHandshakeEntry(const Family& family);
    // Reply text for `ms`; true as soon as it holds `wanted`.
    bool CollectText(uint32_t ms, std::string_view wanted);
    // ---- the inline entries of the family table (entry_inline.cpp) ----
    Place ServiceModeEntry(const Family& f);
    Place FallingSpeedEntry(const Family& f);
    Place CommandBodyEntry(const Family& f);
    Place PhraseInBothModesEntry(const Family& f);
    Place ChallengeEntry(const Family& f);
    Place PhraseAloneEntry(const Family& f);
    Place ModemPhraseEntry(const Family& f);
    Place RetriedPhraseEntry(const Family& f);
    Place ShortRequestEntry(const Family& f);
    Place PhrasePerByteEntry(const Family& f);
    Place FfBurstEntry(const Family& f);
    Place PhraseOnlyEntry(const Family& f);
    Place OpenOnlyEntry(const Family& f);
    Place RepeatedPhraseEntry(const Family& f);
    Place SpeedCyclingEntry(const Family& f);
    // The [peer.phrase] bytes of `key`; nullopt (the run stopped, the key named) when missing.
    std::optional<std::string> EntryPhrase(const std::string& key);
    // Reads until '?' or the standard end of a read (TimeoutMs below 200).
    bool ReadForAnnouncement(uint32_t ms);
    // "<what> at <baud> bps: nothing came back", unless the user stopped the run.
    void NothingCameBack(std::string_view what, uint32_t baud);

    // ---- readiness, speed, identification (identify.cpp) ----
    Place AfterEntry();
    Place Identification();
    bool WaitReady(const Family* family);
    // The loader's ready text (of its size class, or the family's own) within
    // the standard wait of `timeoutMs`.
    bool ReadyTextCame(const Family* family, uint32_t timeoutMs);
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
    // A loader too old for the firmware gets its new loader module first
    // (loader_module.cpp). nullopt: the run goes on.
    std::optional<Place> LoaderModuleFirst();
    std::optional<Place> UpToDate();
    bool NewFirmwareAccepted();
    // The check list of the bus scan left more than one expander to choose.
    bool SeveralExpandersEnabled() const;
    bool ReadDeviceVersion();
    // After a damaged or missing answer: the line falls silent (unless
    // `quietFirst` is clear) and the scrambler starts afresh; after `limit`
    // failures (0: no limit) the loader is given up ("ERROR", AbortFlag).
    // False when the run is to end.
    bool RetryAfterBadReply(int failures, int limit, bool quietFirst = true);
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

    // ---- option registers (options.cpp) ----
    // The shared values the steps around the write will need (protect value,
    // serial-number and region mixes), known before the port is opened.
    std::vector<PeerKey> PeerKeysAroundWrite() const;
    // One query of the registers: up to three attempts, each of `n` reply bytes
    // that `valid` accepts. False when none came right or the run was stopped.
    bool QueryOptions(std::string_view query, size_t n, uint8_t* reply, bool (*valid)(const uint8_t*, size_t));
    OptionCheck CheckOptionBytes(bool write);
    OptionCheck CheckThreeRegisters(bool write);
    OptionCheck CheckOptionBlock(bool write);
    OptionCheck CheckProtectionFlag(bool write);
    // The registers are in order: "ok" ends their line unless "ERROR" did.
    OptionCheck OptionsInOrder(bool errorShown);

    // ---- region and downgrade limits (region.cpp) ----
    // After the loader version line (`version`: d.dd): the region from the
    // command line, then the oldest firmware a device with a region may take.
    // nullopt: the identification goes on.
    std::optional<Place> UpdateRegion(const std::string& version);
    std::optional<Place> CheckDowngrade();

    // ---- serial number (serial_number.cpp) ----
    Place SerialNumberStep();
    struct SerialRead {
        uint32_t serial = 0;     // S
        uint32_t check = 0;      // C: S xor 0xFFFFFF when the number is sound
        uint32_t challenge = 0;  // R: answered by the next write
    };
    bool ReadSerialNumber(SerialRead& read);
    // The number to write, 0 when none; false when the user cancelled.
    bool NewSerialNumber(const SerialRead& read, bool valid, uint32_t& number);
    bool WriteSerialNumber(uint32_t number, uint32_t challenge);


    // ---- comparison (compare.cpp) ----
    enum class CompareOutcome { Same, Differs, LoaderLost, Aborted };
    CompareOutcome CompareBlocks(bool verify, uint8_t route);
    bool AskWholeCheck(uint8_t route, uint8_t r[4], uint8_t expected[4], int& differences);
    bool AskBlockCheck(const CompareLayout& layout, uint32_t q, bool verify, uint8_t r[4], uint8_t expected[4]);

    // ---- bus expanders (expanders.cpp, expander_groups.cpp) ----
    Place ExpanderEntry();
    // Sends `body` (SendCommand when `routed`, else SendFrame) and collects up to
    // `n` reply bytes for `timeoutMs`; with `repeat` sends again while fewer came,
    // at most `maxRequests` times in all. True when `n` bytes came.
    bool RequestReply(std::string_view body, bool routed, size_t n, std::string& reply, bool repeat,
                      uint32_t timeoutMs, int maxRequests);
    void ScanExpanders();
    void MaskScan(std::string_view caption, std::vector<uint16_t>& types, uint8_t command);
    void RangeScanTop(std::string_view caption, std::vector<uint16_t>& types, uint16_t low, uint16_t high);
    void RangeScan(std::vector<uint16_t>& types, uint16_t low, uint16_t high, int& done, int total);
    bool ProbeBusModule();
    void ReadExpanderVersions(const std::vector<bool>& inFirmware, int found);
    void BuildExpanderChoice();
    bool ExpanderUpToDate(const ExpanderRecord& r, uint16_t type) const;
    void CompareLoneModule();
    void ProgramExpanderGroups();
    // The blocks-needed loop of one expander; false when it failed.
    bool WriteExpanderBlocks(uint16_t address, uint32_t blockTotal, std::vector<bool>& broadcast, int& marked);
    void ExpanderReport();
    bool Acknowledged();
    // The addressed expanders, one pass per address: the next ticked address
    // from ExpanderCursor on; and the end of a pass, which records its result
    // and starts the pass of the next address (or ends with the report).
    Place NextExpanderAddress();
    Place EndOfExpanderPass(bool endedRun);
    // The expander file server (file_server.cpp).
    Place ServeExpanderFiles();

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
    uint8_t attempts_ = 0;        // write attempts of the current unit
    bool writeFailed_ = false;
    bool expanderPass_ = false;   // this pass updates the expander at ExpanderCursor
};

// The run driver as the Program command calls it.
void Programowanie(Context& ctx);

}  // namespace isp
