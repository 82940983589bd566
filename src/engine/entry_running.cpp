// A loader left running. A run that ends after the entry (Stop, a signal, a
// kill, a power cut while the flash is half written) leaves the device in its
// loader: the application that listens for the entry phrase no longer runs,
// and the loader announces itself only while it starts. The entry phrase then
// reaches nobody. So when the entry found no loader, the pass asks for the
// loader's ready text at each speed such a loader may listen at, briefly,
// before it gives up; a loader that answers is where the entry would have led.
// A device that answers its entry phrase never hears these questions.
//
// "Start ISP mode" is what every run says to a loader that announced itself,
// and nothing else: an application does not take it for a command, and at a
// speed other than its own it hears it as noise.

#include <string>
#include <vector>

#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/tamrs.h"

namespace isp {

namespace {

// The request out and the longest ready text back, in characters of ten bits.
constexpr uint32_t kAskChars = 16;
constexpr uint32_t kReadyChars = 9;
// What the loader and the adapters on the line may add to the characters' time.
constexpr uint32_t kAnswerSlackMs = 40;
// The link's standard waits end when the time left falls below this.
constexpr uint32_t kWaitEndMs = 200;

uint32_t AskMs(uint32_t baud) {
    const uint32_t bits = (kAskChars + kReadyChars) * 10;
    return (bits * 1000 + baud - 1) / baud + kAnswerSlackMs;
}

}  // namespace

bool ProgrammingRun::FindRunningLoader() {
    // Caught at restart the loader announces itself; USB loaders are reached
    // by the families' own polling.
    if (st_.RestartEntry || link_.UsbLink()) return false;
    const Family* family = FamilyOf(LoaderKind());
    for (uint32_t baud : RunningLoaderBauds(LoaderKind(), run_.DeviceType)) {
        if (!OpenAt(baud)) return false;
        Drain(0);
        link_.SendFrame("Start ISP mode\r\n", 0);
        if (ReadyTextCame(family, AskMs(baud) + kWaitEndMs)) {
            Add("Device already in ISP mode at " + std::to_string(baud) + " bps");
            // The loader runs at the speed it was found at, whatever word an
            // earlier entry gave it.
            st_.BaudWord = 0;
            return true;
        }
        if (Aborted()) return false;
    }
    return false;
}

// After an entry or a ready wait that found no loader (not after Stop): true
// when a loader left running answered; otherwise the pass stays aborted.
bool ProgrammingRun::AskForRunningLoader() {
    if (run_.StopPressed) return false;
    run_.AbortFlag = false;
    run_.TimeoutMs = 0;
    if (FindRunningLoader()) return true;
    run_.AbortFlag = true;
    return false;
}

}  // namespace isp
