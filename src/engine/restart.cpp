// The end of a device's time in its loader: the restart command, the wait
// for a device that completes its firmware by itself, and the success line.

#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr char kRestartCommand[] = "\xF4";
// A device that completes its firmware after the restart needs this long
// before it can be watched again.
constexpr uint32_t kSecondStageCloseMs = 2700;
constexpr uint32_t kAfterRestoreMs = 1000;
constexpr uint32_t kSettleMs = 250;

}  // namespace

Place ProgrammingRun::RestartStep() {
    const uint16_t type = run_.DeviceType;
    // A restarting device may leave its line (a USB serial adapter leaves the bus).
    s_.link.WatchLine = false;
    if (!(st_.SelfUpdateWait && RestartsAfterSecondStage(type))) {
        Add("Restarting");
        // A flash of two units: the unit behind its route restarts first.
        const BlockAddressing& units = SizeClassRow(BlockKind() == kKindSized ? SizeClass() : 0).write.addr;
        if (units.splitRoute != 0) link_.ExchangeCommand(kRestartCommand, false, units.splitRoute);
        if (BlockKind() == kKindRecordAtStart && !Aborted()) {
            for (uint8_t unit = 1; unit < st_.UnitCount && !Aborted(); ++unit) {
                s_.link.TargetUnit = unit;
                link_.ExchangeCommand(kRestartCommand, false, unit);
            }
            s_.link.TargetUnit = 0;
        }
        if (!Aborted()) {
            if (RestartsUnacknowledged(type)) {
                link_.SendCommand(kRestartCommand, 0);
                Drain(250);
            } else {
                link_.ExchangeCommand(kRestartCommand, false, 0);
            }
        }
        if (RestartsAgainUnstuffed(type) && s_.link.Usb.Stuffing && !st_.SecondStage && !Aborted()) {
            s_.link.Usb.Stuffing = false;
            link_.ExchangeCommand(kRestartCommand, false, 0);
        }
        if (link_.UsbLink() && !KeepsUsbDeviceAtRestart(type)) {
            // The device leaves the bus as it restarts: let it go.
            UsbDevices(ctx_).ReleaseHidDevice();
            s_.window.statusPanel1.assign(1, ' ');
            ctx_.host.ApplyWindowState();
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

    if (SendsFirstReportAfterRestart(type)) {
        s_.link.Usb.Stuffing = false;
        s_.link.Usb.FirstReportMarker = true;
        link_.SendCommand("", 0);
    }
    if (DrainsAfterRestart(type)) {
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
    }
    // The firmware of these devices from x.09 on restores its default
    // settings through its text protocol, when asked or told to. It must be
    // running: written in this pass, or, for a device that completes written
    // firmware by itself, once it has done so (this pass watched it finish and
    // restarted it again).
    const bool firmwareNew = st_.ProgrammingStarted || (st_.SelfUpdateWait && written_);
    const std::string_view version = s_.firmware.Loaded.Id.Version.Text();
    const std::string_view minor = version.size() >= 4 ? version.substr(2, 2) : std::string_view();
    if (firmwareNew && HasDefaultSettings(type) && minor >= "09") {
        if (!run_.RestoreDefaults && !run_.AutoMode) AskRestoreDefaults();
        if (run_.RestoreDefaults) {
            Add("Restoring default settings");
            const bool restored = RestoreDefaultsText();
            Status(restored ? "ok" : "ERROR", 0, restored ? kAttrNormal : kAttrError);
            // The firmware takes a moment to settle on its defaults.
            run_.TimeoutMs = kAfterRestoreMs;
            while (run_.TimeoutMs + kSettleMs >= kAfterRestoreMs) link_.TickTimers();
            run_.RestoreDefaults = false;
        }
    }
    return Place::SerialNumber;
}

}  // namespace isp
