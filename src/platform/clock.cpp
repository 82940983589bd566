/*
 * Provides time from the machine's steady clock, or from a virtual clock that moves only on
 * request. Advance and AdvanceToNextEvent ask NextDueInMs for the nearest moment of a listener or
 * scheduled call and go there through MoveTo, which serves both.
 */
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace isp {

namespace {

// How far `at` lies ahead of `now` on a wrapping millisecond tick; moments up to
// 2^31 ms behind count as passed.
int64_t Ahead(uint32_t at, uint32_t now) { return static_cast<int32_t>(at - now); }

}  // namespace

uint32_t SteadyClock::NowMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t SteadyClock::NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::optional<uint32_t> VirtualClock::NextDueInMs() const {
    std::optional<uint32_t> best;
    auto consider = [&](uint32_t at) {
        // An overdue moment counts as 0 ms away, not as a negative distance.
        const int64_t d = std::max<int64_t>(Ahead(at, now_), 0);
        if (!best || d < *best) best = static_cast<uint32_t>(d);
    };
    for (const Listener* l : listeners_)
        if (l)
            if (auto at = l->NextEventMs()) consider(*at);
    for (const Scheduled& s : scheduled_) consider(s.atMs);
    return best;
}

void VirtualClock::MoveTo(uint32_t ms) {
    // The 32-bit difference stays right when the tick wraps, so the 64-bit total behind NowUs
    // keeps growing.
    elapsedMs_ += static_cast<uint32_t>(ms - now_);
    now_ = ms;
    for (Listener* l : listeners_)
        if (l) l->OnClockAdvanced(now_);
    // A scheduled call may schedule others; those due now run in this stop too.
    for (size_t i = 0; i < scheduled_.size();) {
        // Calls due in the same stop run in the order they were scheduled, after the listeners.
        // Each is moved out and erased before it runs, because it may call Schedule and reallocate
        // the vector; the scan then starts over.
        if (Ahead(scheduled_[i].atMs, now_) <= 0) {
            std::function<void()> fn = std::move(scheduled_[i].fn);
            scheduled_.erase(scheduled_.begin() + static_cast<std::ptrdiff_t>(i));
            fn();
            i = 0;
        } else {
            ++i;
        }
    }
}

// From 1000, Advance(50) with a call due at 1020 stops at 1020 and then at 1050. The step of at
// least 1 ms keeps the loop moving when something is overdue.
void VirtualClock::Advance(uint32_t ms) {
    const uint32_t target = now_ + ms;
    while (now_ != target) {
        const uint32_t left = target - now_;
        const std::optional<uint32_t> due = NextDueInMs();
        // Something due already (or now) is served on the next millisecond.
        MoveTo(now_ + (due ? std::clamp<uint32_t>(*due, 1, left) : left));
    }
}

uint32_t VirtualClock::AdvanceToNextEvent(uint32_t maxMs) {
    // Returns before the clamp below, whose bounds would be reversed for a limit of 0.
    if (maxMs == 0) return 0;
    const std::optional<uint32_t> due = NextDueInMs();
    const uint32_t step = due ? std::clamp<uint32_t>(*due, 1, maxMs) : maxMs;
    MoveTo(now_ + step);
    return step;
}

void VirtualClock::Schedule(uint32_t atMs, std::function<void()> fn) { scheduled_.push_back({atMs, std::move(fn)}); }

void VirtualClock::AddListener(Listener* l) {
    for (Listener*& slot : listeners_)
        if (!slot) { slot = l; return; }
}

void VirtualClock::RemoveListener(Listener* l) {
    // The slot is emptied without shifting the others, so a listener may remove itself while
    // MoveTo walks the array.
    for (Listener*& slot : listeners_)
        if (slot == l) slot = nullptr;
}

}  // namespace isp
