#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_control.h"
#include "link/frame_kinds.h"
#include "link/frames_in.h"
#include "link/frames_out.h"
#include "link/link_state.h"
#include "link/port_options.h"
#include "link/traffic_log.h"
#include "link/usb_reports.h"

namespace isp {

class Clock;
class HidBackend;
class Host;
class Settings;
class TAMRS;

// Which of the AnswerCounters the retry question of the command exchange uses.
constexpr size_t kRetryAnswerCounter = 0;

// The device link as the engine sees it: frames out and in for the device
// family, the time-keeping step every wait loop is built from, the command
// sender over serial or USB, the acknowledged exchange, the scrambler start, the
// keep-alive and the speed change. The frames themselves are built in
// frames_out.h and decoded in frames_in.h, the USB reports in usb_reports.h;
// Link chooses the kind and drives them.
//
// Link holds references only; its state lives in the session (LinkState,
// RunControl and the port dialog's PortOptions), so any number of Link objects
// over one session behave as one.
// Nothing here blocks: every wait is a loop of TickTimers, which pumps the host's
// events (Stop, the 100 ms timer, USB reports) and counts TimeoutMs down.
class Link {
public:
    Link(LinkState& link, RunControl& run, const PortOptions& port, Host& host, Clock& clock, TAMRS& rs,
         const Settings& settings, HidBackend* hid);

    LinkState& State() { return link_; }

    // ---- which way the device is reached ----
    // The pass's framing (LinkState::Framing, chosen by the run driver).
    uint16_t FramingType() const;
    FrameKind RequestKind() const;
    FrameKind ReplyKind() const;
    // USB link: a USB device type and no serial port chosen for this run.
    bool UsbLink() const;
    bool UsbMultiReport() const;

    // ---- frames ----
    // Frames `body` (at most 255 bytes) for the device family and writes it. With
    // a gap, all bytes but the last go out, then input is drained for `gapMs`,
    // then the last byte. `secrets`: body bytes that carry [peer] values, which
    // the traffic log shows by their key (with the check computed over them);
    // `content` tells the log what the body is ("stuffed": the command sender's
    // classic frame).
    void SendFrame(std::string_view body, uint16_t gapMs, const SecretSpans& secrets = {},
                   std::string_view content = {});
    // Advances the receiver by at most one raw byte and hands out the oldest
    // decoded reply byte, if any. Never blocks.
    bool ReceiveByte(uint8_t& b);
    // The stuffed-frame scrambler; the plain byte while the scrambler is off.
    // Without its [peer] setting the run is stopped with a line naming the key.
    uint8_t ScrambleByte(uint8_t b);

    // ---- time ----
    // One time step: pumps events, counts TimeoutMs down by the elapsed time, at
    // most 100 ms per step; a time-out that runs out leaves 1 and sets AbortFlag.
    // While input is flowing the pump only serves what is pending; otherwise it
    // blocks until something wakes it or the next moment a wait can end (75 ms
    // at most, less when the time-out is about to fall below 200 or run out).
    void TickTimers();
    // Waits `ms` (draining decoded reply bytes when `drain`); raises TimeoutMs to
    // ms + 120 first when it is lower.
    void WaitMs(uint32_t ms, bool drain);
    // Waits until the line has been silent for 800 ms, then forgets all input.
    void WaitQuiet();
    // Pauses `ms` with events served but without counting TimeoutMs (the short
    // pauses a device needs between frames).
    void Pause(uint32_t ms);

    // The standard reply wait: TimeoutMs = timeoutMs, then decoded bytes are handed
    // to `take` until it returns true, AbortFlag, or TimeoutMs below 200 (so a
    // missed reply does not raise AbortFlag). True when `take` accepted.
    template <typename Take>
    bool WaitReply(uint32_t timeoutMs, Take&& take);
    // Collects up to `n` reply bytes with the standard wait; returns how many came.
    size_t ReadReply(uint8_t* dst, size_t n, uint32_t timeoutMs);

    // ---- commands ----
    // Sends one command body over the link and frame kind of the device; route
    // 0, 1 or 2 picks the unit of a multi-unit device. Replies come through
    // ReceiveByte. `secrets` as for SendFrame. A body longer than CommandRoom is
    // not sent: a status line says so and AbortFlag stops the run.
    void SendCommand(std::string_view body, uint8_t route, const SecretSpans& secrets = {});
    // The longest body SendCommand carries on `route` whole.
    size_t CommandRoom(uint8_t route) const;
    // Sends the command and waits for "+": four attempts, then the retry question;
    // returns on "+" or AbortFlag (read AbortFlag afterwards).
    void ExchangeCommand(std::string_view body, bool longOperation, uint8_t route);
    // Announces a new scrambler state to a classic loader and switches scrambling on.
    // False when the loader acknowledged none of the attempts.
    bool StartScrambler();
    // A standard reply wait begun at `startedMs` ended by its time-out (for the
    // run's tally, LinkState::Tally).
    void CountMissedReply(uint32_t startedMs);
    uint32_t ClockMs() const;
    // The 100 ms timer's step: a keep-alive "Y" while a device waits in its loader.
    void KeepAliveStep();
    // Re-opens the chosen port at `baud` and parity 'E', 'O' or none.
    bool SetSpeed(uint32_t baud, char parity);
    // The serial line of the run was lost (see LinkState::WatchLine).
    bool LineLost() const { return link_.LineLost; }

    // The long exchange of the multi-unit devices' unit 1 waits by identifying the
    // loader (up to six runs) instead of waiting for "+". The engine installs it;
    // without it such an attempt fails.
    std::function<bool()> IdentifyLoader;

    // The time-outs of the loaded image's size-class group.
    static uint32_t LongTimeoutMs(uint32_t sizeClass);
    static uint32_t ShortTimeoutMs(uint32_t sizeClass);
    static bool ShowsErrorBytes(uint32_t sizeClass);  // group C

private:
    // The request and reply frames of the device.
    RequestFields RequestFieldsOf() const;
    ReplyOptions ReplyOptionsOf() const;
    // Empties the frame being received and drains the decoded bytes: nothing
    // received before a framed request may pass for its answer.
    void ForgetStaleReplies();
    UsbReports Usb();
    void SendClassic(std::string_view body, uint8_t route, uint32_t addend, const SecretSpans& secrets);
    // Received bytes not yet taken: on the line, in the reply ring, in the USB reply.
    size_t InputWaiting() const;
    // A time step whose pump also wakes at `wakeAtMs` on the clock (a wait of
    // its own length), in a loop that reads input after each step or not;
    // TickTimers is the reading step without a wake time of its own.
    void Step(std::optional<uint32_t> wakeAtMs, bool readsInput);
    // How long the pump of the next step may block, with `waiting` bytes untaken.
    uint32_t StepWaitMs(std::optional<uint32_t> wakeAtMs, size_t waiting, bool readsInput) const;
    // Shows `text` ("Setting [...] key missing") with "ERROR" and stops the run.
    void FailSetting(const std::string& text);
    // The serial line went away under a watched step: says so, naming the port,
    // and stops the run without a question (there is no one to answer it).
    void LoseLine();

    LinkState& link_;
    RunControl& run_;
    const PortOptions& port_;
    Host& host_;
    Clock& clock_;
    TAMRS& rs_;
    const Settings& settings_;
    HidBackend* hid_;
};

template <typename Take>
bool Link::WaitReply(uint32_t timeoutMs, Take&& take) {
    const uint32_t started = ClockMs();
    run_.TimeoutMs = timeoutMs;
    do {
        TickTimers();
        uint8_t b;
        if (ReceiveByte(b) && take(b)) return true;
    } while (!run_.AbortFlag && run_.TimeoutMs >= 200);
    if (!run_.AbortFlag) CountMissedReply(started);
    return false;
}

}  // namespace isp
