// The link's sense of time: the time step every wait loop is built from, and the
// waits made of it.
#include "link/link.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kQuietLineMs = 1000;  // with the 200 ms end: 800 ms of silence
constexpr uint32_t kWaitEndMs = 200;     // standard waits end below this
constexpr uint32_t kMaxStepMs = 100;     // a time step counts at most this much
// The longest a step sleeps when nothing is due sooner. It stays below the most
// a step counts, so that a wake-up a few milliseconds late (a busy machine) is
// still counted whole instead of stretching every time-out.
constexpr uint32_t kMaxSleepMs = 75;

}  // namespace

size_t Link::InputWaiting() const {
    const size_t n = (link_.Ring.write + ReplyRing::kSize - link_.Ring.read) % ReplyRing::kSize;
    if (UsbLink()) return n + static_cast<size_t>(std::max<int32_t>(link_.Usb.ByteCount, 0));
    return n + (rs_.IsOpen() ? rs_.Backend().BytesWaiting() : 0);
}

void Link::TickTimers() { Step(std::nullopt, true); }

uint32_t Link::StepWaitMs(std::optional<uint32_t> wakeAtMs, size_t waiting, bool readsInput) const {
    // Input waiting for a loop that reads it: the next step comes at once. Input
    // that a loop leaves lying (one that does not read, or one that took nothing
    // at its previous step while nothing new came) wakes nothing.
    if (readsInput && waiting != 0 && (link_.InputTaken || waiting != link_.InputSeen)) return 0;
    // The time-out changes what a wait loop sees when it falls below 200 (the
    // standard wait ends) and when it runs out.
    uint32_t due = kMaxSleepMs;
    if (run_.TimeoutMs >= kWaitEndMs) due = std::min(due, run_.TimeoutMs - (kWaitEndMs - 1));
    else if (run_.TimeoutMs != 0) due = std::min(due, run_.TimeoutMs);
    const uint32_t now = clock_.NowMs();
    const uint32_t passed = WrapSub(now, link_.LastTick);
    uint32_t wait = due > passed ? due - passed : 0;
    if (wakeAtMs) {
        const int32_t ahead = static_cast<int32_t>(*wakeAtMs - now);
        wait = std::min<uint32_t>(wait, ahead > 0 ? static_cast<uint32_t>(ahead) : 0);
    }
    return wait;
}

void Link::Step(std::optional<uint32_t> wakeAtMs, bool readsInput) {
    if (!link_.LastTickValid) {
        link_.LastTick = clock_.NowMs();
        link_.LastTickValid = true;
    }
    // The pump blocks on whatever can wake the wait (the port, the USB device,
    // Stop, the window's events) until the next moment the wait can end.
    const size_t waiting = InputWaiting();
    host_.PumpEvents(StepWaitMs(wakeAtMs, waiting, readsInput));
    // A wait that does not read leaves its input for the next loop that does.
    link_.InputSeen = readsInput ? waiting : 0;
    link_.InputTaken = false;
    const uint32_t now = clock_.NowMs();
    const uint32_t elapsed = std::min(WrapSub(now, link_.LastTick), kMaxStepMs);
    if (elapsed != 0 && run_.TimeoutMs != 0) {
        if (run_.TimeoutMs > elapsed) {
            run_.TimeoutMs -= elapsed;
        } else {
            run_.TimeoutMs = 1;
            run_.AbortFlag = true;
        }
    }
    link_.LastTick = now;
    if (link_.WatchLine && !link_.LineLost && !UsbLink() && rs_.LineFailed()) LoseLine();
}

void Link::LoseLine() {
    link_.LineLost = true;
    const int error = rs_.Backend().LastError();
    host_.Panel().AMadd("Connection to the device lost: " + rs_.OpenPortName + " " +
                        (error == EIO ? "hung up (I/O error)" : "failed (error " + std::to_string(error) + ")"));
    host_.Panel().AMstatus("ERROR", 4, kAttrError);
    run_.Stop();
}

void Link::WaitMs(uint32_t ms, bool drain) {
    if (run_.TimeoutMs < ms + 120) run_.TimeoutMs = ms + 120;
    const uint32_t start = run_.TimeoutMs;
    do {
        // The wait is over once the rest of `ms` has been counted off, counted
        // from the previous step.
        const uint32_t counted = link_.LastTickValid ? link_.LastTick : clock_.NowMs();
        Step(counted + (ms - WrapSub(start, run_.TimeoutMs)), drain);
        uint8_t b;
        if (drain) ReceiveByte(b);
    } while (WrapSub(start, run_.TimeoutMs) < ms && !run_.AbortFlag);
}

void Link::WaitQuiet() {
    const uint32_t started = clock_.NowMs();
    ++link_.Tally.quietWaits;
    run_.TimeoutMs = kQuietLineMs;
    do {
        TickTimers();
        uint8_t b;
        if (rs_.RSread(b)) {
            link_.InputTaken = true;
            run_.TimeoutMs = kQuietLineMs;
        }
    } while (run_.TimeoutMs >= kWaitEndMs && !run_.AbortFlag);
    link_.HexTextCount = 0;
    link_.Receive.Clear();
    link_.RawByteCount = 0;
    link_.Ring.Clear();
    link_.Usb.ByteCount = 0;
    link_.Tally.quietWaitMs += WrapSub(clock_.NowMs(), started);
}

void Link::Pause(uint32_t ms) {
    const uint32_t start = clock_.NowMs();
    for (uint32_t passed = 0; passed < ms && !run_.AbortFlag; passed = WrapSub(clock_.NowMs(), start))
        host_.PumpEvents(ms - passed);
}

uint32_t Link::ClockMs() const { return clock_.NowMs(); }

void Link::CountMissedReply(uint32_t startedMs) {
    ++link_.Tally.missedReplies;
    link_.Tally.missedReplyMs += WrapSub(clock_.NowMs(), startedMs);
}

size_t Link::ReadReply(uint8_t* dst, size_t n, uint32_t timeoutMs) {
    size_t got = 0;
    if (n == 0) return 0;
    WaitReply(timeoutMs, [&](uint8_t b) {
        dst[got++] = b;
        return got == n;
    });
    return got;
}

}  // namespace isp
