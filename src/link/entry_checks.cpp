/*
 * Folds frame bytes 7 down to 1 into a rolling check; bytes 0 and 8 stay out.
 */
#include "link/entry_checks.h"

namespace isp {

uint8_t SpeedFrameCheck(const uint8_t* frame, uint8_t start, uint8_t addend) {
    uint8_t c = start;
    for (size_t i = kSpeedFrameLength - 2; i >= 1; --i) {
        c = static_cast<uint8_t>((c << 1) | (c >> 7));
        c = static_cast<uint8_t>(c + addend + frame[i]);
    }
    return c;
}

}  // namespace isp
