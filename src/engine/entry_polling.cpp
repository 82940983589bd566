// Devices whose loader is found by asking it who it is until it answers alike:
// the control panels of several units, the module behind them that restarts on
// a reset phrase, and the modules that program themselves. A panel still
// running its application answers short; a reset request guarded by a value it
// shares with this program sends it to its loader, and it comes back as a new
// USB serial port.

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

// Answers in a row that must be the same before the loader counts as found.
constexpr int kEqualAnswers = 3;

// The reset request of the panels: its command byte, a zero, the guard value;
// the panel answers four bytes of its own, which come back complemented.
constexpr uint8_t kResetCommand = 0xFE;
constexpr size_t kResetAnswerBytes = 4;
constexpr uint32_t kResetAnswerMs = 500;
constexpr uint32_t kResetSettleMs = 200;

// The port of a device that re-enumerates: it must fail to open this often in
// a row (it has left), then open this often in a row (it is back).
constexpr uint32_t kReconnectTimeoutMs = 24000;
constexpr int kReconnectFirstSteps = 3;
constexpr uint32_t kReconnectFirstStepMs = 200;
constexpr uint32_t kReconnectStepMs = 350;
constexpr int kFailedOpensGone = 4;
constexpr int kOpensBack = 3;

// A device completing its firmware by itself is asked this often at most.
constexpr int kSelfUpdatePolls = 150;

// The loaders prove a 'V' answer with two fresh bytes and their complements,
// so two answers of one loader differ there and nowhere else; they compare as
// the identification compares them.
std::string Comparable(std::string reply) {
    if (reply.size() == 11 && reply[0] == 'V' && static_cast<uint8_t>(reply[9]) == static_cast<uint8_t>(~reply[7]) &&
        static_cast<uint8_t>(reply[10]) == static_cast<uint8_t>(~reply[8])) {
        reply[7] = '\x00';
        reply[8] = '\x00';
        reply[9] = '\xFF';
        reply[10] = '\xFF';
    }
    return reply;
}

}  // namespace

std::string ProgrammingRun::RequestReply(std::string_view body, bool routed, size_t n, bool repeat,
                                         uint32_t timeoutMs) {
    std::string request;
    // The panels' main unit hears only requests that begin with 0xFF (until a
    // reset request switches that off for a moment).
    if (s_.link.ExpectFFPrefix && IsCrc32FrameType(run_.DeviceType)) request.push_back('\xFF');
    request.append(body);
    std::string reply;
    do {
        reply.clear();
        if (routed)
            link_.SendCommand(request, 0);
        else
            link_.SendFrame(request, 0);
        link_.WaitReply(timeoutMs + 200, [&](uint8_t b) {
            reply.push_back(static_cast<char>(b));
            return reply.size() >= n;
        });
    } while (repeat && reply.size() < n && !Aborted());
    return reply;
}

// The loader answers "Y" with its identification; the application answers
// short (or not at all) and is sent to its loader.
Place ProgrammingRun::PollIdentification(const Family& f) {
    std::string previous;
    int equal = 0;
    while (equal < kEqualAnswers) {
        const std::string reply = Comparable(RequestReply("Y", f.pollRouted, f.pollReplyBytes, false, f.pollMs));
        if (Aborted()) return Place::AfterEntry;
        if (reply.size() != f.pollReplyBytes) {
            equal = 0;
            previous.clear();
            const bool sent = f.resetRequest ? SendResetRequest() : SendResetPhrase(f);
            if (!sent || Aborted()) return Place::AfterEntry;
            continue;
        }
        equal = reply == previous ? equal + 1 : 1;
        previous = reply;
    }
    Status("ok", 4, kAttrNormal);
    return Place::AfterEntry;
}

// The request carries the guard value; the panel answers four bytes and takes
// the request only when they come back complemented. Then it restarts into its
// loader, leaving the bus for a moment. False when the run is to end.
bool ProgrammingRun::SendResetRequest() {
    std::string error;
    const auto guard = PeerResetGuard(ctx_.settings, &error);
    if (!guard) {
        MissingSetting(error);
        return false;
    }
    std::string request{static_cast<char>(kResetCommand), '\x00'};
    for (uint8_t b : *guard) request.push_back(static_cast<char>(b));

    s_.link.ExpectFFPrefix = false;
    const std::string answer = RequestReply(request, false, kResetAnswerBytes, false, kResetAnswerMs);
    s_.link.ExpectFFPrefix = true;
    if (Aborted()) return false;
    if (answer.size() != kResetAnswerBytes || s_.link.LastReplyCommand != kResetCommand) return true;

    std::string confirm(1, static_cast<char>(kResetCommand));
    for (char b : answer) confirm.push_back(static_cast<char>(~b));
    link_.SendFrame(confirm, 0);
    link_.WaitMs(kResetSettleMs, true);
    if (Aborted()) return false;
    return ResetAndReconnect(request);
}

bool ProgrammingRun::SendResetPhrase(const Family& f) {
    std::string error;
    const std::string key = f.phraseKey ? f.phraseKey : std::to_string(LoaderKind());
    const auto phrase = PeerPhraseBytes(ctx_.settings, key, &error);
    if (!phrase) {
        MissingSetting(error);
        return false;
    }
    return ResetAndReconnect(std::string(phrase->begin(), phrase->end()));
}

// The device restarts on `phrase` and its USB serial port leaves the machine;
// it is back once the port has failed to open a few times in a row and then
// opened a few times in a row. False on AbortFlag (24 s without that, or Stop).
bool ProgrammingRun::ResetAndReconnect(std::string_view phrase) {
    run_.TimeoutMs = kReconnectTimeoutMs;
    link_.SendFrame(phrase, 0);
    for (int i = 0; i < kReconnectFirstSteps; ++i) {
        link_.WaitMs(kReconnectFirstStepMs, false);
        if (Aborted()) return false;
    }
    run_.TimeoutMs = kReconnectTimeoutMs;
    // The waits of the steps keep TimeoutMs above what they wait, so it never
    // runs out by itself: the 24 s are kept by the clock.
    const uint32_t start = ctx_.clock.NowMs();
    int failed = 0, opened = 0;
    bool gone = false;
    for (;;) {
        const uint32_t spent = ctx_.clock.NowMs() - start;
        if (spent >= kReconnectTimeoutMs) {
            run_.AbortFlag = true;
            return false;
        }
        panel_.AMprogress(static_cast<int32_t>(spent), static_cast<int32_t>(kReconnectTimeoutMs), 1);
        ctx_.rs.RSdone();
        link_.WaitMs(kReconnectStepMs, false);
        if (Aborted()) return false;
        const bool open = OpenAt(115200);
        link_.WaitMs(kReconnectStepMs, false);
        if (Aborted()) return false;
        if (!gone) {
            failed = open ? 0 : failed + 1;
            gone = failed >= kFailedOpensGone;
        } else {
            opened = open ? opened + 1 : 0;
            if (opened >= kOpensBack) return true;
        }
    }
}

// The modules that program themselves: caught while they start (the user
// power-cycles them), or, after the program handed them their firmware, while
// they finish it, for which they get a limited number of questions.
Place ProgrammingRun::PollSelfUpdatingDevice(const Family& f) {
    const bool finishing = st_.SelfUpdateWait;
    Add(finishing ? "Waiting for end of programming" : "Power off and next power on the device");
    OpenAt(f.phraseBaud);
    std::string previous;
    int equal = 0;
    for (int polls = 0; equal < kEqualAnswers; ++polls) {
        if (finishing) {
            if (polls >= kSelfUpdatePolls) {
                run_.AbortFlag = true;
                return Place::AfterEntry;
            }
            panel_.AMprogress(kSelfUpdatePolls - polls, kSelfUpdatePolls, 1);
        }
        const std::string reply = Comparable(RequestReply("Y", false, f.pollReplyBytes, false, f.pollMs));
        if (Aborted()) return Place::AfterEntry;
        if (reply.size() != f.pollReplyBytes) {
            equal = 0;
            previous.clear();
            continue;
        }
        equal = reply == previous ? equal + 1 : 1;
        previous = reply;
    }
    Status("ok", 4, kAttrNormal);
    return Place::AfterEntry;
}

}  // namespace isp
