#include "sim/line_timing.h"

// The kernel's own termios2 carries the speed as a number, also for rates that
// have no B-constant (28800, 6400); glibc's <termios.h> cannot be included
// beside it, so this file keeps to the kernel's headers.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace isp::sim {

uint64_t CharacterTimeNs(const LineFraming& f) {
    if (f.baud == 0) return 0;
    return uint64_t{f.BitsPerCharacter()} * 1000000000ull / f.baud;
}

uint64_t LineDirection::Carry(uint64_t readyNs, const LineFraming& framing) {
    if (framing.baud == 0) {
        endNs_ = std::max(endNs_, readyNs);
        return endNs_;
    }
    // A character that finds the line idle, or at another speed, starts a new
    // stretch; one queued behind the last follows it bit for bit.
    const uint64_t begin = std::max(readyNs, endNs_);
    if (readyNs > endNs_ || framing != framing_ || bits_ == 0) {
        startNs_ = begin;
        bits_ = 0;
        framing_ = framing;
    }
    bits_ += framing.BitsPerCharacter();
    endNs_ = startNs_ + bits_ * 1000000000ull / framing.baud;
    carriedNs_ += endNs_ - begin;
    return endNs_;
}

bool ReadLineFraming(int fd, LineFraming& out) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    out.baud = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: out.dataBits = 5; break;
    case CS6: out.dataBits = 6; break;
    case CS7: out.dataBits = 7; break;
    default: out.dataBits = 8; break;
    }
    out.parity = (t.c_cflag & PARENB) != 0;
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

}  // namespace isp::sim
