#pragma once
#include <cstdint>
#include <functional>

namespace isp {

struct Context;

// ---- which port options the dialog offers, by the device type of the image ----

// "&Slow mode" is offered.
bool IsSlowModeOffered(uint16_t type);
// The run always catches the loader at restart, so "&Restart" is not offered.
// `framingType` is the type that chooses the frame kind: a lone type-199
// expander without RS-485 talks the classic protocol and is not forced.
bool IsRestartForced(uint16_t type, uint16_t framingType);
// "Us&e RS-485" is offered: the program carries an image of type 199 and none
// of the other bus expanders (193 to 198, 200 to 207).
bool IsRs485Offered(const std::function<bool(uint16_t)>& carries);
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
