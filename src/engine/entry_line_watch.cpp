// The serial line during the loader entry. A line that goes away under an entry
// (the cable or the adapter pulled, the far end hung up) ends the run within a
// step, as it does after the entry, instead of the run waiting out every
// time-out of the entry and of the question for a running loader. A port the
// entry closes and opens again (at another speed or parity) is not a lost line:
// only a port that is open and fails counts.
//
// Some devices take their line away on purpose while they are entered: a
// device with its own USB serial port leaves the machine when it restarts into
// its loader, and its port fails under the program before the entry closes it
// and waits for it to come back. Their entries keep watching the port the way
// they always did, and the line is watched from the end of their entry on.

#include "core/device_registry.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

bool ProgrammingRun::EntryDropsLine(const Family& f) const {
    // A device finishing its own update may restart while it is polled.
    if (st_.SelfUpdateWait) return true;
    if (f.portWatch || ReconnectsAsUsbSerial(run_.DeviceType)) return true;
    // A device whose port fails while it restarts by itself.
    if (WatchesPortErrorsWhilePassive(run_.DeviceType)) return true;
    switch (f.entry) {
        case EntryRoutine::UsbSerialJump:        // the loader comes back as a new port
        case EntryRoutine::UsbSerialReconnect:   // the port is told to drop
        case EntryRoutine::IdentificationPolling:  // the reset request restarts the device off the bus
        case EntryRoutine::SelfUpdatePolling:    // power-cycled by the user while polled
            return true;
        default:
            return false;
    }
}

void ProgrammingRun::WatchLineDuringEntry(const Family* f) { s_.link.WatchLine = f && !EntryDropsLine(*f); }

}  // namespace isp
