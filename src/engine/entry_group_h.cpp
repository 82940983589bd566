// The group H entry: the applications of this large group of devices each want
// their own wake-up before the phrase (a raw jump, a run of 0xFF bytes, two
// single 0xFF bytes, a text at 1200 baud, the preamble at 4800), and their
// loaders want a hand-shake: the seed hand-shake, the counting hand-shake, or
// a challenge the program answers. Which kind does what is a set of the
// device registry each.

#include <string>
#include <utility>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/challenge_mix.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

constexpr uint32_t kFastBaud = 115200;
constexpr uint32_t kWakeBaud = 9600;
constexpr uint32_t kSlowPhraseBaud = 1200;
constexpr uint32_t kPhraseBaud = 4800;
constexpr uint32_t kFirstTryBaud = 19200;
constexpr uint32_t kSecondTryBaud = 9600;
constexpr uint8_t kLastTry = 3;  // the entry-retry counter on the fourth try
constexpr uint32_t kJumpPauseMs = 125;
constexpr int kFfRunLength = 256;
constexpr int kFfRunShortDrainsFrom = 242;  // bytes 242..254 are followed by 50 ms of drain
constexpr int kFfRunLongDrainsFrom = 255;   // bytes 255 and 256 by 200 ms
constexpr uint32_t kHandshakeTimeoutMs = 6000;
constexpr uint32_t kRepeatedEntryTimeoutMs = 1500;
constexpr uint32_t kChallengeWaitMs = 25000;  // the loaders answered byte by byte
constexpr uint32_t kAfterChallengeMs = 1200;
constexpr uint32_t kAnswerByteGapMs = 60;
constexpr char kJumpCommand[] = "\tVG";  // the short jump to the loader
constexpr char kChallengeStart[] = "ISP";

}  // namespace

Place ProgrammingRun::GroupHEntry(uint16_t kind) {
    const bool restart = st_.RestartEntry;
    std::string phrase;
    bool phraseRead = false;
    auto ownPhrase = [&]() -> bool {
        if (phraseRead) return true;
        auto bytes = EntryPhrase(std::to_string(kind));
        if (!bytes) return false;
        phrase = std::move(*bytes);
        phraseRead = true;
        return true;
    };
    // A raw frame: the frame kind of the device is left out for this one frame.
    auto sendRaw = [&](std::string_view bytes) {
        const FrameKind saved = s_.link.Framing.Requests;
        s_.link.Framing.Requests = FrameKind::Raw;
        link_.SendFrame(bytes, 0);
        s_.link.Framing.Requests = saved;
    };
    auto wakeBytes = [&] {
        for (int i = 0; i < 2; ++i) {
            link_.SendFrame("\xFF", 0);
            Drain(60);
        }
    };

    if (SendsRawPhraseFirst(kind)) {
        if (!ownPhrase()) return Place::AfterEntry;
        OpenAt(kFastBaud);
        sendRaw(phrase);
        link_.Pause(kJumpPauseMs);
    } else if (SendsRawJumpCommand(kind)) {
        OpenAt(kFastBaud);
        sendRaw(kJumpCommand);
        link_.Pause(kJumpPauseMs);
    }
    if (!restart) {
        if (SendsFfRun(kind)) {
            // A long run of 0xFF brings the application's receiver out of
            // whatever it was reading; the pauses at its end let it settle.
            if (!ownPhrase()) return Place::AfterEntry;
            OpenAt(SendsFfRunFast(kind) ? kFastBaud : kWakeBaud);
            for (int i = 1; i <= kFfRunLength; ++i) {
                link_.SendFrame("\xFF", 0);
                if (i >= kFfRunLongDrainsFrom) Drain(200);
                else if (i >= kFfRunShortDrainsFrom) Drain(50);
            }
            link_.SendFrame(phrase, 50);
            Drain(2);
            Drain(2);
        }
        if (SendsWakeBytes(kind)) {
            if (!ownPhrase()) return Place::AfterEntry;
            if (WakesAt9600(kind)) OpenAt(kWakeBaud);
            wakeBytes();
            link_.SendFrame(phrase, 200);
            Drain(60);
        }
        if (const char* text = SlowPhraseText(kind)) {
            OpenAt(kSlowPhraseBaud);
            wakeBytes();
            link_.SendFrame(text, 200);
            Drain(60);
        }
        if (SendsInterleavedPhrase(kind)) {
            if (!ownPhrase()) return Place::AfterEntry;
            if (RepeatsEntry(kind) && st_.EntryRetries == kLastTry) {
                // The last try: the loader may already run at full speed.
                OpenAt(kFastBaud);
                Drain(520);
                link_.SendFrame(phrase, 0);
            } else {
                uint32_t baud = kPhraseBaud;
                if (RepeatsEntry(kind) && st_.EntryRetries == 0) baud = kFirstTryBaud;
                if (RepeatsEntry(kind) && st_.EntryRetries == 1) baud = kSecondTryBaud;
                OpenAt(baud);
                SendPreamble();
                link_.SendFrame(phrase, 200);
                Drain(40);
            }
        }
    }

    const GroupHHandshake h = GroupHHandshakeOf(kind, restart);
    const uint8_t d = GroupHDivisor(kind, restart);
    // Without "&Restart", or when the program ends after the run, the loader is
    // given a limited time; caught at restart by the user it is waited for.
    const bool limited = !restart || run_.ExitWhenDone;
    SeedArgs a;
    a.divisorA = a.divisorB = d;
    switch (h) {
        case GroupHHandshake::SeedOpenEnded:
            a.timeoutMs = run_.ExitWhenDone ? kHandshakeTimeoutMs : 0;
            a.noLimit = !run_.ExitWhenDone;
            SeedHandshake(a);
            break;
        case GroupHHandshake::CountingOpenEnded: {
            CountingArgs c;
            c.divisorA = c.divisorB = d;
            c.timeoutMs = run_.ExitWhenDone ? kHandshakeTimeoutMs : 0;
            c.noLimit = !run_.ExitWhenDone;
            CountingHandshake(c);
            break;
        }
        case GroupHHandshake::SeedAt9600:
            OpenAt(kWakeBaud);
            a.keepSpeed = true;
            SeedHandshake(a);
            break;
        case GroupHHandshake::SeedKeepSpeed:
            if (limited) {
                a.timeoutMs = kHandshakeTimeoutMs;
                a.keepSpeed = true;
            } else {
                a.noLimit = true;
            }
            SeedHandshake(a);
            break;
        case GroupHHandshake::Seed:
            if (limited) {
                a.timeoutMs = RepeatsEntry(kind) ? kRepeatedEntryTimeoutMs : kHandshakeTimeoutMs;
                a.keepSpeed = SeedsAtPhraseSpeed(kind);
            } else {
                a.noLimit = true;
            }
            SeedHandshake(a);
            break;
        case GroupHHandshake::Challenge:
            if (AnswerChallenge(kind)) {
                a.timeoutMs = kAfterChallengeMs;
                a.keepSpeed = true;
                SeedHandshake(a);
            }
            break;
    }
    return Place::AfterEntry;
}

// The loader sends "ISP", eight bytes and CR; the answer is "isp", the eight
// bytes through the mix only genuine peers know, and the CR. False when no
// challenge came (AbortFlag) or a setting is missing.
bool ProgrammingRun::AnswerChallenge(uint16_t kind) {
    const bool perByte = AnswersChallengePerByte(kind);
    OpenAt(kFastBaud);
    Drain(100);
    run_.TimeoutMs = perByte ? kChallengeWaitMs : 0;
    const std::string_view start(kChallengeStart);
    std::string text;
    bool complete = false;
    while (!complete && !run_.AbortFlag) {
        link_.TickTimers();
        uint8_t b;
        if (!link_.ReceiveByte(b)) continue;
        text.push_back(static_cast<char>(b));
        // Whatever came before the challenge is not part of it.
        while (!text.empty() && start.substr(0, std::min(text.size(), start.size())) !=
                                    std::string_view(text).substr(0, std::min(text.size(), start.size())))
            text.erase(0, 1);
        if (text.size() == kChallengeLength) {
            complete = text.back() == '\r';
            if (!complete) text.clear();
        }
    }
    if (!complete) {
        if (!run_.StopPressed) Add("No challenge came from the loader");
        return false;
    }
    std::string error;
    const auto mix = ChallengeMixOf(ctx_.settings, &error);
    if (!mix) {
        MissingSetting(error);
        return false;
    }
    const std::string answer = ChallengeAnswer(*mix, text);
    if (!perByte) {
        link_.Pause(kJumpPauseMs);
        link_.SendFrame(answer, 0);
        return true;
    }
    // One frame per byte of the answer: the header, the byte and its check.
    const auto header = PeerPhraseBytes(ctx_.settings, std::to_string(kind) + ".header", &error);
    const auto check = header ? PeerU8(ctx_.settings, peer::kChallengeAnswerCheck, &error) : std::nullopt;
    if (!header || !check) {
        MissingSetting(error);
        return false;
    }
    for (char c : answer) {
        std::string frame(header->begin(), header->end());
        frame.push_back(c);
        frame.push_back(static_cast<char>(ChallengeAnswerCheck(*check, static_cast<uint8_t>(c))));
        link_.SendFrame(frame, 0);
        link_.Pause(kAnswerByteGapMs);
    }
    return true;
}

}  // namespace isp
