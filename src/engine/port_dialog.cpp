#include "engine/port_dialog.h"

#include "core/host.h"
#include "engine/context.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/tamrs.h"

namespace isp {

bool IsDirectConnectionOffered(uint16_t type, bool factoryMode) {
    return factoryMode && IsDirectConnectionType(type);
}

bool IsExpanderServerOffered(uint16_t type) { return IsExpanderServerType(type); }

bool ShowPortDialog(Context& ctx, const PortDialogOffers& offers) {
    Session& s = ctx.session;
    TAMRS& rs = ctx.rs;
    PortOptions& o = s.port;
    if (rs.PortName.empty()) {
        PortDialogModel model(rs, o, s.options);
        model.SetCaptions();
        const uint16_t type = s.run.DeviceType;

        const bool slow = IsSlowModeOffered(type);
        if (!slow) o.CBslow.checked = false;
        o.CBslow.visible = slow;

        // The lone RS-485 controller talks its classic loader while RS-485 is
        // offered but not ticked; only then is its restart not forced.
        const uint16_t kind = LoaderKindCode(type, offers.rs485, o.CBrs485.checked);
        o.CBrst.visible = !IsExpanderServerOffered(type) && !IsRestartForced(type, kind);

        if (!offers.rs485) o.CBrs485.checked = false;
        o.CBrs485.visible = offers.rs485;

        // Its tick is kept; the run unticks it while it is hidden.
        o.CBdirectRS.visible = offers.directConnection;
        o.CBvaltrix2expanders.visible = IsExpanderServerOffered(type);
        o.CBvaltrix2expanders.checked = false;

        // The traffic log is never offered (the main window's log controls stay
        // hidden in every front end).
        o.CBlogging = CheckOption{false, false};
        o.CBnoencryption = CheckOption{false, false};

        model.FormShow();
        if (!ctx.host.RunPortDialog(model) || !model.CanAccept()) {
            o.CBslow.checked = false;
            o.CBrst.checked = false;
            s.options.ManualSelect = false;
            rs.CheckNone();
            rs.PortName.clear();
        }
    }
    if (rs.PortName.empty()) {
        s.run.StopPressed = true;
        return false;
    }
    s.run.LinkSource = 1;
    return true;
}

}  // namespace isp
