#pragma once
#include <cstdint>

namespace isp {

// The engine's only source of time. NowMs is a monotonic millisecond tick that
// wraps at 2^32 like the system tick the device timings were tuned against;
// callers take differences with wrap-around subtraction.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// The machine's monotonic clock.
class SteadyClock final : public Clock {
public:
    uint32_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

// A clock that only moves when told to. Tests and the in-process simulator run on
// it: a whole programming run takes milliseconds of real time and every time-out
// can be checked to the millisecond. Listeners (a simulated device, say) are told
// each time it advances so they can deliver what they had scheduled.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint32_t startMs = 0) : now_(startMs) {}
    uint32_t NowMs() override { return now_; }
    void SleepMs(uint32_t ms) override { Advance(ms); }
    void Advance(uint32_t ms);

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnClockAdvanced(uint32_t nowMs) = 0;
    };
    // At most a handful of listeners; the clock does not own them.
    void AddListener(Listener* l);
    void RemoveListener(Listener* l);

private:
    uint32_t now_;
    Listener* listeners_[8] = {};
};

}  // namespace isp
