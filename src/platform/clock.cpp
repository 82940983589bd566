#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace isp {

uint32_t SteadyClock::NowMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void VirtualClock::Advance(uint32_t ms) {
    // Step one millisecond at a time so that listeners see every tick on which
    // something they scheduled falls due, in order.
    for (uint32_t i = 0; i < ms; ++i) {
        ++now_;
        for (Listener* l : listeners_)
            if (l) l->OnClockAdvanced(now_);
    }
}

void VirtualClock::AddListener(Listener* l) {
    for (Listener*& slot : listeners_)
        if (!slot) { slot = l; return; }
}

void VirtualClock::RemoveListener(Listener* l) {
    for (Listener*& slot : listeners_)
        if (slot == l) slot = nullptr;
}

}  // namespace isp
