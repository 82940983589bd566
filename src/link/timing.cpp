// The link's sense of time: the time step every wait loop is built from, and the
// waits made of it.
#include "link/link.h"

#include <algorithm>

#include "core/host.h"
#include "core/text.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kQuietLineMs = 1000;  // with the 200 ms end: 800 ms of silence
constexpr uint32_t kWaitEndMs = 200;     // standard waits end below this
constexpr uint32_t kMaxStepMs = 100;     // a time step counts at most this much

}  // namespace

bool Link::InputFlowing() const {
    if (!link_.InputTaken) return false;
    if (!link_.Ring.Empty()) return true;
    if (UsbLink()) return link_.Usb.ByteCount > 0;
    return rs_.IsOpen() && rs_.Backend().BytesWaiting() > 0;
}

void Link::TickTimers() {
    // While bytes are being taken and more are waiting, the next step comes at
    // once; otherwise the pump may block for a millisecond, so that no wait spins.
    if (!link_.LastTickValid) {
        link_.LastTick = clock_.NowMs();
        link_.LastTickValid = true;
    }
    host_.PumpEvents(InputFlowing() ? 0 : 1);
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
}

void Link::WaitMs(uint32_t ms, bool drain) {
    if (run_.TimeoutMs < ms + 120) run_.TimeoutMs = ms + 120;
    const uint32_t start = run_.TimeoutMs;
    do {
        TickTimers();
        uint8_t b;
        if (drain) ReceiveByte(b);
    } while (WrapSub(start, run_.TimeoutMs) < ms && !run_.AbortFlag);
}

void Link::WaitQuiet() {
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
}

void Link::Pause(uint32_t ms) {
    const uint32_t start = clock_.NowMs();
    while (WrapSub(clock_.NowMs(), start) < ms && !run_.AbortFlag) host_.PumpEvents(1);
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
