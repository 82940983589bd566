#pragma once
#include <cstdint>
#include <span>

#include "core/type_set.h"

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
    // The newer loaders (sim/handshake_loader.h): the loader announces itself
    // with "????????" and wants the seed hand-shake before it serves anything.
    SeedHandshake,      // the application jumps to it on its phrase (or the device is restarted)
    CountingHandshake,  // the loader says '?' and wants the sixteen counting bytes
    Challenge,          // the loader sends a challenge to be answered, then the seed hand-shake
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
};

struct SimFamily {
    TypeSet kinds;
    SimEntry entry;
    uint32_t phraseBaud;   // the application listens for its phrase here
    uint32_t restartBaud;  // the loader starts at this speed after power-up (the hand-shake's speed)
    uint32_t uartClockHz;  // crystal / 32: speed = clock / (65536 - speed word)

    // ---- the newer loaders ----
    const char* phraseText = nullptr;  // a phrase the application knows as text, not from [peer.phrase]
    bool phraseAnnounces = false;      // the phrase finds a loader that says '?' at once (the hand-shake
                                       // only after power-up)
    bool powerUpOnly = false;          // the application takes no phrase: the loader is caught at power-up
    uint32_t fallbackBaud = 0;         // after power-up without hand-shake the loader says '?' here
    bool jumpFirst = false;            // Challenge: the application jumps to the loader on TAB "VG"
    bool answerPerByte = false;        // Challenge: the answer comes one frame per byte
    SimAfterWrite afterWrite = SimAfterWrite::Nothing;
    const char* readyText = nullptr;   // the loader's own ready text (else its layout's)
    bool erasesOnWrite = false;        // the loader erases each block as it writes it
};

// The row of loader kind code `kind`, or nullptr when the simulator plays none.
const SimFamily* SimFamilyOf(uint16_t kind);
std::span<const SimFamily> SimFamilies();

}  // namespace isp::sim
