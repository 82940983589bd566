// Loader entry: bringing a device from its application firmware into its
// loader (the "ISP module"), by an entry phrase or by catching the loader
// while the device restarts.

#include <string>
#include <vector>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/entry_tables.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

constexpr uint16_t kPreambleGapMs = 200;
constexpr uint8_t kLoaderWaiting = '?';
// The link's standard waits end when the time left falls below this.
constexpr uint32_t kWaitEndMs = 200;

}  // namespace

// The [peer] values the pass's entry and loader link will need, checked before
// the port is opened so that a missing one stops the run before anything is sent.
std::vector<PeerKey> ProgrammingRun::PeerKeysNeeded() const {
    std::vector<PeerKey> keys = PeerKeysAroundWrite();
    const uint16_t kind = LoaderKind();
    const Family* f = FamilyOf(kind);
    if (!f || !f->built) return keys;
    const std::string phrase = f->phraseKey ? f->phraseKey : std::to_string(kind);
    switch (f->entry) {
        case EntryRoutine::PhraseEntry:
        case EntryRoutine::CommandBodyEntry:
        case EntryRoutine::PhraseAlone:
        case EntryRoutine::ModemPhrase:
        case EntryRoutine::PhrasePerByte:
        case EntryRoutine::RepeatedPhrase:
        case EntryRoutine::SpeedCyclingPhrase:
        case EntryRoutine::CyclingPhraseEntry:
        case EntryRoutine::TestPhraseEntry:
            if (!st_.RestartEntry) keys.push_back({"peer.phrase", phrase});
            break;
        // Only the table rows whose attempts carry the phrase need it.
        case EntryRoutine::TablePhraseEntry:
            if (const TablePhraseParams* table = TablePhraseParamsOf(kind); table && table->phrase && !st_.RestartEntry)
                keys.push_back({"peer.phrase", phrase});
            break;
        case EntryRoutine::RetriedPhrase:
            if (st_.RestartEntry) break;
            keys.push_back({"peer.phrase", phrase});
            if (f->morePhrases) {
                keys.push_back({"peer.phrase", phrase + ".2"});
                keys.push_back({"peer.phrase", phrase + ".3"});
            }
            break;
        // These send their phrase whether or not the device is caught at restart.
        case EntryRoutine::FallingSpeedPhrase:
        case EntryRoutine::PhraseInBothModes:
        case EntryRoutine::FfBurst:
        case EntryRoutine::PhraseOnly:
            keys.push_back({"peer.phrase", phrase});
            break;
        case EntryRoutine::ChallengeEntry:
            if (st_.RestartEntry) break;
            keys.push_back({"peer.phrase", phrase});
            keys.push_back({"peer.phrase", phrase + ".header"});
            keys.push_back({"peer.reply", phrase});
            keys.push_back({"peer", std::string(peer::kSpeedFrameCheckStart)});
            keys.push_back({"peer", std::string(peer::kSpeedFrameCheckAddend)});
            break;
        default:
            break;
    }
    if (f->entry == EntryRoutine::UsbSerialJump && !st_.RestartEntry) keys.push_back({"peer.phrase", phrase});
    if (f->entry == EntryRoutine::IdentificationPolling) {
        // A device still in its application is sent to its loader.
        if (f->resetRequest)
            keys.push_back({"peer", std::string(peer::kResetGuard)});
        else
            keys.push_back({"peer.phrase", phrase});
    }
    if (f->entry == EntryRoutine::UsbIspHandshake) keys.push_back({"peer.phrase", phrase});
    HandshakeKeysNeeded(*f, kind, keys);
    // Nothing on the USB link is scrambled.
    if (!UsesNoScrambler(run_.DeviceType) && !link_.UsbLink()) {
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
    WatchLineDuringEntry(f);
    if (f && f->built) {
        switch (f->entry) {
            case EntryRoutine::PhraseEntry: {
                const std::string key = f->phraseKey ? f->phraseKey : std::to_string(kind);
                PhraseEntry(key, f->baudWord, f->phraseBaud, f->restartBaud, f->waitMs, f->typeByteFollows);
                return Place::AfterEntry;
            }
            case EntryRoutine::PhraseSeedHandshake: return PhraseSeedHandshakeEntry(*f, kind);
            case EntryRoutine::SeedHandshake: return SeedHandshakeEntry(*f);
            case EntryRoutine::PhraseOrSeedHandshake: return PhraseOrSeedHandshakeEntry(*f, kind);
            case EntryRoutine::GroupH: return GroupHEntry(kind);
            case EntryRoutine::EncipheredRequest: return EncipheredRequestEntry(*f);
            case EntryRoutine::DualLoader: return DualLoaderEntry(*f);
            case EntryRoutine::CyclingPhraseEntry:
                CyclingPhraseEntry(f->phraseKey ? f->phraseKey : std::to_string(kind), f->attemptByte);
                return Place::AfterEntry;
            case EntryRoutine::AddressScanEntry:
                AddressScanEntry(*f);
                return Place::AfterEntry;
            case EntryRoutine::TestPhraseEntry:
                // The testers' entry is the common one at their speeds: the
                // phrase and word at 57600; caught at restart the loader
                // answers at 19200.
                PhraseEntry(f->phraseKey ? f->phraseKey : std::to_string(kind), f->baudWord, f->phraseBaud,
                            f->restartBaud, f->waitMs);
                return Place::AfterEntry;
            case EntryRoutine::TablePhraseEntry:
                if (const TablePhraseParams* params = TablePhraseParamsOf(kind)) {
                    TablePhraseEntry(f->phraseKey ? f->phraseKey : std::to_string(kind), *params);
                    return Place::AfterEntry;
                }
                break;
            case EntryRoutine::IdentificationPolling: return PollIdentification(*f);
            case EntryRoutine::SelfUpdatePolling: return PollSelfUpdatingDevice(*f);
            case EntryRoutine::UsbSerialJump: return JumpToUsbSerialLoader(*f);
            case EntryRoutine::UsbSerialReconnect: return ReconnectUsbSerialLoader();
            case EntryRoutine::UsbPolling:
                if (link_.UsbLink()) return UsbPollingEntry();
                break;
            case EntryRoutine::UsbJumpAndReattach:
                if (link_.UsbLink()) return UsbJumpEntry(*f);
                break;
            case EntryRoutine::UsbIspHandshake:
                if (link_.UsbLink()) return UsbIspHandshakeEntry(*f);
                break;
            case EntryRoutine::ServiceMode: return ServiceModeEntry(*f);
            case EntryRoutine::FallingSpeedPhrase: return FallingSpeedEntry(*f);
            case EntryRoutine::CommandBodyEntry: return CommandBodyEntry(*f);
            case EntryRoutine::PhraseInBothModes: return PhraseInBothModesEntry(*f);
            case EntryRoutine::ChallengeEntry: return ChallengeEntry(*f);
            case EntryRoutine::PhraseAlone: return PhraseAloneEntry(*f);
            case EntryRoutine::ModemPhrase: return ModemPhraseEntry(*f);
            case EntryRoutine::RetriedPhrase: return RetriedPhraseEntry(*f);
            case EntryRoutine::ShortRequestEntry: return ShortRequestEntry(*f);
            case EntryRoutine::PhrasePerByte: return PhrasePerByteEntry(*f);
            case EntryRoutine::FfBurst: return FfBurstEntry(*f);
            case EntryRoutine::PhraseOnly: return PhraseOnlyEntry(*f);
            case EntryRoutine::OpenOnly: return OpenOnlyEntry(*f);
            case EntryRoutine::RepeatedPhrase: return RepeatedPhraseEntry(*f);
            case EntryRoutine::SpeedCyclingPhrase: return SpeedCyclingEntry(*f);
            case EntryRoutine::BusExpander:
                return ExpanderEntry();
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
                                 uint32_t restartBaud, uint32_t waitMs, bool typeByteFollows) {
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
        // One phrase serves several types; the type it is meant for follows it.
        if (typeByteFollows) frame.push_back(static_cast<char>(run_.DeviceType & 0xFF));
        frame.push_back(static_cast<char>(baudWord & 0xFF));
        frame.push_back(static_cast<char>(baudWord >> 8));
        link_.SendFrame(frame, 0, {{0, phrase->size(), PeerKeyLabel("peer.phrase", phraseKey)}});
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

bool ProgrammingRun::ListenForAnnouncement(uint32_t ms) {
    return link_.WaitReply(ms + kWaitEndMs, [](uint8_t b) { return b == kLoaderWaiting; });
}

}  // namespace isp
