#include "engine/port_dialog.h"

#include "core/host.h"
#include "engine/context.h"
#include "engine/session.h"
#include "link/port_dialog_model.h"
#include "link/tamrs.h"

namespace isp {

namespace {

// A device-type set: inclusive ranges of type codes.
struct TypeRange {
    uint16_t first;
    uint16_t last;
};
template <size_t N>
constexpr bool Has(const TypeRange (&set)[N], uint16_t type) {
    for (const TypeRange& r : set)
        if (type >= r.first && type <= r.last) return true;
    return false;
}

constexpr TypeRange kSlowModeOffered[] = {
    {1, 2}, {5, 5}, {7, 7}, {11, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 34}, {36, 37}, {40, 40},
    {42, 42}, {45, 45}, {58, 58}, {61, 61}, {99, 99}, {126, 126}, {135, 135}, {140, 140},
    {159, 159}, {231, 231}, {240, 240}, {271, 271}, {292, 292}
};

// Type 199 is handled apart: it depends on how the expander is framed.
constexpr TypeRange kRestartForced[] = {
    {28, 28}, {38, 38}, {68, 75}, {80, 85}, {88, 88}, {97, 97}, {101, 102}, {109, 109}, {114, 118},
    {123, 123}, {134, 134}, {151, 151}, {159, 160}, {162, 163}, {176, 176}, {179, 179}, {189, 190},
    {193, 198}, {200, 217}, {220, 220}, {223, 226}, {228, 230}, {233, 238}, {249, 253}, {270, 270},
    {272, 272}, {286, 291}, {294, 300}, {310, 311}, {313, 314}
};
constexpr uint16_t kLoneExpanderType = 199;

// Bus expanders other than 199: with any of them carried, the expanders go over
// RS-485 anyway and the option is not offered.
constexpr TypeRange kOtherBusExpanders[] = {{193, 198}, {200, 207}};

constexpr TypeRange kDirectConnectionTypes[] = {{94, 95}, {129, 129}};
constexpr TypeRange kExpanderServerTypes[] = {{166, 168}};

}  // namespace

bool IsSlowModeOffered(uint16_t type) { return Has(kSlowModeOffered, type); }

bool IsRestartForced(uint16_t type, uint16_t framingType) {
    if (type == kLoneExpanderType) return framingType == kLoneExpanderType;
    return Has(kRestartForced, type);
}

bool IsRs485Offered(const std::function<bool(uint16_t)>& carries) {
    if (!carries || !carries(kLoneExpanderType)) return false;
    for (uint16_t t = 193; t <= 207; ++t)
        if (Has(kOtherBusExpanders, t) && carries(t)) return false;
    return true;
}

bool IsDirectConnectionOffered(uint16_t type, bool factoryMode) {
    return factoryMode && Has(kDirectConnectionTypes, type);
}

bool IsExpanderServerOffered(uint16_t type) { return Has(kExpanderServerTypes, type); }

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

        // The lone type-199 expander talks the classic protocol while RS-485 is
        // offered but not ticked; only then is its restart not forced.
        const bool classic199 = type == kLoneExpanderType && offers.rs485 && !o.CBrs485.checked;
        const uint16_t framing = classic199 ? 0 : type;
        o.CBrst.visible = !IsExpanderServerOffered(type) && !IsRestartForced(type, framing);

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
