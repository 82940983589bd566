// TablePhraseEntry: each attempt of the family's table opens the line at its
// speed and parity and sends the phrase with that speed's word; the loader
// answers without parity, so after a phrase sent with parity the port is
// reopened without it before listening.

#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/entry_tables.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr uint32_t kLoaderClock = 115200;
constexpr uint16_t kOpenDrainMs = 100;
constexpr uint16_t kPhraseGapMs = 200;
constexpr uint16_t kParityReopenDrainMs = 60;
constexpr uint32_t kListenMs = 1800;
// In FULLAUTO a loader caught at restart has this long to announce itself.
constexpr uint32_t kUnattendedRestartWaitMs = 5000;

}  // namespace

bool ProgrammingRun::TablePhraseEntry(std::string_view phraseKey, const TablePhraseParams& p) {
    if (st_.RestartEntry) {
        OpenAt(kLoaderClock / p.restartDivisor);
        return WaitForAnnouncement(run_.ExitWhenDone ? kUnattendedRestartWaitMs : 0);
    }
    std::vector<uint8_t> phrase;
    if (p.phrase) {
        std::string error;
        auto bytes = PeerPhraseBytes(ctx_.settings, phraseKey, &error);
        if (!bytes) {
            MissingSetting(error);
            return false;
        }
        phrase = std::move(*bytes);
    }
    bool announced = false;
    for (uint8_t i = 0; i < p.count && !announced && !Aborted(); ++i) {
        const TableAttempt& a = p.attempts[i];
        const uint32_t baud = kLoaderClock / a.divisor;
        OpenAt(baud, a.parity);
        Drain(kOpenDrainMs);
        st_.BaudWord = static_cast<uint16_t>(a.word[0] | a.word[1] << 8);
        SendPreamble();
        std::string frame(phrase.begin(), phrase.end());
        frame.push_back(static_cast<char>(a.word[0]));
        frame.push_back(static_cast<char>(a.word[1]));
        link_.SendFrame(frame, kPhraseGapMs);
        if (a.parity != 'N') {
            Drain(kParityReopenDrainMs);
            ctx_.rs.RSdone();
            Drain(kParityReopenDrainMs);
            OpenAt(baud, 'N');
        }
        announced = ListenForAnnouncement(kListenMs);
    }
    if (!announced) run_.AbortFlag = true;
    return announced;
}

}  // namespace isp
