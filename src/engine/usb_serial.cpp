// Devices on a USB serial port that restart into their loader by leaving the
// bus: the port disappears and comes back under the same name (on Linux a
// stable name such as /dev/serial/by-id/..., given as a [ports] alias, follows
// the new device node). The program closes its end, watches the port go and
// come back, and opens it again.

#include <algorithm>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

// The port is closed this often: a USB serial driver may hold a line open
// through one close while the device is leaving.
constexpr int kCloses = 3;

// After the entry: the port must be absent this often in a row, then present
// more than kPresentBeforeOpen times and open kOpensBack times in a row.
constexpr uint32_t kReturnTimeoutMs = 58000;
constexpr uint32_t kReturnStepMs = 125;
constexpr int kAbsentGone = 4;
constexpr int kPresentBeforeOpen = 3;
constexpr int kOpensBack = 6;

// The device that drops to its loader on a request of its USB side.
constexpr int kIdentifyAttempts = 3;
constexpr int kDropEqualReplies = 2;
constexpr int kDropRequests = 4;
constexpr uint32_t kDropPauseMs = 50;
constexpr uint32_t kDropStepMs = 250;
constexpr int kDropMaxSteps = 15;
constexpr int kDropInARow = 3;

}  // namespace

// The application jumps to its loader on the family's phrase (or its short
// jump command); caught at restart, nothing is sent.
Place ProgrammingRun::JumpToUsbSerialLoader(const Family& f) {
    if (st_.RestartEntry) return Place::AfterEntry;
    std::string error;
    const std::string key = f.phraseKey ? f.phraseKey : std::to_string(LoaderKind());
    const auto phrase = PeerPhraseBytes(ctx_.settings, key, &error);
    if (!phrase) {
        MissingSetting(error);
        return Place::AfterEntry;
    }
    OpenAt(f.phraseBaud);
    Drain(100);
    link_.SendFrame(std::string(phrase->begin(), phrase->end()), 0);
    return Place::AfterEntry;
}

// After the entry the device leaves the bus and comes back as its loader.
// False when the run is to end (Stop, or 58 s without the port back).
bool ProgrammingRun::AwaitUsbSerialPort() {
    for (int i = 0; i < kCloses; ++i) ctx_.rs.RSdone();
    run_.TimeoutMs = kReturnTimeoutMs;
    // The waits of the steps keep TimeoutMs above what they wait, so it never
    // runs out by itself: the 58 s are kept by the clock.
    const uint32_t start = ctx_.clock.NowMs();
    auto step = [&] {
        link_.WaitMs(kReturnStepMs, false);
        if (!run_.AbortFlag && ctx_.clock.NowMs() - start >= kReturnTimeoutMs) run_.AbortFlag = true;
        return !Aborted();
    };
    const bool replug = AsksToReplugUsbCable(run_.DeviceType);
    if (replug) Add("Unplug the USB cable");
    for (int absent = 0; absent < kAbsentGone;) {
        if (!step()) return false;
        absent = ctx_.rs.PortExists(ctx_.rs.PortName) ? 0 : absent + 1;
    }
    if (replug) {
        Status("ok", 4, kAttrNormal);
        Add("Plug the USB cable");
    }
    for (int present = 0, opened = 0; opened < kOpensBack;) {
        if (!step()) return false;
        if (!ctx_.rs.PortExists(ctx_.rs.PortName)) {
            present = opened = 0;
            continue;
        }
        if (++present <= kPresentBeforeOpen) continue;
        if (OpenAt(115200)) {
            ++opened;
        } else {
            present = opened = 0;
        }
    }
    if (replug) Status("ok", 4, kAttrNormal);
    return true;
}

// A device that is asked whether its loader is there, and otherwise told to
// drop to it: the request is a line setting of its USB side, after which the
// port leaves and comes back.
Place ProgrammingRun::ReconnectUsbSerialLoader() {
    for (int attempt = 1;; ++attempt) {
        const bool identified = IdentifyLoader(false, 0, kDropEqualReplies, kDropRequests);
        if (Aborted()) return Place::AfterEntry;
        if (identified) {
            Status("ok", 4, kAttrNormal);
            return Place::AfterEntry;
        }
        if (attempt >= kIdentifyAttempts) {
            // Given up as any entry is that does not hear its loader in time.
            run_.AbortFlag = true;
            return Place::AfterEntry;
        }
        OpenAt(TAMRS::kLoaderRequestBaud);
        link_.WaitMs(kDropPauseMs, false);
        for (int i = 0; i < kCloses; ++i) ctx_.rs.RSdone();
        link_.WaitMs(kDropPauseMs, false);
        if (Aborted()) return Place::AfterEntry;
        AwaitPortPresence(false, kDropInARow, kDropStepMs, kDropMaxSteps);
        if (Aborted()) return Place::AfterEntry;
        AwaitPortPresence(true, kDropInARow, kDropStepMs, kDropMaxSteps);
        if (Aborted()) return Place::AfterEntry;
        OpenAt(115200);
    }
}

void ProgrammingRun::AwaitPortPresence(bool present, int times, uint32_t stepMs, int maxSteps) {
    int inARow = 0;
    for (int step = 0; step < maxSteps && inARow < times; ++step) {
        link_.WaitMs(stepMs, false);
        if (Aborted()) return;
        inARow = ctx_.rs.PortExists(ctx_.rs.PortName) == present ? inARow + 1 : 0;
    }
}

}  // namespace isp
