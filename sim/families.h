#pragma once
#include <cstdint>
#include <span>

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
};

struct SimFamily {
    TypeSet kinds;
    SimEntry entry;
    uint32_t phraseBaud;   // the application listens for its phrase here
    uint32_t restartBaud;  // the loader starts at this speed after power-up
    uint32_t uartClockHz;  // crystal / 32: speed = clock / (65536 - speed word)
    // Families whose application is played by an entry side of their own
    // (sim/entry_side.h), and whose loader has speed words of its own; nullptr:
    // the classic loader's own phrase application.
    EntrySideMaker makeEntry = nullptr;
};

// The row of loader kind code `kind`, or nullptr when the simulator plays none.
const SimFamily* SimFamilyOf(uint16_t kind);
std::span<const SimFamily> SimFamilies();

}  // namespace isp::sim
