#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/type_set.h"

namespace isp {

// The loader-entry families: how the run brings a device from its application
// firmware into its loader ("ISP module"), and what the loader does right after
// it announced itself. One row per group of loader kind codes (the device type,
// or kLoaderKind199Classic); the run looks the row up by the pass's loader kind.
//
// Adding a family:
// - Its entry uses a routine the run already drives (`built` rows): add one row
//   to kFamilies in families.cpp with its codes, the routine and its arguments,
//   `built = true`; add the family's phrase to the [peer] settings where it has
//   one; add the device side as one row of the simulator's family table
//   (sim/families.cpp) and a run against it.
// - Its entry needs a routine of its own: add it to EntryRoutine, drive it in
//   ProgrammingRun::EnterLoader (engine/entry.cpp), then mark its rows built.
// A row that is not built ends the run honestly ("... not supported by this
// program yet", exit code 4).

enum class EntryRoutine : uint8_t {
    PhraseEntry,           // preamble, phrase and BaudWord; restart: listen at the restart speed
    ServiceMode,           // nothing sent: the user runs a service function, the program listens
    FallingSpeedPhrase,    // the phrase at falling speeds, the answer always at 28800
    CommandBodyEntry,      // an 18-byte body sent as a command
    PhraseInBothModes,     // the phrase goes out in restart mode too
    ChallengeEntry,        // request phrase, expected reply, a 9-byte frame with the family's check
    PhraseAlone,           // the phrase without preamble or word, the answer at another speed
    ModemPhrase,           // the phrase through a terminal adapter, after its commands
    CyclingPhraseEntry,    // six attempts over three speeds
    AddressScanEntry,      // modules on a shared bus, found by address
    TestPhraseEntry,       // production testers
    RetriedPhrase,         // the phrase, and further phrases while no '?' comes
    TablePhraseEntry,      // attempts from a table of divisors, parities and speed words
    ShortRequestEntry,     // a two-byte request
    PhraseSeedHandshake,   // a phrase, then the seed hand-shake
    SeedHandshake,         // the seed hand-shake alone
    PhraseOrSeedHandshake, // a phrase; in restart mode the seed hand-shake
    GroupH,                // the group H steps (phrases, hand-shakes, challenge entry)
    UsbPolling,            // USB: polled until the loader identifies itself
    UsbJumpAndReattach,    // USB: a jump command, then the device comes back
    UsbSerialJump,         // a jump command; the USB serial port comes back
    PhrasePerByte,         // the phrase one byte per frame
    FfBurst,               // a phrase followed by thirty 0xFF bytes
    PhraseOnly,            // the phrase, no wait
    OpenOnly,              // the port is opened, nothing sent
    UsbIspHandshake,       // USB: hand-shake with "ISP"
    DualLoader,            // the classic or the new loader answers
    EncipheredRequest,     // an enciphered request and reply, then the seed hand-shake
    IdentificationPolling, // identified by polling, with a reset request when short
    SelfUpdatePolling,     // the device programs itself; polled until it answers alike
    RepeatedPhrase,        // four attempts with growing waits
    SpeedCyclingPhrase,    // six attempts cycling three speed settings
    UsbSerialReconnect,    // the port dropped and found again
    BusExpander,           // bus expanders: the bus scan and the expander check list
};

// One speed an entry phrase goes out at, with the speed word that tells the
// loader to run at it.
struct SpeedSetting {
    uint32_t baud;
    uint16_t word;
};

// Whether the loader sends its ready text after "Start ISP mode".
enum class ReadyWait : uint8_t {
    Always,
    NotAtRestart,  // caught at restart the loader is ready without one
    Never,         // polled families: no ready text
};

struct Family {
    TypeSet kinds;  // the loader kind codes of the family
    EntryRoutine entry;
    bool built = false;  // the run drives this entry

    // ---- arguments of the entry ----
    // The [peer] key of the entry phrase; nullptr: one phrase per loader kind,
    // keyed by its code in decimal.
    const char* phraseKey = nullptr;
    uint16_t baudWord = 0;      // BaudWord sent after the phrase (0: none)
    uint32_t phraseBaud = 0;    // the application listens for its phrase at this speed
    uint32_t restartBaud = 0;   // caught at restart, the loader announces itself at this speed
    uint32_t waitMs = 1200;     // the wait for '?' after a phrase (0: no limit)
    bool attemptByte = false;   // CyclingPhraseEntry: the attempt byte follows the phrase
    bool portWatch = false;     // the seed hand-shake watches for a port error
    // AddressScanEntry: the prompt and answer tags, alternates, loader divisors.
    const char* upperTag = nullptr;
    const char* lowerTag = nullptr;
    const char* altUpperTag = nullptr;
    const char* altLowerTag = nullptr;
    uint8_t divisor = 0;         // the loader's speed: 115200 / divisor
    uint8_t restartDivisor = 0;  // the same, caught at restart
    // PhraseSeedHandshake: the phrase frame's gap (its last byte waits this long,
    // input drained) and the drains before the preamble and after the phrase.
    uint16_t phraseGapMs = 0;
    uint16_t drainBeforeMs = 0;
    uint16_t drainAfterMs = 0;
    // The seed hand-shake's two speeds (115200 / divisor): A where the loader
    // answers without the hand-shake, B where it announces itself for it.
    uint8_t seedDivisorA = 1;
    uint8_t seedDivisorB = 1;
    // Caught at restart while it completes its own update, the loader is given
    // 6000 ms to announce itself (otherwise, and caught at restart by the user,
    // there is no limit).
    bool restartLimitWhileSelfUpdating = false;
    // DualLoader: the image of the classic loader and the images of the new one.
    uint16_t classicImage = 0;
    uint16_t newImages[2] = {0, 0};
    // UsbJumpAndReattach: the command that makes the application jump to its
    // loader, which comes back on the bus under a new path.
    const char* jumpCommand = nullptr;

    // ---- polled entries: the device is asked who it is until it answers alike ----
    uint8_t pollReplyBytes = 0;  // the length of the loader's answer to "Y"
    uint32_t pollMs = 0;         // the wait for each answer
    bool pollRouted = false;     // "Y" goes as a command of the link, else as a frame of its own
    // A short answer: the reset request with its guard value (the panels of
    // several units), else the family's reset phrase.
    bool resetRequest = false;
    uint32_t answerBaud = 0;     // the loader answers the phrase at this speed (0: the phrase speed)
    uint32_t restartWaitMs = 0;  // the wait for '?' when caught at restart (0: no limit)
    bool typeByteFollows = false;  // the low byte of the device type follows the phrase
    bool morePhrases = false;      // a second and a third phrase follow while no '?' comes
    // SpeedCyclingPhrase: the settings the attempts cycle through, from `cycleStart`.
    const SpeedSetting* cycle = nullptr;
    uint8_t cycleLength = 0;
    uint8_t cycleStart = 0;

    // ---- after the entry ----
    ReadyWait ready = ReadyWait::Always;
    bool sendsStartIsp = true;       // "Start ISP mode" asks for the ready text
    const char* readyText = nullptr; // the ready text, where not the size class's
    bool showsCardAddress = false;   // "ok #" and the card address found, unless caught at restart

    // ---- a loader left running ----
    // A run that ends after the entry (Stop, a signal, a kill, a power cut
    // while the flash is half written) leaves the device in its loader, which
    // no longer hears the entry phrase and announces itself only at power-up.
    // Before its entry a pass asks for the loader's ready text at each speed
    // such a loader may listen at: these (the speed it starts at after
    // power-up and the one the entry leaves it at), the table phrase
    // attempts' speeds where the family has them, and the working speeds of
    // the speed tables. No speeds and no table: the family is not asked (its
    // own entry finds such a loader, or the loader cannot be asked alone).
    // The loaders behind a hand-shake are asked at the speed the hand-shake
    // leaves them at: the run that was interrupted took them past it, and what
    // a run says to them afterwards goes out unscrambled ("Start ISP mode", the
    // scrambler start). Waiting for the hand-shake after power-up they answer
    // nothing; an entry that ends with the hand-shake finds them then.
    uint32_t loaderBauds[3] = {};
};

// The row of loader kind code `kind`, or nullptr when no family has it.
const Family* FamilyOf(uint16_t kind);
std::span<const Family> Families();

// The speeds, without repeats, at which a loader of `kind` (device type `type`)
// left running by an interrupted run may listen; empty when the family is not
// asked (see Family::loaderBauds).
std::vector<uint32_t> RunningLoaderBauds(uint16_t kind, uint16_t type);

// Loaders told a higher working speed right after the scrambler start, by
// loader kind code: the status line, the speed command and the new speed.
struct LoaderSpeedStep {
    TypeSet kinds;
    const char* line;
    uint8_t command[3];
    uint32_t baud;
};
const LoaderSpeedStep* LoaderSpeedStepOf(uint16_t kind);

// The classic loaders' higher working speed after identification, by device
// type: the speed word the loader takes and the speed it then runs at.
struct ClassicSpeedWord {
    TypeSet types;
    uint16_t word;
    uint32_t baud;
};
const ClassicSpeedWord* ClassicSpeedWordOf(uint16_t type);

}  // namespace isp
