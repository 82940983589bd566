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
};

struct SimFamily {
    TypeSet kinds;
    SimEntry entry;
    uint32_t phraseBaud;   // the application listens for its phrase here
    uint32_t restartBaud;  // the loader starts at this speed after power-up
    uint32_t uartClockHz;  // crystal / 32: speed = clock / (65536 - speed word)
    const char* usbJump = nullptr;  // UsbJump: the command the application jumps on
};

// The row of loader kind code `kind`, or nullptr when the simulator plays none.
const SimFamily* SimFamilyOf(uint16_t kind);
std::span<const SimFamily> SimFamilies();

}  // namespace isp::sim
