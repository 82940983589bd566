// AddressScanEntry: modules on a shared bus (RS-485), each at a card address
// 0..15, whose applications listen at 4800 baud with even parity. The program
// prompts one address at a time with the address byte and the family's upper
// tag; the module there answers the address byte and the lower tag and jumps
// to its loader. Other modules may report something meanwhile: each report is
// acknowledged (its first byte, the reporter's address, and "!") so that the
// module stops repeating it. With the card address 255 ("auto") every address
// is tried from 0 up; with a stored address only that one is prompted.

#include <string>

#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

namespace {

constexpr uint32_t kBusBaud = 4800;
constexpr char kBusParity = 'E';
constexpr uint16_t kBusOpenDrainMs = 100;
constexpr uint8_t kScanAllAddresses = 255;
constexpr uint8_t kHighestAddress = 15;
// A text ends this long after its last byte; silence after a prompt means
// nobody is at the address.
constexpr uint32_t kTextEndMs = 150;
constexpr uint32_t kSilenceMs = 600;
// The link's standard waits end when the time left falls below this.
constexpr uint32_t kWaitEndMs = 200;
constexpr uint32_t kNotFoundTimeoutMs = 1200;
constexpr uint32_t kLoaderWaitMs = 1200;
constexpr uint32_t kLoaderClock = 115200;

}  // namespace

void ProgrammingRun::AddressScanEntry(const Family& f) {
    LinkState& l = s_.link;
    if (!st_.RestartEntry) {
        OpenAt(kBusBaud, kBusParity);
        Drain(kBusOpenDrainMs);
        const bool scanning = l.BusAddress == kScanAllAddresses;
        const bool alternates = f.altUpperTag != nullptr;
        uint8_t address = scanning ? kScanAllAddresses : static_cast<uint8_t>(l.BusAddress);
        bool found = false;
        bool lastAlternate = false;  // the last prompt sent used the alternate tag
        bool nextAlternate = false;  // the two tags take turns
        bool silent = false;         // the last prompt drew no answer
        for (;;) {
            // The next address once this one was prompted with every tag. A
            // stored address that stayed silent to every tag is not there: an
            // unattended station would otherwise prompt it for ever.
            const bool everyTag = address == kScanAllAddresses || lastAlternate || !alternates;
            if (scanning && everyTag) address = static_cast<uint8_t>(address + 1);
            if (!scanning && silent && everyTag) break;
            if (address > kHighestAddress || Aborted()) break;
            if (scanning) Status("#" + std::to_string(address), 4, kAttrNormal);
            bool prompted = false;
            for (;;) {
                const std::string text = CollectBusText(address, f);
                if (Aborted()) break;
                const std::string own(1, static_cast<char>(address));
                if (text == own + f.lowerTag || (f.altLowerTag && text == own + f.altLowerTag)) {
                    found = true;
                    break;
                }
                if (!text.empty()) {
                    link_.SendFrame(std::string(1, text[0]) + "!", 0);
                    prompted = false;
                } else if (prompted) {
                    silent = true;
                    break;  // nobody at this address (with this tag)
                } else {
                    link_.SendFrame(own + (nextAlternate ? f.altUpperTag : f.upperTag), 0);
                    lastAlternate = nextAlternate;
                    nextAlternate = alternates && !nextAlternate;
                    prompted = true;
                }
            }
            if (found || Aborted()) break;
        }
        if (!found) {
            // Nothing more is done here: without the loader the ready wait fails.
            run_.TimeoutMs = kNotFoundTimeoutMs;
            return;
        }
        l.BusAddress = address;
    }
    OpenAt(kLoaderClock / (st_.RestartEntry ? f.restartDivisor : f.divisor));
    Drain(0);
    WaitForAnnouncement(st_.RestartEntry ? 0 : kLoaderWaitMs);
    // A loader whose '?' was lost still answers the ready text, which decides.
    // Stop stands, though: the user asked the run to end.
    if (!run_.StopPressed) run_.AbortFlag = false;
}

// What the bus says: bytes up to the module's answer, or until the text has
// ended, or until the bus has been silent for a while. Leading bytes that are
// no card address are line noise.
std::string ProgrammingRun::CollectBusText(uint8_t address, const Family& f) {
    const std::string own(1, static_cast<char>(address));
    const std::string answer = own + f.lowerTag;
    const std::string altAnswer = f.altLowerTag ? own + f.altLowerTag : std::string();
    std::string text;
    run_.TimeoutMs = kSilenceMs + kWaitEndMs;
    while (!Aborted() && run_.TimeoutMs >= kWaitEndMs) {
        link_.TickTimers();
        uint8_t b;
        if (!link_.ReceiveByte(b)) continue;
        if (text.empty() && b > kHighestAddress) {
            run_.TimeoutMs = kSilenceMs + kWaitEndMs;
            continue;
        }
        text.push_back(static_cast<char>(b));
        if (text == answer || (!altAnswer.empty() && text == altAnswer)) break;
        run_.TimeoutMs = kTextEndMs + kWaitEndMs;
    }
    return text;
}

}  // namespace isp
