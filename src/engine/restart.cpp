// The end of a device's time in its loader: the restart command, the wait
// for a device that completes its firmware by itself, and the success line.

#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/device_sets.h"
#include "engine/layouts.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr char kRestartCommand[] = "\xF4";
// A device that completes its firmware after the restart needs this long
// before it can be watched again.
constexpr uint32_t kSecondStageCloseMs = 2700;

}  // namespace

Place ProgrammingRun::RestartStep() {
    const uint16_t type = run_.DeviceType;
    if (!(st_.SelfUpdateWait && RestartsAfterSecondStage(type))) {
        Add("Restarting");
        if (BlockKind() == kKindSized && SizeClass() == 0x143E44) link_.ExchangeCommand(kRestartCommand, false, 1);
        if (BlockKind() == kKindRecordAtStart && !Aborted()) {
            for (uint8_t unit = 1; unit < st_.UnitCount && !Aborted(); ++unit) {
                s_.link.TargetUnit = unit;
                link_.ExchangeCommand(kRestartCommand, false, unit);
            }
            s_.link.TargetUnit = 0;
        }
        if (!Aborted()) {
            if (type == 43) {
                link_.SendCommand(kRestartCommand, 0);
                Drain(250);
            } else {
                link_.ExchangeCommand(kRestartCommand, false, 0);
            }
        }
        if ((type == 39 || type == 100 || type == 308) && s_.link.Usb.Stuffing && !st_.SecondStage && !Aborted()) {
            s_.link.Usb.Stuffing = false;
            link_.ExchangeCommand(kRestartCommand, false, 0);
        }
        if (Aborted()) return Place::EndOfRun;
        Status("ok", 4, kAttrNormal);
    }

    if (st_.SecondStage) {
        if (!KeepsPortAfterRestart(type)) {
            ctx_.rs.RSdone();
            run_.TimeoutMs = kSecondStageCloseMs;
            do {
                link_.TickTimers();
                uint8_t b;
                link_.ReceiveByte(b);
            } while (run_.TimeoutMs >= 200 && !run_.AbortFlag);
            if (Aborted()) return Place::EndOfRun;
        }
        st_.SelfUpdateWait = true;
        return Place::Transport;
    }

    if (type == 131 || type == 144 || type == 154 || type == 191) {
        s_.link.Usb.Stuffing = false;
        s_.link.Usb.FirstReportMarker = true;
        link_.SendCommand("", 0);
    }
    if (type == 21 || type == 22 || type == 23 || type == 52) {
        link_.WaitMs(200, true);
        if (Aborted()) return Place::EndOfRun;
    }

    if (st_.ProgrammingStarted) {
        if (st_.ModuleUpdateFirst) {
            st_.ModuleUpdated = true;
            return Place::Transport;
        }
        if (!IsExpanderType(LoaderKind())) {
            if (IsSerialNumberType(type)) {
                successPending_ = true;
            } else {
                Add("");
                Status("firmware successfully updated", 0, kAttrSuccess);
            }
        }
        // Restoring the default settings over the firmware's text protocol
        // belongs to families this program does not drive yet.
    }
    return Place::SerialNumber;
}

Place ProgrammingRun::SerialNumberStep() {
    // Reading and writing the serial number belongs to the families that carry
    // one, which this program does not drive yet.
    return Place::EndOfPass;
}

}  // namespace isp
