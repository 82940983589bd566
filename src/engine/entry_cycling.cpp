// CyclingPhraseEntry: devices whose application may run at 19200, 9600 or 4800
// baud, as it was installed. The phrase goes out at each speed in turn, twice
// round, until the loader announces itself. Without the attempt byte the phrase
// carries the speed word of its speed and the loader answers at that speed;
// with it, the loader answers at 19200, and the attempt byte tells it how long
// the program takes to listen there.

#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/entry_tables.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

constexpr uint32_t kLoaderBaud = 19200;  // attempt byte, and caught at restart
constexpr uint16_t kOpenDrainMs = 60;
constexpr uint32_t kGapPerAttemptUnitMs = 20;
constexpr uint32_t kWaitPerAttemptUnitMs = 150;
constexpr uint32_t kAttemptByteWaitMs = 500;
constexpr uint32_t kWordWaitMs = 1200;
// The wait for '?' ends when less than this is left of it.
constexpr uint32_t kWaitEndMs = 100;
constexpr uint8_t kLoaderWaiting = '?';

}  // namespace

bool ProgrammingRun::CyclingPhraseEntry(std::string_view phraseKey, bool attemptByte) {
    std::vector<uint8_t> phrase;
    if (!st_.RestartEntry) {
        std::string error;
        auto bytes = PeerPhraseBytes(ctx_.settings, phraseKey, &error);
        if (!bytes) {
            MissingSetting(error);
            return false;
        }
        phrase = std::move(*bytes);
    }
    const std::span<const CyclingAttempt> attempts = CyclingAttempts();
    const size_t count = st_.RestartEntry ? 1 : attempts.size();
    bool announced = false;
    for (size_t a = 0; a < count && !announced && !Aborted(); ++a) {
        const CyclingAttempt& t = attempts[a];
        st_.BaudWord = t.baudWord;
        uint32_t waitMs = 0;
        if (!st_.RestartEntry) {
            OpenAt(t.baud);
            Drain(kOpenDrainMs);
            SendPreamble();
            std::string frame(phrase.begin(), phrase.end());
            if (attemptByte) {
                const uint8_t n = t.attemptByte;
                frame.push_back(static_cast<char>(n));
                link_.SendFrame(frame, static_cast<uint16_t>(kGapPerAttemptUnitMs * n));
                waitMs = kWaitPerAttemptUnitMs * n + kAttemptByteWaitMs;
                if (n != 0) {
                    Drain(kOpenDrainMs);
                    OpenAt(kLoaderBaud);
                }
            } else {
                frame.push_back(static_cast<char>(t.baudWord & 0xFF));
                frame.push_back(static_cast<char>(t.baudWord >> 8));
                link_.SendFrame(frame, 0);
                waitMs = kWordWaitMs;
            }
        } else {
            OpenAt(kLoaderBaud);
        }
        run_.TimeoutMs = waitMs;
        while (!Aborted() && (st_.RestartEntry || run_.TimeoutMs >= kWaitEndMs)) {
            link_.TickTimers();
            uint8_t b;
            if (link_.ReceiveByte(b) && b == kLoaderWaiting) announced = true;
            if (announced) break;
        }
    }
    // Nothing more is done here: without the loader the ready wait fails.
    return announced;
}

}  // namespace isp
