// Loader entry by hand-shake: the newer loaders announce themselves with eight
// '?' and are only entered after a short exchange that proves the program
// genuine (the seed hand-shake: a body scrambled from a fixed start, answered
// with the scrambler state to go on with), or after the sixteen counting bytes.
// The families here send their phrase first, or are caught while the device
// restarts.

#include <random>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/handshake_port_watch.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kBaseBaud = 115200;
constexpr size_t kAnnouncementLength = 8;  // the loader's eight '?'
constexpr size_t kSeedReplyLength = 8;
constexpr uint32_t kSeedReplyTimeoutMs = 1200;
constexpr uint32_t kAnnouncedWaitMs = 1200;   // the '?' after the hand-shake
constexpr uint32_t kHandshakeTimeoutMs = 6000;
// The first reopen after a port error gives the loader 4000 ms more to announce itself.
constexpr uint32_t kFirstReopenExtraMs = 4000;
constexpr uint8_t kCountingBytes = 16;

std::string BaudText(uint32_t baud) { return std::to_string(baud) + " bps"; }

}  // namespace

void ProgrammingRun::DrainAtRandom() {
    std::uniform_int_distribution<int> ms(50, 99);
    Drain(static_cast<uint16_t>(ms(st_.Random)));
}

// The seed hand-shake. Returns true when the loader announced itself with '?'
// at the end; false on AbortFlag (a time-out or Stop).
bool ProgrammingRun::SeedHandshake(const SeedArgs& a) {
    const uint32_t speedA = kBaseBaud / a.divisorA, speedB = kBaseBaud / a.divisorB;
    if (a.skip) {
        if (!a.keepSpeed) OpenAt(speedA);
    } else {
        if (!a.keepSpeed) OpenAt(speedB);
        run_.TimeoutMs = a.timeoutMs;
        if (!a.skipAnnounce) {
            // The loader says "????????" while it waits for the hand-shake. A port
            // that reports an error (a USB serial port that dropped while the
            // device restarted) is opened again after a while.
            std::string last;
            HandshakePortWatch portWatch;
            bool announced = false;
            while (!announced && !run_.AbortFlag) {
                link_.TickTimers();
                uint8_t b;
                if (link_.ReceiveByte(b)) {
                    last.push_back(static_cast<char>(b));
                    if (last.size() > kAnnouncementLength) last.erase(0, last.size() - kAnnouncementLength);
                    announced = last == std::string(kAnnouncementLength, '?');
                }
                if (a.watch && !announced && portWatch.Due(ctx_.rs, ctx_.clock.NowMs())) {
                    ctx_.rs.RSdone();
                    OpenAt(speedB);
                    if (portWatch.Reopens() == 1 && run_.TimeoutMs != 0) run_.TimeoutMs += kFirstReopenExtraMs;
                }
            }
            if (!announced) {
                if (!run_.StopPressed) Add("No loader announced itself at " + BaudText(speedB));
                return false;
            }
        }
        std::string error;
        const auto start = PeerU32(ctx_.settings, peer::kSeedState, &error);
        if (!start) {
            MissingSetting(error);
            return false;
        }
        DrainAtRandom();
        // The body: a byte of the tick count, the low three bytes of the run's
        // scrambler seed and "????", scrambled from the fixed start the loader
        // knows.
        const uint32_t seed = st_.ScramblerSeed;
        const char body[] = {static_cast<char>(ctx_.clock.NowMs() & 0xFF), static_cast<char>(seed & 0xFF),
                             static_cast<char>(seed >> 8 & 0xFF), static_cast<char>(seed >> 16 & 0xFF),
                             '?', '?', '?', '?'};
        s_.link.ScramblerState = *start;
        s_.link.ScramblerOn = true;
        link_.SendCommand(std::string_view(body, sizeof body), 0);
        uint8_t reply[kSeedReplyLength] = {};
        link_.ReadReply(reply, kSeedReplyLength, kSeedReplyTimeoutMs);
        if (Aborted()) return false;
        // The loader goes on from the state its answer ends with.
        s_.link.ScramblerState = uint32_t{reply[7]} << 24 | uint32_t{reply[6]} << 16 | uint32_t{reply[5]} << 8 |
                                 reply[4];
        link_.SendCommand("????????", 0);
    }
    Drain(0);
    if (WaitForAnnouncement(a.noLimit ? 0 : kAnnouncedWaitMs)) return true;
    if (!run_.StopPressed) Add("Hand-shake at " + BaudText(a.skip ? speedA : speedB) + ": the loader did not take it");
    return false;
}

bool ProgrammingRun::CountingHandshake(const CountingArgs& a) {
    if (a.skip) {
        if (!a.keepSpeed) OpenAt(kBaseBaud / a.divisorA);
    } else {
        if (!a.keepSpeed) OpenAt(kBaseBaud / a.divisorB);
        if (!WaitForAnnouncement(a.timeoutMs)) return false;
        DrainAtRandom();
        s_.link.ScramblerOn = false;
        std::string body;
        for (uint8_t i = 0; i < kCountingBytes; ++i) body.push_back(static_cast<char>(i));
        link_.SendCommand(body, 0);
    }
    Drain(0);
    return WaitForAnnouncement(a.noLimit ? 0 : kAnnouncedWaitMs);
}

ProgrammingRun::SeedArgs ProgrammingRun::RestartSeedArgs(const Family& f) const {
    SeedArgs a;
    if (f.restartLimitWhileSelfUpdating && st_.SelfUpdateWait) a.timeoutMs = kHandshakeTimeoutMs;
    a.noLimit = a.timeoutMs == 0;
    return a;
}

// The phrase makes the application jump to a loader that wants the seed
// hand-shake; caught at restart the loader is only waited for.
Place ProgrammingRun::PhraseSeedHandshakeEntry(const Family& f, uint16_t kind) {
    if (st_.RestartEntry) {
        SeedHandshake(RestartSeedArgs(f));
        return Place::AfterEntry;
    }
    const auto phrase = EntryPhrase(f.phraseKey ? f.phraseKey : std::to_string(kind));
    if (!phrase) return Place::AfterEntry;
    OpenAt(f.phraseBaud);
    if (f.drainBeforeMs != 0) Drain(f.drainBeforeMs);
    SendPreamble();
    link_.SendFrame(*phrase, f.phraseGapMs);
    if (f.drainAfterMs != 0) Drain(f.drainAfterMs);
    SeedArgs a;
    a.watch = f.portWatch;
    a.timeoutMs = kHandshakeTimeoutMs;
    SeedHandshake(a);
    return Place::AfterEntry;
}

// Nothing is sent: the user restarts the device, whose loader waits for the
// hand-shake at one speed; caught at restart it answers at another without it.
Place ProgrammingRun::SeedHandshakeEntry(const Family& f) {
    SeedArgs a;
    a.divisorA = f.seedDivisorA;
    a.divisorB = f.seedDivisorB;
    a.skip = st_.RestartEntry;
    a.noLimit = st_.RestartEntry;
    SeedHandshake(a);
    return Place::AfterEntry;
}

// The phrase finds the classic loader of the application; a loader caught at
// restart wants the seed hand-shake.
Place ProgrammingRun::PhraseOrSeedHandshakeEntry(const Family& f, uint16_t kind) {
    if (st_.RestartEntry) {
        SeedHandshake(RestartSeedArgs(f));
        return Place::AfterEntry;
    }
    const auto phrase = EntryPhrase(f.phraseKey ? f.phraseKey : std::to_string(kind));
    if (!phrase) return Place::AfterEntry;
    OpenAt(f.phraseBaud);
    Drain(100);
    SendPreamble();
    link_.SendFrame(*phrase, 0);
    Drain(0);
    if (!WaitForAnnouncement(kAnnouncedWaitMs) && !run_.StopPressed)
        Add("Entry phrase sent at " + BaudText(f.phraseBaud) + ": nothing came back");
    return Place::AfterEntry;
}

void ProgrammingRun::HandshakeKeysNeeded(const Family& f, uint16_t kind, std::vector<PeerKey>& keys) const {
    const bool restart = st_.RestartEntry;
    const std::string own = f.phraseKey ? f.phraseKey : std::to_string(kind);
    auto seed = [&] {
        keys.push_back({"peer", std::string(peer::kSeedState)});
        keys.push_back({"peer", std::string(peer::kScrambleAddend)});
    };
    auto phrase = [&](const std::string& key) { keys.push_back({"peer.phrase", key}); };
    switch (f.entry) {
        case EntryRoutine::PhraseSeedHandshake:
            if (!restart) phrase(own);
            seed();
            break;
        case EntryRoutine::SeedHandshake:
            if (!restart) seed();
            break;
        case EntryRoutine::PhraseOrSeedHandshake:
            if (restart) seed();
            else phrase(own);
            break;
        case EntryRoutine::GroupH: {
            if (!restart && (SendsRawPhraseFirst(kind) || SendsFfRun(kind) || SendsWakeBytes(kind) ||
                             SendsInterleavedPhrase(kind)))
                phrase(own);
            const GroupHHandshake h = GroupHHandshakeOf(kind, restart);
            if (h != GroupHHandshake::CountingOpenEnded) seed();
            if (h == GroupHHandshake::Challenge) {
                keys.push_back({"peer", std::string(peer::kChallengeMixStart)});
                keys.push_back({"peer", std::string(peer::kChallengeMixStep)});
                if (AnswersChallengePerByte(kind)) {
                    keys.push_back({"peer", std::string(peer::kChallengeAnswerCheck)});
                    phrase(own + ".header");
                }
            }
            break;
        }
        case EntryRoutine::EncipheredRequest:
            if (!restart) keys.push_back({"peer", std::string(peer::kTransferKey)});
            seed();
            break;
        case EntryRoutine::DualLoader:
            if (!restart)
                for (const char* suffix : {".a", ".b", ".c"}) phrase(own + suffix);
            seed();
            break;
        default:
            break;
    }
}

}  // namespace isp
