// Waits of the passive wait that this program does not drive yet: they end
// the run honestly.

#include "engine/programming_run.h"

namespace isp {

Place ProgrammingRun::UsbPassiveWait() {
    return NotBuilt("Waiting for a USB device to finish its firmware is not supported by this program yet");
}

Place ProgrammingRun::SeedHandshakeAfterPassiveWait() {
    return NotBuilt("The seed hand-shake of this device is not supported by this program yet");
}

}  // namespace isp
