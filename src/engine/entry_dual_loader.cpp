// Loader entry of the panels that carry either of two loaders: the classic one,
// which announces itself with one '?', or the new one, which says "????????"
// and wants the seed hand-shake. The images differ with the loader, so the run
// switches to the image that goes with the loader that answered.

#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kLoaderBaud = 19200;
constexpr uint32_t kPhraseFastBaud = 115200;
constexpr int kAttempts = 12;
constexpr uint32_t kFirstWatchMs = 1800;
constexpr uint32_t kWatchGrowthMs = 400;  // more for each round of the three phrases
constexpr uint32_t kSingleMarkMs = 600;   // a lone '?' followed by silence: the classic loader
constexpr uint8_t kNewLoaderDivisor = 6;
constexpr uint32_t kHandshakeTimeoutMs = 6000;
constexpr size_t kNewLoaderMarks = 8;

}  // namespace

// Watches what the device says: one '?' that stays alone is the classic loader,
// eight in a row the new one. Any other byte starts the count again. The watch
// ends when a running time-out falls below 200 ms.
ProgrammingRun::DualAnswer ProgrammingRun::WatchDualLoader() {
    size_t marks = 0;
    while (!run_.AbortFlag) {
        link_.TickTimers();
        uint8_t b;
        if (link_.ReceiveByte(b)) marks = b == '?' ? marks + 1 : 0;
        if (marks >= kNewLoaderMarks) return DualAnswer::New;
        if (marks == 1) {
            if (run_.TimeoutMs == 0 || run_.TimeoutMs > kSingleMarkMs) run_.TimeoutMs = kSingleMarkMs;
            if (run_.TimeoutMs < 200) return DualAnswer::Classic;
        }
        if (run_.TimeoutMs != 0 && run_.TimeoutMs < 200) return DualAnswer::None;
    }
    return DualAnswer::None;
}

bool ProgrammingRun::NewLoaderHandshake() {
    SeedArgs a;
    a.divisorA = a.divisorB = kNewLoaderDivisor;
    a.skipAnnounce = true;
    a.timeoutMs = kHandshakeTimeoutMs;
    a.keepSpeed = true;
    return SeedHandshake(a);
}

// The new loader said its eight '?' at the end of the passive wait; a loader
// that then does not take the hand-shake (or a Stop) ends the run there, with
// the line that says why.
Place ProgrammingRun::SeedHandshakeAfterPassiveWait() {
    if (NewLoaderHandshake() && !Aborted()) return Place::AfterEntry;
    return Place::EndOfRun;
}

Place ProgrammingRun::DualLoaderEntry(const Family& f) {
    DualAnswer answer = DualAnswer::None;
    if (st_.RestartEntry) {
        OpenAt(kLoaderBaud);
        run_.TimeoutMs = 0;
        answer = WatchDualLoader();
    } else {
        std::string error;
        std::string phrases[3];
        const char* suffixes[3] = {".a", ".b", ".c"};
        for (int i = 0; i < 3; ++i) {
            const auto bytes = PeerPhraseBytes(ctx_.settings, std::string(f.phraseKey) + suffixes[i], &error);
            if (!bytes) {
                MissingSetting(error);
                return Place::EndOfRun;
            }
            phrases[i].assign(bytes->begin(), bytes->end());
        }
        // Phrase A at the classic loader's speed, B and C at full speed, in turn,
        // each round listening a little longer.
        for (int n = 0; n < kAttempts && answer == DualAnswer::None; ++n) {
            const int variant = n % 3;
            if (variant == 0) {
                OpenAt(kLoaderBaud);
                Drain(60);
                link_.SendFrame(phrases[0], 50);
            } else {
                OpenAt(kPhraseFastBaud);
                Drain(60);
                link_.SendFrame(phrases[variant], 50);
                link_.Pause(125);
                OpenAt(kLoaderBaud);
                Drain(60);
            }
            run_.TimeoutMs = kFirstWatchMs + kWatchGrowthMs * static_cast<uint32_t>(n / 3);
            answer = WatchDualLoader();
            if (Aborted()) return Place::EndOfRun;
        }
    }
    if (Aborted()) return Place::EndOfRun;

    const uint16_t type = run_.DeviceType;
    const PresenceSet& carried = s_.firmware.Cat.Presence;
    if (answer == DualAnswer::Classic && (type == f.newImages[0] || type == f.newImages[1]) &&
        carried.Has(f.classicImage))
        LoadImage(static_cast<int16_t>(f.classicImage));
    for (uint16_t image : f.newImages)
        if (answer == DualAnswer::New && run_.DeviceType != image && carried.Has(image))
            LoadImage(static_cast<int16_t>(image));
    // The image is now the one of the loader that answered, as when an image
    // is loaded by the device's own type: the transport repeated before the
    // passive wait must not load the chosen image again over it.
    if (run_.DeviceType != type) reloadImage_ = false;
    if (answer == DualAnswer::New) NewLoaderHandshake();
    if (answer == DualAnswer::None) {
        Add("Entry phrases sent at 19200 and 115200 bps: no loader answered");
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    link_.WaitMs(60, true);
    return Place::AfterEntry;
}

}  // namespace isp
