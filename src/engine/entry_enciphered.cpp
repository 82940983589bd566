// Loader entry of the panels whose application talks only in enciphered
// frames: a five-byte request goes out enciphered, the application answers
// with five bytes of its own, and only when those come back enciphered does it
// start its loader, which then wants the seed hand-shake.

#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/secure_frames.h"

namespace isp {

namespace {

constexpr int kRequestTries = 3;
constexpr uint8_t kRequestMark = 0xFF;  // the request and a genuine answer begin with it
constexpr size_t kRequestLength = 5;
constexpr uint32_t kFramePauseMs = 125;
constexpr uint32_t kHandshakeTimeoutMs = 6000;

}  // namespace

Place ProgrammingRun::EncipheredRequestEntry(const Family& f) {
    if (st_.RestartEntry) {
        SeedHandshake(RestartSeedArgs(f));
        return Place::AfterEntry;
    }
    const auto key = LoadTransferKey(ctx_.settings, ctx_.host, run_);
    if (!key) return Place::AfterEntry;
    OpenAt(f.phraseBaud);
    Drain(125);
    SendPreamble();
    const std::string request{static_cast<char>(kRequestMark), '\0', '\0', '\0', '\0'};
    std::string answer;
    bool answered = false;
    for (int i = 0; i < kRequestTries && !answered; ++i) {
        SecureSend(link_, *key, request, RandomBytesFrom(st_.Random));
        answer = SecureReceive(link_, run_, *key);
        if (Aborted()) return Place::AfterEntry;
        answered = answer.size() == kRequestLength && static_cast<uint8_t>(answer[0]) == kRequestMark;
    }
    if (!answered) {
        Add("Enciphered request sent at " + std::to_string(f.phraseBaud) + " bps: no answer came back");
        return Place::AfterEntry;
    }
    // The application's own five bytes, sent back, prove the program knows the key.
    link_.Pause(kFramePauseMs);
    SecureSend(link_, *key, answer, RandomBytesFrom(st_.Random));
    link_.Pause(kFramePauseMs);
    SeedArgs a;
    a.timeoutMs = kHandshakeTimeoutMs;
    SeedHandshake(a);
    return Place::AfterEntry;
}

}  // namespace isp
