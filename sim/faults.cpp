#include "sim/faults.h"

namespace isp::sim {

uint64_t FaultRandom::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool FaultRandom::Chance(double rate) {
    if (rate <= 0) return false;
    if (rate >= 1) return true;
    // 53 random bits give a uniform number in [0, 1).
    double u = static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0);
    return u < rate;
}

size_t ByteFaults::Pass(uint8_t b, uint8_t* out) {
    ++counts_.sent;
    if (!rates_.Any()) {
        out[0] = b;
        return 1;
    }
    size_t n = 0;
    if (random_.Chance(rates_.insert)) {
        out[n++] = random_.Byte();
        ++counts_.inserted;
    }
    if (random_.Chance(rates_.drop)) {
        ++counts_.dropped;
        return n;
    }
    if (random_.Chance(rates_.corrupt)) {
        // Flip at least one bit: a corrupted byte never equals the one sent.
        uint8_t flip = random_.Byte();
        if (flip == 0) flip = 0x01;
        b = static_cast<uint8_t>(b ^ flip);
        ++counts_.corrupted;
    }
    out[n++] = b;
    return n;
}

}  // namespace isp::sim
