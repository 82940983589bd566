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
    // port is to be opened again now.
    bool Due(const TAMRS& rs, uint32_t nowMs) {
        if (countdown_ == 0) {
            if (rs.LastError != 0) {
                countdown_ = kSteps;
                stepAt_ = nowMs + kStepMs;
            }
            return false;
        }
        if (static_cast<int32_t>(nowMs - stepAt_) < 0) return false;
        stepAt_ += kStepMs;
        if (--countdown_ != 0) return false;
        ++reopens_;
        return true;
    }
    int Reopens() const { return reopens_; }

private:
    int countdown_ = 0;
    uint32_t stepAt_ = 0;
    int reopens_ = 0;
};

}  // namespace isp
