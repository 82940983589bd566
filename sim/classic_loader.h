#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_kinds.h"
#include "sim/families.h"
#include "sim/faults.h"
#include "sim/framed_device.h"
#include "sim/loader_options.h"

namespace isp {
class Settings;
}

namespace isp::sim {

// ---------------------------------------------------------------- flash layouts

// How a block address travels in a loader request.
enum class AddressBytes : uint8_t {
    Low2,   // two bytes, least significant first
    Low3,   // three bytes, least significant first
    High3,  // three bytes, most significant first
};

// What the loader answers to a block check request ("L" or "C" and an address).
enum class BlockCheckKind : uint8_t {
    Rolling,  // the rolling check from 0x9B/0x45 over the block, then both complements
    Table,    // the 32-bit block check whose values the firmware carries as a table
    Hash,     // the 32-bit block hash seeded from the block's address
};

// The flash of a device family, named by the size class of its firmware. The
// loader keeps the firmware as the image holds it: block q is image bytes
// 128q..128q+127 and travels in requests at the address AddressOfBlock(q).
struct LoaderLayout {
    uint32_t sizeClass = 0;
    uint32_t flashBytes = 0;  // the firmware's payload length
    AddressBytes address = AddressBytes::Low2;
    uint32_t base = 0;        // address of block 0
    uint32_t splitBlock = 0;  // 0 = none; the blocks from this one lie at splitBase upward
    uint32_t splitBase = 0;
    uint32_t firstBlock = 0;  // the blocks below hold the loader itself: never erased
    BlockCheckKind check = BlockCheckKind::Rolling;
    uint32_t tableAt = 0;        // Table: image offset of the values (4 bytes per block, little-endian)
    uint32_t tableBlocks = 0;    // Table: the blocks the table covers
    uint32_t hashFromBlock = 0;  // Table: blocks from this one are answered with the hash (0 = none)
    uint32_t hashSeedAdd = 0;    // Hash: seed = request address + this (modulo 2^32)
    bool hashOnC = false;        // "C" requests are always answered with the hash
    uint16_t blankStep = 64;     // what one progress '.' of the blank check stands for (of 8192)
    const char* readyText = "ISP ready";
    bool classic = false;  // the 32 and 64 KiB classic loaders

    uint32_t Blocks() const { return (flashBytes + 127) / 128; }
    uint32_t AddressOfBlock(uint32_t q) const;
    // The block an address names; false when it names none of this flash.
    bool BlockOfAddress(uint32_t address, uint32_t& q) const;
    size_t AddressLength() const { return address == AddressBytes::Low2 ? 2 : 3; }
    // Reads the address bytes at p (AddressLength of them).
    uint32_t DecodeAddress(const uint8_t* p) const;
    // The classic 32 and 64 KiB families.
    bool Classic() const { return classic; }
};

// The layout of firmware of `sizeClass`; nullptr for a class no classic loader
// serves (unknown lengths, and the two-unit class whose second unit only the
// routed frame kinds reach).
const LoaderLayout* LoaderLayoutFor(uint32_t sizeClass);

// The four check bytes a loader answers for the 128 bytes of a block, as they
// go on the line.
std::vector<uint8_t> RollingBlockCheck(const uint8_t* block);
uint32_t TableBlockCheck(const uint8_t* block);

// Writes the table of block checks into a firmware image of a Table layout, as
// the firmware's build does, so that the loader's checks of a correctly written
// flash match the values the image carries. Other layouts are left alone.
void FillCheckTable(std::vector<uint8_t>& image, const LoaderLayout& layout);

// ---------------------------------------------------------------- the device

// The speed a loader with `uartClockHz` sets for a speed word: the nearest
// standard rate when within 3 %, else the rate itself (which nobody matches).
uint32_t SpeedOfWord(uint16_t word, uint32_t uartClockHz);

struct ClassicConfig {
    uint16_t type = 1;                 // the device's type; also its loader kind (a row of sim/families.h)
    std::string loaderVersion = "1.07";
    char replyKind = 'W';              // identification reply: 'W', 'v', 'Y', 'L', 'V' or 'o' (the old "103")
    int model = -1;                    // model in the reply; -1 = the type
    uint8_t variant = 255;             // 'L' replies: the language the loader is made for
    uint32_t sizeClass = 0x8004;       // the flash layout
    std::vector<uint8_t> region;       // loaders from 5.00 on: the 8 region bytes (empty = all 0xFF)
    OptionRegisterConfig options;      // option registers, read-out protection, region writes
    uint32_t uartClockHz = 0;          // 0 = the family's

    // Timing of the device (milliseconds after the request that starts it).
    uint32_t announceDelayMs = 20;     // the jump to the loader, or the start after power-up
    uint32_t bootWindowMs = 1000;      // after power-up: how long the loader waits for "Start ISP mode"
    uint32_t secondStageMs = 3000;     // a device of its family's second stage completes written firmware
    uint32_t idleRestartMs = 5000;     // a loader that restarts by itself does so after this much silence
    uint32_t eraseMs = 20;             // one erase pass
    uint32_t writeMs = 0;              // one 128-byte block

    // The loader's own faults.
    int blankRefusals = 0;             // the next blank checks answer '-' (a large number: always)
    int corruptWrites = 0;             // the next writes land with one bit changed
    int badIdentReplies = 0;           // the next identification replies carry a wrong check
    uint32_t powerOffAtWrite = 0;      // power is lost as this write command (1 = first) arrives
    bool powerBackOnModemLines = true; // a device without power gets it back when DTR or RTS rises
    bool followLineSpeed = false;      // the UART always matches the line (benchmarks at one speed)
    // The ready text, where the family's loader has its own (empty: the layout's).
    std::string readyText;
    // The loader erases each block as it writes it (its family is written
    // without erasing first).
    bool erasesOnWrite = false;
    // The loader lives in the blocks below this one: its erase and blank check
    // leave them alone.
    uint32_t loaderBlocks = 0;
    // The panels of two processors: the second sits behind the 0xE1 route with
    // a loader of its own, which identifies itself (with this version), erases
    // and checks its flash blank when the main one hands it such a command.
    bool secondProcessor = false;
    std::string secondLoaderVersion = "1.04";

    // The application's entry (the families of sim/app_entry.h).
    uint32_t phraseBaud = 0;         // the speed the application listens at (0 = the family's)
    std::vector<uint8_t> phrase;     // the phrase it listens for (empty = the family's, from the settings)
    uint8_t phraseIndex = 0;         // families whose builds know different phrases: this build's (0 = the first)
    int ignoredPhrases = 0;          // the application is busy: the first N phrases it gets go unheard
    bool announces = true;           // the loader says '?' after the jump
    uint32_t serviceAfterMs = 3000;  // service mode: the user starts the loader this long after the run began
    // The families whose application is an entry side of their own (sim/entry_side.h):
    char applicationParity = 0;      // 'N', 'E' or 'O' (0 = the family's)
    uint8_t cardAddress = 0;         // a module on a shared bus: its card address, 0..15
    std::string busReport;           // such a module: a text it reports until the program acknowledges it
};

// A device of the classic phrase families: its application firmware, which
// jumps to the loader on its entry phrase, and the loader ("ISP module") with
// an in-memory flash. The entry phrase, the scrambler addend and the random
// check start values come from the settings, as the program takes them.
//
// The application listens at its phrase speed for the phrase and a speed word;
// the loader then runs at the speed the word gives on its crystal and announces
// itself with '?'. After power-up the loader announces itself at its restart
// speed and waits for "Start ISP mode"; without it, it starts the application,
// unless the application was erased and not completed, in which case it stays
// and announces itself again. The loader answers nothing before it has sent
// its ready text, and the 32 and 64 KiB loaders from 1.03 on erase and write
// only after a random check block of their own kind.
class ApplicationEntry;

class ClassicLoader : public FramedDevice {
public:
    enum class Mode {
        Application,  // the firmware runs and listens for its phrase
        Announced,    // the loader said '?' and waits for "Start ISP mode"
        Ready,        // the loader serves commands
        Completing,   // after the restart command the device completes the written firmware itself
    };

    // nullptr with `error` when the type is not a classic phrase family, the size
    // class has no layout, the version is not d.dd, or a setting is missing (named
    // by its key, never its value).
    static std::unique_ptr<ClassicLoader> Make(const ClassicConfig& config, const Settings& settings,
                                               std::string& error, const FaultPlan& plan = {});

    // A loader that another transport reaches (the USB devices): no entry
    // phrase and no line of its own; once StartServing was called it serves the
    // command bodies handed to ServeBody. nullptr with `error` as Make.
    static std::unique_ptr<ClassicLoader> MakeServing(const ClassicConfig& config, const Settings& settings,
                                                      std::string& error);
    // Its device entered the loader (in whatever way its family has): commands are served.
    void StartServing();
    // Serves one command body as the loader does on its line; each answer goes
    // to `link` as one Send.
    void ServeBody(const std::vector<uint8_t>& body, DeviceLink& link);

    // ---- the flash ----
    std::vector<uint8_t> flash;  // the firmware as the image holds it (layout().flashBytes)
    // Puts firmware into the flash as if written long ago (the application is intact).
    void Load(const std::vector<uint8_t>& firmware);
    // The flash as long as the layout's firmware (what a flash file holds).
    std::vector<uint8_t> FlashImage() const;
    const LoaderLayout& Layout() const { return *layout_; }
    const ClassicConfig& Config() const { return cfg_; }
    ClassicConfig& MutableConfig() { return cfg_; }

    // ---- power ----
    // ---- entry ----
    // The application lets the program in: the loader takes over, runs at `baud`
    // and announces itself `delayMs` later (unless the config says it does not).
    void JumpToLoader(DeviceLink& link, uint32_t baud, uint32_t delayMs);
    // The family's application, where it is played by an entry side; else nullptr.
    EntrySide* Entry() const { return entry_.get(); }
    // The loader replaces itself by a loader of `version` (a loader-module
    // update) and starts afresh without an application to run.
    void InstallLoader(const std::string& version, DeviceLink& link);

    // Switched on (again): the loader announces itself at its restart speed.
    void PowerUp(DeviceLink& link);
    void PowerDown();
    // Off, then on at once.
    void PowerCycle(DeviceLink& link);

    // The processor's option registers and the region, as they stand.
    const LoaderOptions& Registers() const { return registers_; }

    Mode CurrentMode() const { return mode_; }
    bool ApplicationIntact() const { return applicationIntact_; }

    // ---- what a test looks at ----
    int erases = 0, writes = 0, blankChecks = 0, restarts = 0, identifications = 0, blockChecks = 0;
    int speedChanges = 0, readyTexts = 0, announcements = 0, recordReads = 0;
    int secondIdentifications = 0, secondErases = 0, secondBlankChecks = 0;  // of the second processor
    bool randomCheckPassed = false;
    std::vector<uint16_t> timings;  // the values of the loader timing commands, in order
    // Called as a write arrives, before it is done (a test presses Stop here).
    std::function<void(uint32_t block)> onWrite;
    // Called after the restart command was answered (isp-devsim saves the flash).
    std::function<void()> onRestart;

    // ---- what the application (sim/app_entry.h) does with its loader ----
    // The application jumps to the loader, which then runs at `baud`.
    void JumpToLoader(DeviceLink& link, uint32_t baud, SimLoaderStart start);
    // Bytes towards the program, as the device sends them: raw, or in its text frames.
    void SendToProgram(DeviceLink& link, const std::vector<uint8_t>& bytes, uint32_t delayMs);
    // The speed the loader sets for a speed word.
    virtual uint32_t SpeedOf(uint16_t word) const;
    // The speed the application listens at.
    virtual uint32_t ApplicationBaud() const;
    const SimFamily& Family() const { return family_; }

    ~ClassicLoader() override;

    // SimDevice
    void OnByte(uint8_t b, DeviceLink& link) override;
    void OnModemLines(bool dtr, bool rts, DeviceLink& link) override;
    void OnLineSettings(uint32_t baud, SerialBackend::Parity parity, DeviceLink& link) override;
    void OnTime(DeviceLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override;
    uint32_t DeviceBaud() const override;
    std::optional<SerialBackend::Parity> DeviceParity() const override;

protected:
    // For the families whose application lets the program in another way (a
    // hand-shake, enciphered frames): their device derives from this loader and
    // decides when it runs. `randomStart` is the random check block's start value.
    ClassicLoader(const ClassicConfig& config, const DeviceOptions& options, const FaultPlan& plan,
                  const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart);
    // Checks the configuration as Make does, whatever the family's entry, and
    // fills the frame options and the random check start of the settings.
    static bool CheckConfig(const ClassicConfig& config, const Settings& settings, std::string& error,
                            DeviceOptions& options, const LoaderLayout*& layout, uint8_t& randomStart);
    // The processor's option registers and region as the configuration sets
    // them up; false with `error` when a setting they need is missing.
    bool SetUpRegisters(const Settings& settings, std::string& error);

    void OnPowerUp(DeviceLink& link) override;
    // A byte the running application hears: the classic application looks for
    // its phrase and the speed word after it (or its entry of sim/app_entry.h).
    virtual void OnApplicationByte(uint8_t b, DeviceLink& link);
    // After the restart command was answered and the application started: a
    // written device of a family that completes its firmware itself (its
    // family row's `afterWrite`) begins doing so.
    virtual void AfterRestartCommand(DeviceLink& link);
    void Announce(DeviceLink& link, uint32_t delayMs);
    void StartApplication();

private:
    bool Serve(const Request& r, Responder& out);
    // A byte as the application and the loader's own text checks hear it.
    void Hear(uint8_t b, DeviceLink& link);
    // The loader's ready text: its own or its layout's.
    std::string ReadyText() const;
    void SecondStageDone(DeviceLink& link);
    bool TailEndsWith(const uint8_t* p, size_t n) const;
    // The first block its erase clears.
    uint32_t FirstErasedBlock() const;
    bool VersionAtLeast(const char* digits) const;
    bool NeedsRandomCheck() const;
    std::vector<uint8_t> IdentityReply(const std::string& version);
    // A command the main processor hands to the one behind it: a whole frame after 0xE1.
    void ServeSecondProcessor(const std::vector<uint8_t>& body, Responder& out);
    std::vector<uint8_t> CheckReply(uint8_t letter, uint32_t address) const;
    std::vector<uint8_t> RecordReply() const;

    ClassicConfig cfg_;
    const LoaderLayout* layout_;
    SimFamily family_;
    std::unique_ptr<EntrySide> entry_;
    std::vector<uint8_t> phrase_;
    int phrasesMissed_ = 0;  // of cfg_.ignoredPhrases, by the phrase families
    std::unique_ptr<ApplicationEntry> app_;    // nullptr: the phrase and word of the classic families
    std::unique_ptr<RequestReader> textReader_;  // the text frames of devices that use them
    uint8_t randomStart_ = 0;
    std::string versionDigits_;  // "107"
    FaultRandom random_;

    Mode mode_ = Mode::Application;
    uint32_t baud_ = 0;
    bool applicationIntact_ = true;
    bool linesUp_ = false;
    bool bootWaiting_ = false;
    uint32_t bootDeadlineMs_ = 0;
    bool wrote_ = false;              // a block was written since the loader took over
    bool waitingForProgram_ = false;  // the loader stays until the program comes (after a second stage)
    uint32_t completeAtMs_ = 0;
    bool restartsWhenIdle_ = false;   // after its second stage, the loader starts the firmware when left alone
    uint32_t lastByteMs_ = 0;
    std::vector<uint8_t> tail_;  // the last raw bytes heard
    std::vector<uint8_t> randomBlock_;
    LoaderOptions registers_;
    uint32_t writeCommands_ = 0;
    std::unique_ptr<RequestReader> secondReader_;  // the frames for the second processor
    bool secondBlank_ = false;                     // its flash was erased
};

// Reads a flash image file; false with `error` when it cannot be read.
bool ReadFlashFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);
// Writes the flash to a file (replaced whole, through a temporary file).
bool WriteFlashFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Firmware for a classic device: an image of the layout's size class whose
// version record names `type`, `version` and `language`, with its check table
// filled in where the layout has one. Empty when the class has no generated
// image or the version is malformed.
std::vector<uint8_t> MakeClassicFirmware(const LoaderLayout& layout, uint16_t type, const std::string& version,
                                         uint8_t language = 255, uint32_t seed = 3);

// isp-devsim's "classic" device: the DeviceSpec's type, plan, and its extra
// options (--loader-version, --reply, --model, --variant, --size-class,
// --flash, --firmware-version, --language, --region, --blank-refusals,
// --corrupt-writes, --power-off-at-write, ...; see ClassicOptionsHelp).
std::unique_ptr<SimDevice> MakeClassicDevice(const DeviceSpec& spec, const Settings& settings, std::string& error);
std::string_view ClassicOptionsHelp();

// The classic options of a DeviceSpec, for the devices built on this loader:
// the configuration, the flash file (read) or the version of a generated
// firmware; options this loader does not know are left in `rest`.
struct ClassicDeviceOptions {
    ClassicConfig config;
    std::string flashFile;
    std::string firmwareVersion;
    uint8_t language = 255;
    std::vector<uint8_t> firmware;  // the flash file's bytes
    std::vector<std::pair<std::string, std::string>> rest;
};
bool ReadClassicOptions(const DeviceSpec& spec, ClassicDeviceOptions& out, std::string& error);
// Puts the firmware of the options into the device's flash: the flash file, or
// a firmware generated for `recordType` at the version given.
bool FillClassicFlash(ClassicLoader& dev, const ClassicDeviceOptions& options, uint16_t recordType,
                      std::string& error);

}  // namespace isp::sim
