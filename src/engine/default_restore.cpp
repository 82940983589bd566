// Default settings of the devices whose firmware restores them on request: the
// user confirms with four letters, then the program finds the running firmware
// (not the loader) at the speed it answers and tells it to restore them through
// its text protocol.

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "core/host.h"
#include "core/status_panel.h"
#include "core/window_state.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr int kLetters = 4;
// The firmware answers at one of these speeds; each is tried in turn.
constexpr uint32_t kTextSpeeds[] = {19200, 9600, 4800};
constexpr int kPresenceAttempts = 42;
constexpr uint32_t kPresenceTimeoutMs = 1200;
constexpr int kRestoreAttempts = 3;
constexpr uint32_t kRestoreTimeoutMs = 12000;

constexpr std::string_view kPresenceQuery = "$029D\r\n";
constexpr std::string_view kPresenceAnswer = "$8295\r\n";
constexpr std::string_view kRestoreCommand = "$0FFF009D\r\n";
constexpr std::string_view kRestoreConfirmation = "$8F";
constexpr std::string_view kLineEnd = "\r\n";

// A reply of the text protocol as it comes in: every "$" starts it afresh.
// Only its beginning and its end decide, so whatever the firmware sends, the
// reply is kept in a fixed buffer: its first bytes, its last two, and how many
// bytes it has.
class TextReply {
public:
    void Take(uint8_t b) {
        if (b == '$') Clear();
        if (kept_ < sizeof head_) head_[kept_++] = static_cast<char>(b);
        if (length_ < kMaxLength) ++length_;
        last_[0] = last_[1];
        last_[1] = static_cast<char>(b);
    }
    void Clear() { kept_ = length_ = 0; }
    bool Is(std::string_view text) const { return length_ == text.size() && Begins(text); }
    bool BeginsAndEnds(std::string_view begin, std::string_view end) const {
        return length_ >= begin.size() + end.size() && Begins(begin) && std::string_view(last_, 2) == end;
    }

private:
    static constexpr size_t kMaxLength = 0xFFFF;
    bool Begins(std::string_view text) const {
        return text.size() <= kept_ && std::string_view(head_, text.size()) == text;
    }
    char head_[32] = {};
    size_t kept_ = 0;
    size_t length_ = 0;
    char last_[2] = {};
};

}  // namespace

void ProgrammingRun::AskRestoreDefaults() {
    // The run disabled the window; the question needs it.
    s_.window.windowEnabled = true;
    s_.window.inputEnabled = true;
    ctx_.host.ApplyWindowState();

    std::uniform_int_distribution<int> letter(0, 25);
    std::string letters;
    do {
        letters.clear();
        for (int i = 0; i < kLetters; ++i) letters.push_back(static_cast<char>('a' + letter(st_.Random)));
    } while (std::any_of(letters.begin(), letters.end(),
                         [&](char c) { return std::count(letters.begin(), letters.end(), c) != 1; }));
    const std::string prompt =
        "Restore default settings ?  If yes, enter the following text (4 chars): " + letters + ".";
    for (;;) {
        std::string value;
        if (!ctx_.host.InputText("Restoring default settings", prompt, value)) return;
        if (value == letters) {
            run_.RestoreDefaults = true;
            return;
        }
    }
}

bool ProgrammingRun::RestoreDefaultsText() {
    TextReply reply;
    // Collects until `done` holds for the reply, or the time is up, or Stop.
    auto collect = [&](uint32_t timeoutMs, auto done) {
        reply.Clear();
        return link_.WaitReply(timeoutMs, [&](uint8_t b) {
            reply.Take(b);
            return done();
        });
    };

    bool present = false;
    for (int n = 0; n < kPresenceAttempts && !present && !Aborted(); ++n) {
        panel_.AMprogress(n, kPresenceAttempts - 1, 1);
        OpenAt(kTextSpeeds[n % 3], 'N');
        Drain(100);
        link_.SendFrame(kPresenceQuery, 0);
        Drain(0);
        present = collect(kPresenceTimeoutMs, [&] { return reply.Is(kPresenceAnswer); });
    }
    // The firmware stays at the speed it answered at.
    bool restored = false;
    for (int attempt = 0; present && attempt < kRestoreAttempts && !restored && !Aborted(); ++attempt) {
        link_.TickTimers();
        link_.SendFrame(kRestoreCommand, 0);
        Drain(0);
        restored = collect(kRestoreTimeoutMs, [&] { return reply.BeginsAndEnds(kRestoreConfirmation, kLineEnd); });
    }
    ctx_.rs.RSdone();
    return restored;
}

}  // namespace isp
