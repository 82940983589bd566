// The link façade: which way the device is reached and how its frames look, the
// frame sender and the byte receiver over the frame builders and decoders, and
// the time-out groups. Timing lives in timing.cpp, the command sender and the
// exchanges built on it in commands.cpp.
#include "link/link.h"

#include "core/device_registry.h"
#include "core/host.h"
#include "core/settings.h"
#include "core/size_classes.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "link/traffic_log.h"

namespace isp {

Link::Link(LinkState& link, RunControl& run, const PortOptions& port, Host& host, Clock& clock, TAMRS& rs,
           const Settings& settings, HidBackend* hid)
    : link_(link), run_(run), port_(port), host_(host), clock_(clock), rs_(rs), settings_(settings), hid_(hid) {}

// ---------------------------------------------------------------- link choice

uint16_t Link::FramingType() const { return link_.Framing.FramingType; }
FrameKind Link::RequestKind() const { return link_.Framing.Requests; }
FrameKind Link::ReplyKind() const { return link_.Framing.Replies; }

bool Link::UsbLink() const { return IsUsbType(run_.DeviceType) && run_.LinkSource == 0; }

bool Link::UsbMultiReport() const { return UsbLink() && !IsUsbSingleReportType(run_.DeviceType); }

// ---------------------------------------------------------------- frames

RequestFields Link::RequestFieldsOf() const {
    RequestFields f;
    f.address = link_.BusAddress;
    f.sFrameLowMarker = link_.BusAddress < 127 || HasLowSFrameMarker(run_.DeviceType);
    f.vgProtocol = UsesFirstVgProtocol(run_.DeviceType) ? 0x01 : 0x03;
    return f;
}

ReplyOptions Link::ReplyOptionsOf() const {
    ReplyOptions o;
    o.keepCrc32Command = port_.CBvaltrix2expanders.On();
    return o;
}

UsbReports Link::Usb() { return UsbReports(link_.Usb, hid_, host_, rs_.Traffic()); }

void Link::SendFrame(std::string_view body, uint16_t gapMs, const SecretSpans& secrets, std::string_view content) {
    const FrameKind kind = RequestKind();
    FrameBuffer frame;
    const bool bodyInFrame = kind != FrameKind::SFrame || link_.PendingSBody.empty();
    BuildRequestFrame(kind, body, RequestFieldsOf(), link_.PendingSBody, frame);
    if (AnsweredInFrames(kind)) ForgetStaleReplies();
    if (TrafficLog* log = rs_.Traffic(); log && rs_.IsOpen())
        LogRequestFrame(*log, kind, frame.View(), bodyInFrame ? secrets : SecretSpans{}, content);
    // Hex-text frames and VG envelopes go out whole.
    const bool gapped = kind != FrameKind::HexText && kind != FrameKind::VgEnvelope;
    WriteFrame(rs_, frame.View(), gapped ? gapMs : 0);
}

void Link::ForgetStaleReplies() {
    link_.Receive.Clear();
    link_.RawByteCount = 0;
    uint8_t stale;
    while (ReceiveByte(stale)) {
    }
}

bool Link::ReceiveByte(uint8_t& b) {
    if (UsbLink()) {
        if (!Usb().TakeReplyByte(b)) return false;
        link_.InputTaken = true;
        return true;
    }
    uint8_t raw;
    if (rs_.RSread(raw)) {
        link_.InputTaken = true;
        const FrameKind kind = ReplyKind();
        const uint16_t before = link_.Receive.length;
        ReplyDecoderOf(kind)(link_, raw, ReplyOptionsOf());
        if (TrafficLog* log = rs_.Traffic())
            log->Decoded(FrameKindName(kind), ReplyFrameEnded(kind, before, link_, raw));
    }
    return link_.Ring.Pop(b);
}

uint8_t Link::ScrambleByte(uint8_t b) {
    if (!link_.ScramblerOn) return b;
    std::string error;
    auto addend = PeerU32(settings_, peer::kScrambleAddend, &error);
    if (!addend) {
        // The loader could not read the frame anyway: stop the run, once.
        if (!run_.AbortFlag) FailSetting(error);
        return b;
    }
    ScrambleStep s = Scramble(link_.ScramblerState, *addend, b);
    link_.ScramblerState = s.state;
    return s.byte;
}

// ---------------------------------------------------------------- time-out groups

// The time-outs of a size class's group; an image of no class (or of a class
// without a group) has the short time-out for every operation.
uint32_t Link::LongTimeoutMs(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).longMs; }
uint32_t Link::ShortTimeoutMs(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).shortMs; }
bool Link::ShowsErrorBytes(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).showsErrorBytes; }

}  // namespace isp
