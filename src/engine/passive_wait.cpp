// The passive wait: a device that completes the firmware written to it by
// itself (its second stage) or restarts is only watched, each kind in its own
// way, until it is done; then the pass opens the link again, goes on with its
// loader, or ends.

#include <algorithm>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

// What the success counter must reach; a watch that sees its sign sets it at once.
constexpr int kDone = 6;
// The port of a device that restarts is looked at this often.
constexpr uint32_t kPortLookMs = 250;
// Looks in a row that find the port before it is opened.
constexpr int kPresentBeforeOpen = 3;
// A port in error is closed and opened again after 16 steps of 50 ms.
constexpr uint32_t kReopenAfterErrorMs = 16 * 50;

bool Reached(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

}  // namespace

Place ProgrammingRun::PassiveWait() {
    const uint16_t type = run_.DeviceType;
    const PassiveWatch watch = PassiveWatchOf(type);
    if (watch == PassiveWatch::UsbArrival || watch == PassiveWatch::UsbPolling) return UsbPassiveWait();

    if (ClearsKeepAliveBeforePassiveWait(type)) run_.KeepAliveTicks = 0;
    Add("Waiting for end of programming");
    const bool portErrors = WatchesPortErrorsWhilePassive(type);
    if (const uint32_t baud = PassiveWaitBaud(type)) OpenAt(baud);
    st_.PassiveTimeoutMs = PassiveTimeoutMsOf(type);
    run_.TimeoutMs = st_.PassiveTimeoutMs;

    const uint32_t total = st_.PassiveTimeoutMs;
    int success = 0;
    std::string seen;  // the last bytes the watch looks at
    auto see = [&](uint8_t b, size_t keep) {
        seen.push_back(static_cast<char>(b));
        if (seen.size() > keep) seen.erase(0, seen.size() - keep);
    };
    uint32_t nextLook = ctx_.clock.NowMs() + kPortLookMs;
    uint32_t reopenAt = 0;
    bool reopening = false;

    while (success < kDone) {
        panel_.AMprogress(static_cast<int32_t>(total - std::min(total, run_.TimeoutMs)), static_cast<int32_t>(total),
                          1);
        link_.TickTimers();
        if (run_.AbortFlag) {
            s_.usb.WaitForArrival = false;
            return Place::EndOfRun;
        }
        const uint32_t now = ctx_.clock.NowMs();
        uint8_t b = 0;
        switch (watch) {
            case PassiveWatch::RawRun:
                // The device says "run" on its port when it starts its new firmware.
                if (ctx_.rs.RSread(b)) {
                    see(b, 3);
                    if (seen == "run") success = kDone;
                }
                break;
            case PassiveWatch::RawQuestionMark:
                if (ctx_.rs.RSread(b) && b == '?') success = kDone;
                break;
            case PassiveWatch::ReplyRdy:
            case PassiveWatch::RestartCaughtRdy:
                // The device says "rdy" when it has completed its firmware; its
                // loader is then entered afresh, or caught as it restarts.
                st_.RestartEntry = watch == PassiveWatch::RestartCaughtRdy;
                if (portErrors) {
                    if (!reopening && (!ctx_.rs.IsOpen() || ctx_.rs.LineFailed())) {
                        ctx_.rs.RSdone();
                        reopening = true;
                        reopenAt = now + kReopenAfterErrorMs;
                    } else if (reopening && Reached(now, reopenAt)) {
                        reopening = false;
                        OpenAt(115200);
                    }
                }
                if (link_.ReceiveByte(b)) {
                    see(b, 3);
                    if (seen == "rdy") {
                        success = kDone;
                        st_.FirstEntry = false;
                    }
                }
                break;
            case PassiveWatch::EightQuestionMarks:
                // The new loader of these devices says "????????" when it waits.
                if (link_.ReceiveByte(b)) {
                    see(b, 8);
                    if (seen == "????????") success = kDone;
                }
                break;
            case PassiveWatch::PortPresence:
                // The device restarts: its port goes and comes back.
                if (!Reached(now, nextLook)) break;
                nextLook = now + kPortLookMs;
                if (!ctx_.rs.PortExists(ctx_.rs.PortName)) {
                    success = 0;
                    break;
                }
                ++success;
                if (success > kPresentBeforeOpen) success = OpenAt(115200) ? success + 1 : 0;
                break;
            case PassiveWatch::UsbArrival:
            case PassiveWatch::UsbPolling:
                break;
        }
    }
    // The new loader that said its eight '?' is let in by its hand-shake.
    if (watch == PassiveWatch::EightQuestionMarks && SeedHandshakeAfterPassiveWait() == Place::EndOfRun)
        return Place::EndOfRun;
    Status("ok", 4, kAttrNormal);

    switch (AfterPassiveWaitOf(type, LoaderKind())) {
        case AfterPassiveWait::AfterEntry: return Place::AfterEntry;
        case AfterPassiveWait::EndOfPass:
            run_.TimeoutMs = 0;
            return Place::EndOfPass;
        case AfterPassiveWait::OpenLink: break;
    }
    return Place::OpenLink;
}

}  // namespace isp
