#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/type_set.h"
#include "sim/entry_side.h"

namespace isp::sim {

// The device side of the loader-entry families the simulator plays, one row per
// group of loader kind codes, keyed as the program's family table is
// (engine/families.h). A row says how the device's application lets the program
// into its loader and at which speeds its UART runs.
//
// Adding a family whose device behaves as one here: one row below (its codes,
// its entry and speeds, its crystal); the [peer] settings hold its phrase.

// How the application lets the program into the loader.
enum class SimEntry : uint8_t {
    Phrase,  // it listens for its entry phrase and the speed word that follows it
    CyclingPhrase,  // the phrase at the speed it runs at, with that speed's word or an attempt byte
    AddressScan,    // a module on a shared bus: prompted at its card address, it answers and jumps
    TablePhrase,    // the phrase with the word of the speed and parity it arrives at

    // The devices of sim/record_device.h:
    ResetRequest,      // polled with "Y"; the guarded reset request sends it to its loader, which
                       // comes back as a new USB serial port
    ResetPhrase,       // polled with "Y"; its reset phrase does the same
    PowerCycle,        // caught by polling while it starts (the user power-cycles it)
    JumpAndReconnect,  // its phrase (or jump command) makes it leave and come back as its loader
    LoaderRequest,     // a line setting of its USB side asks for the loader; it leaves and comes back
    // USB devices (sim/usb_loader_device.h): speeds and clock do not apply.
    UsbPolled,  // the part behind a USB module: the module starts its loader on an empty command
    UsbJump,    // the application jumps to its loader on `usbJump`, leaving the bus and coming back
    UsbBridge,  // a bridge switched into its ISP mode by CR "VG"; the processor behind it jumps on
                // the family's jump body ([peer.phrase] "131")
    // The application entries of sim/app_entry.h:
    Listening,    // it listens for its phrase; the row says what follows it and how the loader starts
    ServiceMode,  // the user runs service functions while the program listens; the loader announces itself
    CommandBody,  // it takes its entry word as a command in the loader's own frame
    Challenge,    // it answers a request with its genuine reply, then takes a checked speed frame

    // The newer loaders (sim/handshake_loader.h): the loader announces itself
    // with "????????" and wants the seed hand-shake before it serves anything.
    SeedHandshake,      // the application jumps to it on its phrase (or the device is restarted)
    CountingHandshake,  // the loader says '?' and wants the sixteen counting bytes
    ChallengeHandshake,  // the loader sends a challenge to be answered, then the seed hand-shake
    Enciphered,         // the application takes an enciphered request and the echo of its answer
    DualLoader,         // the device carries the classic loader or the new one
};

// What the device says when it has completed its firmware by itself after the
// restart that followed a write (its second stage).
enum class SimAfterWrite : uint8_t {
    Nothing,     // the restart simply starts the new firmware
    Rdy,         // "rdy", then its loader waits for the seed hand-shake again
    Run,         // "run" from the new firmware; its loader later restarts by itself when left alone
    LoaderMark,  // its classic loader says '?' and waits again
    EightMarks,  // its new loader says "????????" and waits for the seed hand-shake
    Quiet,       // it starts the new firmware without a word; its loader later restarts by itself
                 // when left alone
};

// How the loader starts after the application jumped to it.
enum class SimLoaderStart : uint8_t {
    Announce,   // it says '?' and waits for "Start ISP mode"
    Silent,     // it waits for "Start ISP mode" without a word
    ReadyText,  // it says its ready text at once
};

// A speed word the loader does not compute from its crystal: its UART takes
// the word as a setting of its own.
struct SimSpeedWord {
    uint16_t word;
    uint32_t baud;
};

// One of the phrases the firmware builds of a family listen for: the key's
// suffix ("" for the first) and whether the speed word follows it.
struct SimPhrase {
    const char* suffix;
    bool wordFollows;
};

struct SimFamily {
    TypeSet kinds;
    SimEntry entry;
    uint32_t phraseBaud;   // the application listens for its phrase here
    uint32_t restartBaud;  // the loader starts at this speed after power-up (the hand-shake's speed)
    uint32_t uartClockHz;  // crystal / 32: speed = clock / (65536 - speed word)
    const char* usbJump = nullptr;  // UsbJump: the command the application jumps on

    // ---- the application entries ----
    uint32_t loaderBaud = 0;         // without a speed word the loader runs here (0: the phrase speed)
    bool wordFollows = true;         // the speed word (low, high) follows the phrase
    bool typeByte = false;           // the low byte of the device type follows the phrase
    uint8_t byteGapMs = 0;           // the application loses a byte that follows the last one sooner
    bool terminalAdapter = false;    // an adapter in front passes data once told "ate0" CR
    std::string_view fixedPhrase{};  // a phrase that is no shared value (none: the [peer.phrase] of the kind)
    const SimPhrase* phrases = nullptr;  // the phrases of several firmware builds (none: one phrase)
    uint8_t phraseCount = 0;
    SimLoaderStart start = SimLoaderStart::Announce;
    const SimSpeedWord* words = nullptr;  // speed words outside the crystal's formula
    uint8_t wordCount = 0;
    uint32_t jumpMs = 0;  // the loader says '?' (or its ready text) at least this long after the jump

    // ---- the newer loaders ----
    const char* phraseText = nullptr;  // a phrase the application knows as text, not from [peer.phrase]
    bool phraseAnnounces = false;      // the phrase finds a loader that says '?' at once (the hand-shake
                                       // only after power-up)
    bool powerUpOnly = false;          // the application takes no phrase: the loader is caught at power-up
    uint32_t fallbackBaud = 0;         // after power-up without hand-shake the loader says '?' here
    bool jumpFirst = false;            // ChallengeHandshake: the application jumps to the loader on TAB "VG"
    bool answerPerByte = false;        // ChallengeHandshake: the answer comes one frame per byte
    SimAfterWrite afterWrite = SimAfterWrite::Nothing;
    const char* readyText = nullptr;   // the loader's own ready text (else its layout's)
    bool erasesOnWrite = false;        // the loader erases each block as it writes it
    // Families whose application is played by an entry side of their own
    // (sim/entry_side.h), and whose loader has speed words of its own; nullptr:
    // the classic loader's own phrase application or the entries above.
    EntrySideMaker makeEntry = nullptr;

    // The speed the loader sets for `word`, on a crystal of `clockHz` (0: the row's).
    uint32_t SpeedOf(uint16_t word, uint32_t clockHz = 0) const;
};

// The row of loader kind code `kind`, or nullptr when the simulator plays none.
const SimFamily* SimFamilyOf(uint16_t kind);
std::span<const SimFamily> SimFamilies();

}  // namespace isp::sim
