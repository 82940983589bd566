// Waits of the passive wait that this program does not drive yet: they end
// the run honestly.

#include "engine/programming_run.h"

namespace isp {

Place ProgrammingRun::SeedHandshakeAfterPassiveWait() {
    return NotBuilt("The seed hand-shake of this device is not supported by this program yet");
}

}  // namespace isp
