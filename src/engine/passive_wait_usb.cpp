// The passive wait on the USB link: the device completes its firmware by
// itself after the restart, and the program only watches it come back. A USB
// module is polled until it names its part twice alike; the other devices
// leave the bus and are awaited under their name.

#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/usb_hid.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr int kDone = 6;
// Two equal replies naming the part count this much towards kDone.
constexpr int kAlikeReplies = 3;
constexpr uint32_t kPollPeriodMs = 3000;
constexpr uint32_t kPollSettleMs = 125;
constexpr uint32_t kBackOnBusMs = 500;

// What the bridges say once the part behind them has taken its firmware.
struct PartUpdated {
    const char* reply;
    const char* line;
};
constexpr PartUpdated kPartsUpdated[] = {
    {"OK:ETH", "ETH updated"},
    {"OK:VG", "VG updated"},
    {"OK:TIMBA", "TIMBA updated"},
};
constexpr size_t kLongestPartReply = 8;

// A reply of the module naming its part as `type`: 'W', version d.dd and the
// type's low byte; or 'Y', version and the type's two bytes.
bool NamesPart(const std::string& r, uint16_t type) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(r[i]); };
    if (r.size() == 7 && r[0] == 'W' && r[2] == '.') return at(5) == (type & 0xFF);
    if (r.size() == 8 && r[0] == 'Y' && r[2] == '.') return at(5) == (type >> 8) && at(6) == (type & 0xFF);
    return false;
}

}  // namespace

Place ProgrammingRun::UsbPassiveWait() {
    const uint16_t type = run_.DeviceType;
    UsbHid usb = UsbDevices(ctx_);
    UsbHidState& hid = s_.usb;
    Add("Waiting for end of programming");
    st_.PassiveTimeoutMs = PassiveTimeoutMsOf(type);
    run_.TimeoutMs = st_.PassiveTimeoutMs;

    int success = 0;
    bool awaited = false;      // WaitForArrival was set once
    std::string text;          // what the bridge said, its tail
    std::string previous;      // the module's last reply that named its part
    uint32_t lastPoll = 0;
    bool polled = false;
    while (success < kDone) {
        panel_.AMprogress(static_cast<int32_t>(st_.PassiveTimeoutMs - run_.TimeoutMs),
                          static_cast<int32_t>(st_.PassiveTimeoutMs), 1);
        link_.TickTimers();
        if (WatchesUsbModulePolls(type)) {
            const uint32_t now = ctx_.clock.NowMs();
            if (!polled || WrapSub(now, lastPoll) >= kPollPeriodMs) {
                polled = true;
                lastPoll = now;
                s_.link.Usb.Stuffing = false;
                link_.SendCommand("", 0);
                link_.WaitMs(kPollSettleMs, true);
                link_.SendCommand("Y", 0);
                link_.WaitMs(kPollSettleMs, false);
                std::string reply;
                uint8_t b;
                while (link_.ReceiveByte(b)) reply.push_back(static_cast<char>(b));
                if (NamesPart(reply, type) && reply == previous) {
                    success += kAlikeReplies;
                } else {
                    success = 0;
                }
                previous = NamesPart(reply, type) ? reply : std::string();
            }
        } else if (WatchesUsbReturn(type)) {
            if (ReportsUsbPartUpdated(type)) {
                uint8_t b;
                while (link_.ReceiveByte(b)) {
                    text.push_back(static_cast<char>(b));
                    if (text.size() > kLongestPartReply) text.erase(0, text.size() - kLongestPartReply);
                    for (const PartUpdated& p : kPartsUpdated) {
                        if (text.size() < std::string_view(p.reply).size() ||
                            text.compare(text.size() - std::string_view(p.reply).size(), std::string::npos,
                                         p.reply) != 0)
                            continue;
                        Status(p.line, 0, kAttrNormal);
                        Add("");
                        text.clear();
                    }
                }
            }
            // Back on the bus (or not yet gone) for a moment: done.
            if (usb.HasDevice()) {
                link_.WaitMs(kBackOnBusMs, false);
                if (usb.HasDevice() && !Aborted()) success = kDone;
            }
            // The device leaves the bus to complete its firmware: its removal,
            // once, is expected here and does not stop the run; it is taken
            // back when it returns under its name.
            if (!usb.HasDevice() && !awaited) {
                awaited = true;
                hid.WaitForArrival = true;
                run_.AbortFlag = false;
                run_.StopPressed = false;
            }
        }
        if (Aborted()) {
            hid.WaitForArrival = false;
            return Place::EndOfRun;
        }
    }
    hid.WaitForArrival = false;
    Status("ok", 4, kAttrNormal);
    return Place::OpenLink;
}

}  // namespace isp
