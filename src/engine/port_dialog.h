#pragma once
#include <cstdint>
#include <functional>

#include "core/device_registry.h"

namespace isp {

struct Context;

// ---- which port options the dialog offers, by the device type of the image ----

// "&Slow mode", "&Restart" and "Us&e RS-485" follow the device registry
// (IsSlowModeOffered, IsRestartForced, IsRs485Offered).
// "&Direct connection" is offered: factory mode, and a type that normally sits
// behind a converter.
bool IsDirectConnectionOffered(uint16_t type, bool factoryMode);
// "&VALTRIX 2 expanders" is offered: control panels that update their own
// expanders and fetch the files from us.
bool IsExpanderServerOffered(uint16_t type);

// What only the catalogue and the factory-mode check know; the caller supplies it.
struct PortDialogOffers {
    bool rs485 = false;             // IsRs485Offered over the catalogue
    bool directConnection = false;  // IsDirectConnectionOffered with the factory mode
};

// Before the run opens a serial port: reuses the port chosen earlier, or asks
// for one with the port dialog. True when a port is chosen (LinkSource becomes
// 1); false when cancelled, with StopPressed set.
bool ShowPortDialog(Context& ctx, const PortDialogOffers& offers);

}  // namespace isp
