// The link façade: which way the device is reached and how its frames look, the
// frame sender and the byte receiver over the frame builders and decoders, and
// the time-out groups. Timing lives in timing.cpp, the command sender and the
// exchanges built on it in commands.cpp.
#include "link/link.h"

#include "core/host.h"
#include "core/settings.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "link/traffic_log.h"

namespace isp {

namespace {

// Time-out groups by the image's size class (its BlockLength); group C also
// shows the bytes that did arrive in its retry question.
struct TimeoutGroup {
    uint32_t longMs;
    uint32_t shortMs;
    bool showsErrorBytes;
    uint32_t sizeClasses[20];  // 0 ends the list
};
constexpr TimeoutGroup kTimeoutGroups[] = {
    {20000, 1200, false, {0x63C8, 0x73C4, 0xD6C4, 0xE744, 0xF7C4, 0x1CE44, 0x1D684, 0x1E004, 0x3DE44,
                          0x17ECA8, 0x3FF44, 0x3FFC8, 0x143E44, 0x7FE44, 0x81F44, 0xE80C4, 0x100CC4,
                          0x100C44, 0x103E44, 0x104EC4}},
    {30000, 1200, false, {0x20BE44, 0x1354B4}},
    {10000, 1200, true, {0x194B, 0x214B, 0x886B, 0x19CCB, 0x203EB, 0x2188B, 0x844B, 0x1084B, 0x2104B}},
    {60000, 1200, false, {0x80004}},
    {60000, 3000, false, {0xE004, 0x7004}},
};
constexpr uint32_t kDefaultTimeoutMs = 1200;

const TimeoutGroup* GroupOf(uint32_t sizeClass) {
    if (sizeClass == 0) return nullptr;
    for (const TimeoutGroup& g : kTimeoutGroups)
        for (uint32_t c : g.sizeClasses)
            if (c == sizeClass) return &g;
    return nullptr;
}

}  // namespace

Link::Link(LinkState& link, RunControl& run, const PortOptions& port, Host& host, Clock& clock, TAMRS& rs,
           const Settings& settings, HidBackend* hid)
    : link_(link), run_(run), port_(port), host_(host), clock_(clock), rs_(rs), settings_(settings), hid_(hid) {}

// ---------------------------------------------------------------- link choice

uint16_t Link::FramingType() const {
    uint16_t t = run_.DeviceType;
    // A lone type-199 expander on a plain serial line is reached through its
    // classic loader; 0 lies outside every frame-kind set.
    if (t == types::kClassicFallbackType && link_.Only199Expander && !port_.CBrs485.checked) return 0;
    return t;
}

FrameKind Link::RequestKind() const {
    uint16_t dt = run_.DeviceType;
    if (types::kAddressedRequest.Has(FramingType())) return FrameKind::Addressed;
    if (types::kSummed.Has(dt)) return FrameKind::Summed;
    if (types::kSFrame.Has(dt)) return FrameKind::SFrame;
    if (types::kCrc32.Has(dt)) return FrameKind::Crc32;
    if (types::kUnaddressed.Has(dt)) return FrameKind::Unaddressed;
    if (types::kHexText.Has(dt)) return FrameKind::HexText;
    if (types::kVgEnvelope.Has(dt) && !port_.CBdirectRS.checked) return FrameKind::VgEnvelope;
    return FrameKind::Raw;
}

FrameKind Link::ReplyKind() const {
    uint16_t dt = run_.DeviceType;
    if (types::kHexText.Has(dt)) return FrameKind::HexText;
    if (types::kAddressedReply.Has(FramingType())) return FrameKind::Addressed;
    if (types::kSummed.Has(dt)) return FrameKind::Summed;
    if (types::kSFrame.Has(dt)) return FrameKind::SFrame;
    if (types::kCrc32.Has(dt)) return FrameKind::Crc32;
    if (types::kUnaddressed.Has(dt)) return FrameKind::Unaddressed;
    return FrameKind::Raw;
}

bool Link::UsbLink() const { return types::kUsb.Has(run_.DeviceType) && run_.LinkSource == 0; }

bool Link::UsbMultiReport() const { return UsbLink() && !types::kUsbSingleReport.Has(run_.DeviceType); }

// ---------------------------------------------------------------- frames

RequestFields Link::RequestFieldsOf() const {
    RequestFields f;
    f.address = link_.BusAddress;
    f.sFrameLowMarker = link_.BusAddress < 127 || run_.DeviceType == 225;
    f.vgProtocol = run_.DeviceType == 94 ? 0x01 : 0x03;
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

uint32_t Link::LongTimeoutMs(uint32_t sizeClass) {
    const TimeoutGroup* g = GroupOf(sizeClass);
    return g ? g->longMs : kDefaultTimeoutMs;
}
uint32_t Link::ShortTimeoutMs(uint32_t sizeClass) {
    const TimeoutGroup* g = GroupOf(sizeClass);
    return g ? g->shortMs : kDefaultTimeoutMs;
}
bool Link::ShowsErrorBytes(uint32_t sizeClass) {
    const TimeoutGroup* g = GroupOf(sizeClass);
    return g && g->showsErrorBytes;
}

}  // namespace isp
