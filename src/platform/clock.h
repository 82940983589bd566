#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace isp {

// The engine's only source of time. NowMs is a monotonic millisecond tick that
// wraps at 2^32 like the system tick the device timings were tuned against;
// callers take differences with wrap-around subtraction. NowUs is the same clock
// in microseconds, for time stamps finer than a tick.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t NowMs() = 0;
    virtual uint64_t NowUs() { return uint64_t{NowMs()} * 1000; }
    virtual void SleepMs(uint32_t ms) = 0;
};

// The machine's monotonic clock.
class SteadyClock final : public Clock {
public:
    uint32_t NowMs() override;
    uint64_t NowUs() override;
    void SleepMs(uint32_t ms) override;
};

// A clock that only moves when told to. Tests and the in-process simulator run on
// it: a whole programming run takes milliseconds of real time and every time-out
// can be checked to the millisecond. Listeners (a simulated line, say) are told
// each time it stops and say when they next have something to do, so the clock
// can jump from one such moment to the next instead of stepping through every
// millisecond.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint32_t startMs = 0) : now_(startMs) {}
    uint32_t NowMs() override { return now_; }
    uint64_t NowUs() override { return elapsedMs_ * 1000; }
    void SleepMs(uint32_t ms) override { Advance(ms); }

    // Moves the clock `ms` ahead, stopping at every moment something falls due on
    // the way, so listeners and scheduled calls see their times in order.
    void Advance(uint32_t ms);
    // What a wait does when nothing is pending: moves the clock to the next
    // moment something falls due, or `maxMs` ahead when nothing does before;
    // returns how far it moved (at least 1 ms unless maxMs is 0).
    uint32_t AdvanceToNextEvent(uint32_t maxMs);

    // Calls `fn` once the clock reaches `atMs` (on the next stop when that moment
    // has passed already). Tests schedule what the outside does at given times.
    void Schedule(uint32_t atMs, std::function<void()> fn);

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnClockAdvanced(uint32_t nowMs) = 0;
        // The next moment the listener has something to do; nullopt = nothing
        // until someone else acts.
        virtual std::optional<uint32_t> NextEventMs() const { return std::nullopt; }
    };
    // At most a handful of listeners; the clock does not own them.
    void AddListener(Listener* l);
    void RemoveListener(Listener* l);

private:
    // Milliseconds from now to the next moment something falls due; nullopt = none.
    std::optional<uint32_t> NextDueInMs() const;
    void MoveTo(uint32_t ms);

    struct Scheduled {
        uint32_t atMs;
        std::function<void()> fn;
    };

    uint32_t now_;
    uint64_t elapsedMs_ = 0;
    Listener* listeners_[8] = {};
    std::vector<Scheduled> scheduled_;
};

}  // namespace isp
