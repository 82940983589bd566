#pragma once
#include <cstdint>

#include "link/tamrs.h"

namespace isp {

// Some devices reach the program through a USB serial port that drops while
// the device restarts: the port then reports errors. A port error arms a
// countdown of 16 steps of 50 ms, after which the caller closes the port and
// opens it again. One per wait.
class HandshakePortWatch {
public:
    static constexpr int kSteps = 16;
    static constexpr uint32_t kStepMs = 50;

    // One look at the port at `nowMs`; true when the countdown ran out and the
    // port is to be opened again now. The steps are counted by the clock, not
    // by the looks, so a caller that looks less often is not made later.
    bool Due(const TAMRS& rs, uint32_t nowMs) {
        if (!armed_) {
            if (rs.LastError != 0) {
                armed_ = true;
                dueAt_ = nowMs + kSteps * kStepMs;
            }
            return false;
        }
        if (static_cast<int32_t>(nowMs - dueAt_) < 0) return false;
        armed_ = false;
        ++reopens_;
        return true;
    }
    int Reopens() const { return reopens_; }

private:
    bool armed_ = false;
    uint32_t dueAt_ = 0;
    int reopens_ = 0;
};

}  // namespace isp
