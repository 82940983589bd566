// Loader entry of the devices reached over the USB HID link: the part behind
// a USB module, polled until its loader answers; the USB devices whose
// application jumps to its loader on a command and comes back on the bus under
// a new path; and the bridges that first switch themselves into their "ISP"
// mode and then let the processor behind them jump to its loader.

#include <string>

#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/peer_settings.h"
#include "link/usb_hid.h"
#include "platform/clock.h"

namespace isp {

namespace {

// The module is asked for its part every 3 s, three times; the run's time-out
// is held well above a poll meanwhile.
constexpr uint32_t kPollPeriodMs = 3000;
constexpr int kPolls = 3;
constexpr uint32_t kPollHeldTimeoutMs = 32000;
// After the module was told to start the part's loader, it needs a moment.
constexpr uint32_t kPollSettleMs = 125;
// One reply is enough from a part that is asked twice at most.
constexpr int kPollNeededReplies = 1, kPollRequests = 2;

// The application's answer to a jump command, then its absence from the bus.
constexpr uint32_t kJumpReplyMs = 600;
constexpr uint32_t kJumpReturnMs = 14700;
constexpr uint32_t kAfterReturnMs = 500;
constexpr int kJumpRounds = 3;

// The bridge: its own "ISP" mode first (four rounds), then the processor behind it.
constexpr uint32_t kBridgeSettleMs = 500;
constexpr int kBridgeRounds = 4;
constexpr int kBridgeProgressSteps = 20;
constexpr uint32_t kBridgeReplyMs = 600;
constexpr uint32_t kBridgeReturnMs = 12200;
constexpr uint32_t kBridgeReadyMs = 1300;
constexpr int kProcessorRounds = 16;
constexpr uint32_t kJumpAnswerMs = 2400, kReadyAnswerMs = 4200;
// Some rounds give the processor longer (a slow start after a power dip), and
// the late rounds longer still.
constexpr uint32_t kSlowRoundExtraMs = 3000, kLateRoundExtraMs = 2000;
constexpr int kLateRound = 9;

constexpr char kBridgeJump[] = "\rVG";
constexpr char kIspReady[] = "ISP-Ready";
constexpr char kIspMode[] = "ISP";
constexpr char kStartIspMode[] = "Start ISP mode\r\n";
constexpr char kLoaderWaiting[] = "?";

}  // namespace

bool ProgrammingRun::CollectText(uint32_t ms, std::string_view wanted) {
    std::string text;
    // The standard wait ends 200 ms before its time-out: the text may come for `ms`.
    return link_.WaitReply(ms + 200, [&](uint8_t b) {
        text.push_back(static_cast<char>(b));
        return text.find(wanted) != std::string::npos;
    });
}

// The part behind the module restarts into its loader when the module is sent
// an empty command; its loader then answers through the module, in stuffed
// frames routed to it.
Place ProgrammingRun::UsbPollingEntry() {
    UsbLinkState& usb = s_.link.Usb;
    for (int poll = 0; poll < kPolls; ++poll) {
        const uint32_t started = ctx_.clock.NowMs();
        run_.TimeoutMs = kPollHeldTimeoutMs;
        usb.Stuffing = false;
        link_.SendCommand("", 0);
        usb.Stuffing = true;
        link_.WaitMs(kPollSettleMs, true);
        if (Aborted()) return Place::EndOfRun;
        if (IdentifyLoader(false, 0, kPollNeededReplies, kPollRequests)) {
            Status("ok", 4, kAttrNormal);
            return Place::AfterEntry;
        }
        if (Aborted()) return Place::EndOfRun;
        while (WrapSub(ctx_.clock.NowMs(), started) < kPollPeriodMs && !Aborted()) {
            run_.TimeoutMs = kPollHeldTimeoutMs;
            link_.TickTimers();
        }
        if (Aborted()) return Place::EndOfRun;
    }
    // No part behind the module: it is restarted, and the run ends with 3.
    Status("not found", 4, kAttrNormal);
    usb.Stuffing = false;
    return Place::Restart;
}

// The application jumps to its loader on the family's command and says
// "ISP-Ready"; the device leaves the bus and comes back, under a new path, as
// its loader. AwaitReturn follows it by its name. Three jumps are tried; the
// device is looked for after the last one too, so that a loader reached on the
// third jump is not left waiting.
Place ProgrammingRun::UsbJumpEntry(const Family& family) {
    UsbHid usb = UsbDevices(ctx_);
    for (int jumps = 0;; ++jumps) {
        if (IdentifyLoader(false, 0, 0, 0)) {
            Status("ok", 4, kAttrNormal);
            return Place::AfterEntry;
        }
        if (Aborted()) return Place::AfterEntry;
        if (jumps == kJumpRounds) {
            run_.AbortFlag = true;
            return Place::AfterEntry;
        }
        link_.SendCommand(family.jumpCommand ? family.jumpCommand : "", 0);
        CollectText(kJumpReplyMs, kIspReady);
        if (Aborted()) return Place::AfterEntry;
        if (!usb.AwaitReturn(link_, kJumpReturnMs, true)) return Place::AfterEntry;
        link_.Pause(kAfterReturnMs);
        if (Aborted()) return Place::AfterEntry;
    }
}

// The bridge answers an empty command with "ISP" once it is in its ISP mode;
// otherwise CR "VG" sends it there (it restarts under a new path). The
// processor behind it is then identified through the bridge in stuffed frames;
// while it does not answer, the family's jump body makes its application jump
// to its loader, which says '?' and, after "Start ISP mode", "ISP-Ready".
Place ProgrammingRun::UsbIspHandshakeEntry(const Family& family) {
    std::string error;
    const auto body = PeerPhraseBytes(ctx_.settings, family.phraseKey ? family.phraseKey : "", &error);
    if (!body) {
        MissingSetting(error);
        return Place::AfterEntry;
    }
    const std::string jump(body->begin(), body->end());
    UsbHid usb = UsbDevices(ctx_);
    UsbLinkState& state = s_.link.Usb;

    link_.Pause(kBridgeSettleMs);
    for (int round = 0;; ++round) {
        if (Aborted()) return Place::AfterEntry;
        if (round == kBridgeRounds) {
            run_.AbortFlag = true;
            return Place::AfterEntry;
        }
        // The four rounds fill the bar.
        panel_.AMprogress((round + 1) * kBridgeProgressSteps / kBridgeRounds, kBridgeProgressSteps, 1);
        link_.SendCommand("", 0);
        if (CollectText(kBridgeReplyMs, kIspMode)) break;
        if (Aborted()) return Place::AfterEntry;
        link_.SendCommand(kBridgeJump, 0);
        if (CollectText(kBridgeReplyMs, kIspReady) && !usb.AwaitReturn(link_, kBridgeReturnMs, false))
            return Place::AfterEntry;
    }
    link_.Pause(kBridgeReadyMs);

    for (int round = 1;; ++round) {
        if (Aborted()) return Place::AfterEntry;
        if (round > kProcessorRounds) {
            run_.AbortFlag = true;
            return Place::AfterEntry;
        }
        state.Stuffing = true;
        if (IdentifyLoader(false, 0, 0, 0)) {
            Status("ok", 4, kAttrNormal);
            return Place::AfterEntry;
        }
        if (Aborted()) return Place::AfterEntry;
        state.Stuffing = false;
        uint32_t extra = (round - 1) % 4 >= 2 ? kSlowRoundExtraMs : 0;
        if (round >= kLateRound) extra += kLateRoundExtraMs;
        link_.SendCommand(jump, 0);
        CollectText(kJumpAnswerMs + extra, kLoaderWaiting);
        if (Aborted()) return Place::AfterEntry;
        link_.SendCommand(kStartIspMode, 0);
        CollectText(kReadyAnswerMs + extra, kIspReady);
    }
}

}  // namespace isp
