// Loader entry: bringing a device from its application firmware into its
// loader (the "ISP module"), by an entry phrase or by catching the loader
// while the device restarts.

#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

constexpr uint16_t kPreambleGapMs = 200;
constexpr uint8_t kLoaderWaiting = '?';

}  // namespace

// The [peer] values the pass's entry and loader link will need, checked before
// the port is opened so that a missing one stops the run before anything is sent.
std::vector<PeerKey> ProgrammingRun::PeerKeysNeeded() const {
    std::vector<PeerKey> keys;
    const uint16_t kind = LoaderKind();
    const Family* f = FamilyOf(kind);
    if (!f || !f->built) return keys;
    if (f->entry == EntryRoutine::PhraseEntry && !st_.RestartEntry)
        keys.push_back({"peer.phrase", f->phraseKey ? f->phraseKey : std::to_string(kind)});
    HandshakeKeysNeeded(*f, kind, keys);
    if (!UsesNoScrambler(run_.DeviceType)) {
        // The loader's link is scrambled from the scrambler start on.
        keys.push_back({"peer", std::string(peer::kScrambleAddend)});
        keys.push_back({"peer", std::string(peer::kScramblerAdvance)});
    }
    return keys;
}

// The family of the pass's loader kind brings the device into its loader; a
// family whose entry this program does not drive ends the run.
Place ProgrammingRun::EnterLoader() {
    const uint16_t kind = LoaderKind();
    const Family* f = FamilyOf(kind);
    if (f && f->built) {
        switch (f->entry) {
            case EntryRoutine::PhraseEntry: {
                const std::string key = f->phraseKey ? f->phraseKey : std::to_string(kind);
                PhraseEntry(key, f->baudWord, f->phraseBaud, f->restartBaud, f->waitMs);
                return Place::AfterEntry;
            }
            case EntryRoutine::PhraseSeedHandshake: return PhraseSeedHandshakeEntry(*f, kind);
            case EntryRoutine::SeedHandshake: return SeedHandshakeEntry(*f);
            case EntryRoutine::PhraseOrSeedHandshake: return PhraseOrSeedHandshakeEntry(*f, kind);
            case EntryRoutine::GroupH: return GroupHEntry(kind);
            case EntryRoutine::EncipheredRequest: return EncipheredRequestEntry(*f);
            case EntryRoutine::DualLoader: return DualLoaderEntry(*f);
            default:
                break;
        }
    }
    return NotBuilt("Entering ISP mode of this device is not supported by this program yet");
}

// The common inline entry: the preamble wakes the firmware's receiver, the
// phrase and the speed word make it jump to the loader, and the loader
// announces itself with '?'. In restart mode nothing is sent: the loader
// announces itself while the device starts, whenever that is.
bool ProgrammingRun::PhraseEntry(std::string_view phraseKey, uint16_t baudWord, uint32_t phraseBaud,
                                 uint32_t restartBaud, uint32_t waitMs) {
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
        link_.SendFrame(frame, 0);
    } else {
        OpenAt(restartBaud);
    }
    Drain(0);
    const bool announced = WaitForAnnouncement(st_.RestartEntry ? 0 : waitMs);
    if (!announced && !st_.RestartEntry && !run_.StopPressed)
        Add("Entry phrase sent at " + std::to_string(phraseBaud) + " bps: nothing came back");
    return announced;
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
