#pragma once
#include <cstdint>

namespace isp::sim {

// How characters are framed on an asynchronous serial line: a start bit, the
// data bits, a parity bit when parity is on, and the stop bits. The time one
// character occupies the line follows from it and the speed.
struct LineFraming {
    uint32_t baud = 0;  // 0 = unknown: characters take no time
    uint8_t dataBits = 8;
    bool parity = false;
    uint8_t stopBits = 1;

    uint32_t BitsPerCharacter() const { return 1u + dataBits + (parity ? 1u : 0u) + stopBits; }
    bool operator==(const LineFraming&) const = default;
};

// Time of one character in nanoseconds (the rest of a nanosecond dropped).
uint64_t CharacterTimeNs(const LineFraming& f);

// One direction of a serial line: it carries one character after the other.
// Characters queued back to back end at exact multiples of the bit time from
// the start of the busy stretch, so a long burst does not drift by the
// nanoseconds a single character time rounds away.
class LineDirection {
public:
    // A character handed to the line at `readyNs` (it cannot start earlier)
    // with `framing`; returns when its last bit has crossed.
    uint64_t Carry(uint64_t readyNs, const LineFraming& framing);
    // When the line has carried everything handed to it so far.
    uint64_t BusyUntilNs() const { return endNs_; }
    // Nanoseconds the line has spent carrying characters.
    uint64_t CarriedNs() const { return carriedNs_; }

private:
    uint64_t startNs_ = 0;  // start of the current busy stretch
    uint64_t bits_ = 0;     // bits carried since then
    uint64_t endNs_ = 0;
    uint64_t carriedNs_ = 0;
    LineFraming framing_;
};

// The framing the terminal `fd` is set to, as the last tcsetattr left it (any
// speed, also those without a B-constant). False when `fd` is no terminal.
bool ReadLineFraming(int fd, LineFraming& out);

}  // namespace isp::sim
