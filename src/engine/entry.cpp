// Loader entry: bringing a device from its application firmware into its
// loader (the "ISP module"), by an entry phrase or by catching the loader
// while the device restarts.

#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

// The classic phrase families: the application firmware listens for its phrase
// at `phraseBaud`; the speed word that follows the phrase tells the loader the
// speed to announce itself at (the loader takes it as a timer reload value).
// A loader that starts up by itself (restart entry) listens at `restartBaud`.
struct PhraseFamily {
    uint16_t kind;
    uint16_t baudWord;
    uint32_t phraseBaud;
    uint32_t restartBaud;
};

constexpr PhraseFamily kPhraseFamilies[] = {
    {1, 0xFFB2, 4800, 9600},    // plain-text phrase
    {58, 0xFFB2, 4800, 9600},   // the same phrase with another last character
    {9, 0xFFB2, 4800, 9600},    // phrase interleaved with 0xFF
    {13, 0xFFD9, 19200, 19200},
    {66, 0xFFF6, 38400, 9600},  // phrase interleaved with 0xFF
};

constexpr uint16_t kPreambleGapMs = 200;
constexpr uint32_t kAnnouncementTimeoutMs = 1200;
constexpr uint8_t kLoaderWaiting = '?';

}  // namespace

Place ProgrammingRun::EnterLoader() {
    const uint16_t kind = LoaderKind();
    for (const PhraseFamily& f : kPhraseFamilies) {
        if (f.kind == kind) {
            PhraseEntry(std::to_string(kind), f.baudWord, f.phraseBaud, f.restartBaud);
            return Place::AfterEntry;
        }
    }
    // The other families reach their loader in their own ways (service modes,
    // hand-shakes, bus scans, USB); they are not driven by this program yet.
    Add("Entering ISP mode of this device is not supported by this program yet");
    Status("ERROR", 4, kAttrError);
    run_.AbortFlag = true;
    return Place::AfterEntry;
}

// The common inline entry: the preamble wakes the firmware's receiver, the
// phrase and the speed word make it jump to the loader, and the loader
// announces itself with '?'. In restart mode nothing is sent: the loader
// announces itself while the device starts, whenever that is.
bool ProgrammingRun::PhraseEntry(std::string_view phraseKey, uint16_t baudWord, uint32_t phraseBaud,
                                 uint32_t restartBaud) {
    if (!st_.RestartEntry) {
        std::string error;
        auto phrase = PeerPhraseBytes(ctx_.settings, phraseKey, &error);
        if (!phrase) {
            MissingSetting(error);
            return false;
        }
        st_.BaudWord = baudWord;
        OpenAt(phraseBaud);
        Drain(100);
        SendPreamble();
        std::string frame(phrase->begin(), phrase->end());
        frame.push_back(static_cast<char>(baudWord & 0xFF));
        frame.push_back(static_cast<char>(baudWord >> 8));
        link_.SendFrame(frame, 0, {{0, phrase->size(), PeerKeyLabel("peer.phrase", phraseKey)}});
    } else {
        OpenAt(restartBaud);
    }
    Drain(0);
    return WaitForAnnouncement(st_.RestartEntry ? 0 : kAnnouncementTimeoutMs);
}

void ProgrammingRun::SendPreamble() {
    link_.SendFrame(std::string(8, '\xFF'), kPreambleGapMs);
}

bool ProgrammingRun::WaitForAnnouncement(uint32_t timeoutMs) {
    run_.TimeoutMs = timeoutMs;
    while (!run_.AbortFlag) {
        link_.TickTimers();
        uint8_t b;
        if (link_.ReceiveByte(b) && b == kLoaderWaiting) return true;
    }
    return false;
}

}  // namespace isp
