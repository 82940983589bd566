#include "link/link.h"

#include <algorithm>
#include <cstdio>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/settings.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "platform/hid_backend.h"

namespace isp {

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr size_t kMaxBody = 255;
// Largest frame built here: a hex-text request of a 255-byte body (519 bytes).
constexpr size_t kFrameBufferSize = 1024;

// The classic loader's stuffing: a 0x00 inside a frame would look like the start
// of the next one, so every 0x00 after the three leading zeros is followed by "U".
constexpr uint8_t kStuffByte = 'U';
// Classic frames are cut into pieces the serial component and the VG converter
// take in one go.
constexpr size_t kClassicPieceLimit = 248;

// The scrambler-start frame every classic loader listens for.
constexpr uint8_t kScramblerStartFrame[] = {0x00, 0x00, 0x01, 0x00, 0xBA};
constexpr uint8_t kScramblerSeedCommand = 0xC4;
constexpr int kScramblerStartAttempts = 3;
constexpr uint32_t kScramblerStartPauseMs = 125;
constexpr uint32_t kReplyWaitMs = 1200;

constexpr uint32_t kQuietLineMs = 1000;  // with the 200 ms end: 800 ms of silence
constexpr uint32_t kWaitEndMs = 200;     // standard waits end below this
constexpr uint32_t kMaxStepMs = 100;     // a time step counts at most this much

constexpr int kExchangeAttempts = 4;
constexpr int kIdentifyRuns = 6;

constexpr uint16_t kKeepAliveThreshold = 46, kKeepAliveRestart = 1;
constexpr uint16_t kLongKeepAliveThreshold = 601, kLongKeepAliveRestart = 551;
constexpr uint32_t kKeepAliveDrainMs = 80;

constexpr uint32_t kRecordImageLongMs = 18000;
constexpr uint32_t kFourSecondLongMs = 4000;
constexpr uint32_t kEraseBlockMs = 2000;
constexpr uint32_t kUnit1LongMs = 6000, kUnit2LongMs = 15000;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Upper-case hex digit pairs only: the devices never send lower case, and a
// frame that has them is not one of theirs.
int UpperHexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Link::Link(LinkState& link, RunControl& run, const PortOptions& port, Host& host, Clock& clock, TAMRS& rs,
           const Settings& settings, HidBackend* hid)
    : link_(link), run_(run), port_(port), host_(host), clock_(clock), rs_(rs), settings_(settings), hid_(hid) {}

// ---------------------------------------------------------------- link choice

uint16_t Link::FramingType() const { return link_.Framing.FramingType; }
FrameKind Link::RequestKind() const { return link_.Framing.Requests; }
FrameKind Link::ReplyKind() const { return link_.Framing.Replies; }

bool Link::UsbLink() const { return IsUsbType(run_.DeviceType) && run_.LinkSource == 0; }

bool Link::UsbMultiReport() const { return UsbLink() && !IsUsbSingleReportType(run_.DeviceType); }

// ---------------------------------------------------------------- frames out

void Link::SendFrame(std::string_view body, uint16_t gapMs) {
    if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
    const uint8_t* in = U8(body);
    const size_t n = body.size();
    const uint16_t addr = link_.BusAddress;
    uint8_t f[kFrameBufferSize];
    size_t len = 0;
    auto put = [&](uint8_t b) { f[len++] = b; };
    auto putBody = [&](const uint8_t* p, size_t k) {
        std::copy(p, p + k, f + len);
        len += k;
    };

    const FrameKind kind = RequestKind();
    switch (kind) {
    case FrameKind::Addressed:
    case FrameKind::Unaddressed: {
        put(kMarker);
        put(kMarker);
        put(kind == FrameKind::Addressed ? static_cast<uint8_t>(addr >> 8) : 0);
        put(kind == FrameKind::Addressed ? static_cast<uint8_t>(addr) : 0);
        put(static_cast<uint8_t>(n + 1));
        put(kMarker);
        putBody(in, n);
        uint16_t s = Sum16(kSum16Start, f + 2, len - 2);
        put(static_cast<uint8_t>(s >> 8));
        put(static_cast<uint8_t>(s));
        break;
    }
    case FrameKind::Summed:
        put(kMarker);
        put(kMarker);
        put(addr < 256 ? static_cast<uint8_t>(addr) : 0);
        put(static_cast<uint8_t>(n + 2));
        put(0x81);
        putBody(in, n);
        put(Sum8(f, len));
        break;
    case FrameKind::SFrame: {
        put(kMarker);
        put('S');
        put(static_cast<uint8_t>(addr & 0x7F));
        const size_t lengthAt = len;
        put(0);
        put(0x00);
        put(0x04);
        if (!link_.PendingSBody.empty()) {
            // A prepared header and body (bus expander group programming) go out
            // in place of the fixed header, once.
            size_t k = std::min(link_.PendingSBody.size(), kMaxBody);
            putBody(U8(link_.PendingSBody), k);
            link_.PendingSBody.clear();
        } else {
            const bool lowAddress = addr < 127 || run_.DeviceType == 225;
            for (uint8_t b : {uint8_t{0x80}, uint8_t{0x00}, uint8_t{0x1B}, uint8_t{0x9C}}) put(b);
            put(lowAddress ? 0x7F : 0xFF);
            putBody(in, n);
        }
        // From "S" through the CRC; the high byte stays 0 in requests.
        f[lengthAt] = static_cast<uint8_t>(len - 1 + 2);
        uint16_t crc = Crc16Aug(f + 1, len - 1);
        put(static_cast<uint8_t>(crc));
        put(static_cast<uint8_t>(crc >> 8));
        break;
    }
    case FrameKind::Crc32: {
        put(0x00);
        put(static_cast<uint8_t>(n));
        putBody(in, n);
        for (int i = 0; i < 4; ++i) put(0x00);
        uint32_t crc = Crc32Mpeg2(f, len);
        for (int sh = 24; sh >= 0; sh -= 8) put(static_cast<uint8_t>(crc >> sh));
        break;
    }
    case FrameKind::HexText:
    case FrameKind::VgEnvelope:
    case FrameKind::Raw:
        putBody(in, n);
        break;
    }

    if (kind == FrameKind::Addressed || kind == FrameKind::Summed || kind == FrameKind::SFrame ||
        kind == FrameKind::Crc32 || kind == FrameKind::Unaddressed) {
        // Nothing received before this request may pass for its answer.
        link_.Receive.Clear();
        link_.RawByteCount = 0;
        uint8_t stale;
        while (ReceiveByte(stale)) {
        }
    }

    if (kind == FrameKind::HexText) {
        uint8_t t[kFrameBufferSize];
        size_t k = 0;
        t[k++] = 0x00;
        t[k++] = 'F';
        t[k++] = 'L';
        t[k++] = 'W';
        const size_t checkedFrom = k;
        std::string lengthDigits = "0" + HexDigits(static_cast<uint32_t>(n), 2);
        for (char c : lengthDigits) t[k++] = static_cast<uint8_t>(c);
        for (size_t i = 0; i < n; ++i)
            for (char c : HexDigits(in[i], 2)) t[k++] = static_cast<uint8_t>(c);
        uint8_t check = AddRotate8(7, t + checkedFrom, k - checkedFrom);
        for (char c : HexDigits(check, 2)) t[k++] = static_cast<uint8_t>(c);
        t[k++] = 'X';
        for (size_t i = 0; i < k; ++i) rs_.RSadd(View(t + i, 1));
        rs_.RSflush();
        return;
    }
    if (kind == FrameKind::VgEnvelope) {
        // The VG converter in front of these panels takes one envelope per frame.
        const uint8_t p = run_.DeviceType == 94 ? 0x01 : 0x03;
        const uint16_t l = static_cast<uint16_t>(n + 3);
        uint16_t k = static_cast<uint16_t>(~Sum16(Sum16(0, &p, 1), in, n));
        const uint8_t head[] = {'V', 'G', static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), p};
        const uint8_t tail[] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
        rs_.RSadd(View(head, 2));
        rs_.RSadd(View(head + 2, 2));
        rs_.RSadd(View(head + 4, 1));
        rs_.RSadd(body);
        rs_.RSadd(View(tail, 2));
        rs_.RSflush();
        return;
    }
    WriteFrame(f, len, gapMs);
}

void Link::WriteFrame(const uint8_t* p, size_t n, uint16_t gapMs) {
    if (gapMs != 0 && n != 0) {
        // Loaders that listen for their entry phrase want the last byte on its own,
        // after a pause; what the line carries meanwhile is not an answer.
        rs_.RSwrite(View(p, n - 1));
        rs_.RSclear(gapMs);
        rs_.RSwrite(View(p + n - 1, 1));
        return;
    }
    rs_.RSwrite(View(p, n));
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

// ---------------------------------------------------------------- frames in

bool Link::ReceiveByte(uint8_t& b) {
    if (UsbLink()) {
        UsbLinkState& u = link_.Usb;
        if (u.ByteCount <= 0) return false;
        bool delivered = false;
        if (u.ReadPosition >= 0 && u.ReadPosition < UsbLinkState::kReplySize) {
            b = u.ReplyBuffer[static_cast<size_t>(u.ReadPosition++)];
            delivered = true;
            link_.InputTaken = true;
        }
        --u.ByteCount;
        return delivered;
    }
    uint8_t raw;
    if (rs_.RSread(raw)) {
        link_.InputTaken = true;
        DecodeByte(raw);
    }
    return link_.Ring.Pop(b);
}

void Link::DecodeByte(uint8_t b) {
    const FrameKind kind = ReplyKind();
    if (kind == FrameKind::HexText) {
        DecodeHexText(b);
        return;
    }
    if (kind == FrameKind::Raw || kind == FrameKind::VgEnvelope) {
        link_.Ring.Push(b);
        return;
    }
    if (link_.RawByteCount < 255) ++link_.RawByteCount;
    ReceiveBuffer& rb = link_.Receive;
    // Every frame kind decides completeness well within 255 bytes, except one
    // whose length field asks for more: such a frame can never be checked, so it
    // is dropped instead of blocking the receiver until the next request.
    if (rb.length >= ReceiveBuffer::kCapacity) rb.Clear();
    rb.bytes[rb.length++] = b;
    DecodeFramed(kind);
}

void Link::DecodeHexText(uint8_t b) {
    uint16_t& count = link_.HexTextCount;
    uint8_t* h = link_.HexText.data();  // position p at h[p - 1]
    if (b == 0x00) count = 0;
    if (count >= link_.HexText.size()) return;
    h[count++] = b;
    if (count < 9 || h[0] != 0x00 || h[1] != 'f' || h[2] != 'l' || b != 'X') return;
    int n = 0;
    for (int i = 3; i < 6; ++i) {
        int d = UpperHexDigit(h[i]);
        if (d < 0) return;
        n = n * 16 + d;
    }
    if (2 * n + 9 != count) return;
    uint8_t payload[512];
    for (int i = 0; i < n; ++i) {
        int hi = UpperHexDigit(h[6 + 2 * i]), lo = UpperHexDigit(h[7 + 2 * i]);
        if (hi < 0 || lo < 0) return;
        payload[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::string check = HexDigits(AddRotate8(7, h + 3, static_cast<size_t>(2 * n + 3)), 2);
    if (h[2 * n + 6] != static_cast<uint8_t>(check[0]) || h[2 * n + 7] != static_cast<uint8_t>(check[1])) return;
    for (int i = 0; i < n; ++i) link_.Ring.Push(payload[i]);
}

void Link::DecodeFramed(FrameKind kind) {
    ReceiveBuffer& rb = link_.Receive;
    uint8_t* p = rb.bytes.data();
    auto len = [&] { return static_cast<size_t>(rb.length); };
    auto be16 = [&](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };

    switch (kind) {
    case FrameKind::Addressed:
    case FrameKind::Summed: {
        // A frame starts with exactly two 0xFF; a third is line noise before it.
        while (len() >= 2 && (p[0] != kMarker || p[1] != kMarker || (len() >= 3 && p[2] == kMarker)))
            rb.DropFront();
        if (kind == FrameKind::Addressed) {
            if (len() < 7) return;
            const size_t n = p[4];
            if (len() < n + 7) return;
            const bool valid = n >= 3 && p[5] == kMarker && Sum16(kSum16Start, p + 2, len() - 4) == be16(len() - 2);
            // Data only: the command byte before it is not passed on.
            if (valid)
                for (size_t i = 7; i <= n + 4; ++i) link_.Ring.Push(p[i]);
        } else {
            if (len() < 6) return;
            if (len() < static_cast<size_t>(p[3]) + 4) return;
            const bool valid = len() >= 8 && Sum8(p, len() - 1) == p[len() - 1];
            if (valid)
                for (size_t i = 6; i + 1 < len(); ++i) link_.Ring.Push(p[i]);
        }
        rb.Clear();
        return;
    }
    case FrameKind::SFrame: {
        while (len() >= 7 && !(p[0] == 'S' && (p[1] & 0x80))) rb.DropFront();
        if (len() < 7) return;
        const size_t length = std::min<size_t>(p[2] + 256u * p[3], 255);
        if (len() < length) return;
        const bool valid =
            len() >= 8 && Crc16Aug(p, len() - 2) == static_cast<uint16_t>(p[len() - 2] | p[len() - 1] << 8);
        if (valid) DeliverS(p + 5, len() - 7);
        rb.Clear();
        return;
    }
    case FrameKind::Crc32: {
        while (len() != 0 && p[0] != 0x00) rb.DropFront();
        if (len() < 11) return;
        if (len() < static_cast<size_t>(p[1]) + 10) return;
        const size_t at = len() - 4;
        const uint32_t sent = static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
                              static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
        if (Crc32Mpeg2(p, at) == sent) {
            const uint8_t* r = p + 2;
            size_t n = len() - 10;
            bool ok = true;
            auto expectFF = [&] {
                if (!link_.ExpectFFPrefix) return;
                if (n >= 1 && r[0] == kMarker) {
                    ++r;
                    --n;
                } else {
                    ok = false;
                }
            };
            expectFF();
            if (ok && (link_.LastRoute == 1 || link_.LastRoute == 2)) {
                const uint8_t unit = link_.LastRoute == 1 ? 0xE1 : 0xE2;
                if (n >= 1 && r[0] == unit) {
                    ++r;
                    --n;
                    expectFF();
                } else {
                    ok = false;
                }
            }
            link_.LastRoute = 0;
            if (ok) DeliverTagged(r, n, port_.CBvaltrix2expanders.On());
        }
        rb.Clear();
        return;
    }
    case FrameKind::Unaddressed: {
        while (len() != 0 && p[0] == kMarker) rb.DropFront();
        if (len() < 7) return;
        if (len() < static_cast<size_t>(p[2]) + 5) return;
        if (p[3] == kMarker && Sum16(kSum16Start, p, len() - 2) == be16(len() - 2))
            DeliverTagged(p + 4, len() - 6, false);
        rb.Clear();
        return;
    }
    default:
        return;
    }
}

void Link::DeliverTagged(const uint8_t* r, size_t n, bool whole) {
    // A reply of the command byte alone is the device's acknowledgement.
    if (n == 1) {
        link_.Ring.Push('+');
        return;
    }
    if (n == 0) return;
    link_.LastReplyCommand = r[0];
    for (size_t i = whole ? 0 : 1; i < n; ++i) link_.Ring.Push(r[i]);
}

void Link::DeliverS(const uint8_t* r, size_t n) {
    if (n == 1 && r[0] == '@') {
        link_.Ring.Push('+');
        return;
    }
    if (n == 2 && r[0] == 'A') {
        link_.Ring.Push('-');
        return;
    }
    if (n >= 1 && r[0] == 'E') {
        for (size_t i = 0; i < n; ++i) link_.Ring.Push(r[i]);
        return;
    }
    static constexpr uint8_t kReplyHeader[] = {0x90, 0x00, 0x1B, 0x9C, 0x7F};
    if (n >= 6 && std::equal(kReplyHeader, kReplyHeader + 5, r)) {
        if (r[5] == 'Y') link_.Ring.Push('V');
        for (size_t i = 6; i < n; ++i) link_.Ring.Push(r[i]);
        if (r[5] == 'W') link_.Ring.Push(0xFF);
    }
}

// ---------------------------------------------------------------- time

bool Link::InputFlowing() const {
    if (!link_.InputTaken) return false;
    if (!link_.Ring.Empty()) return true;
    if (UsbLink()) return link_.Usb.ByteCount > 0;
    return rs_.IsOpen() && rs_.Backend().BytesWaiting() > 0;
}

void Link::TickTimers() {
    // While bytes are being taken and more are waiting, the next step comes at
    // once; otherwise the pump may block for a millisecond, so that no wait spins.
    if (!link_.LastTickValid) {
        link_.LastTick = clock_.NowMs();
        link_.LastTickValid = true;
    }
    host_.PumpEvents(InputFlowing() ? 0 : 1);
    link_.InputTaken = false;
    const uint32_t now = clock_.NowMs();
    const uint32_t elapsed = std::min(WrapSub(now, link_.LastTick), kMaxStepMs);
    if (elapsed != 0 && run_.TimeoutMs != 0) {
        if (run_.TimeoutMs > elapsed) {
            run_.TimeoutMs -= elapsed;
        } else {
            run_.TimeoutMs = 1;
            run_.AbortFlag = true;
        }
    }
    link_.LastTick = now;
}

void Link::WaitMs(uint32_t ms, bool drain) {
    if (run_.TimeoutMs < ms + 120) run_.TimeoutMs = ms + 120;
    const uint32_t start = run_.TimeoutMs;
    do {
        TickTimers();
        uint8_t b;
        if (drain) ReceiveByte(b);
    } while (WrapSub(start, run_.TimeoutMs) < ms && !run_.AbortFlag);
}

void Link::WaitQuiet() {
    run_.TimeoutMs = kQuietLineMs;
    do {
        TickTimers();
        uint8_t b;
        if (rs_.RSread(b)) {
            link_.InputTaken = true;
            run_.TimeoutMs = kQuietLineMs;
        }
    } while (run_.TimeoutMs >= kWaitEndMs && !run_.AbortFlag);
    link_.HexTextCount = 0;
    link_.Receive.Clear();
    link_.RawByteCount = 0;
    link_.Ring.Clear();
    link_.Usb.ByteCount = 0;
}

void Link::Pause(uint32_t ms) {
    const uint32_t start = clock_.NowMs();
    while (WrapSub(clock_.NowMs(), start) < ms && !run_.AbortFlag) host_.PumpEvents(1);
}

size_t Link::ReadReply(uint8_t* dst, size_t n, uint32_t timeoutMs) {
    size_t got = 0;
    if (n == 0) return 0;
    WaitReply(timeoutMs, [&](uint8_t b) {
        dst[got++] = b;
        return got == n;
    });
    return got;
}

// ---------------------------------------------------------------- commands

void Link::FailSetting(const std::string& text) {
    host_.Panel().AMadd(text);
    host_.Panel().AMstatus("ERROR", 4, kAttrError);
    run_.AbortFlag = true;
}

void Link::SendCommand(std::string_view body, uint8_t route) {
    if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
    if (run_.KeepAliveTicks != 0) run_.KeepAliveTicks = 1;
    if (link_.BlockKind == 2) route = link_.TargetUnit;

    if (UsbLink()) {
        SendUsb(body);
        return;
    }
    const uint16_t ft = FramingType(), dt = run_.DeviceType;
    if (SendsFramedCommandByFramingType(ft) || SendsFramedCommandByDeviceType(dt)) {
        SendFrame(body, 0);
        return;
    }
    if (IsCrc32FrameType(ft)) {
        // The main unit listens to frames beginning 0xFF; the units behind it take
        // theirs after 0xFF 0xE1 or 0xFF 0xE2.
        uint8_t buf[kMaxBody + 3];
        size_t k = 0;
        if (route == 1 || route == 2) {
            buf[k++] = kMarker;
            buf[k++] = route == 1 ? 0xE1 : 0xE2;
        }
        buf[k++] = kMarker;
        std::copy(U8(body), U8(body) + body.size(), buf + k);
        k += body.size();
        SendFrame(View(buf, std::min(k, kMaxBody)), 0);
        link_.LastRoute = route;
        return;
    }
    if (SendsPlainCommandByFramingType(ft) || SendsPlainCommandByDeviceType(dt)) {
        SendFrame(body, 0);
        return;
    }
    uint32_t addend = 0;
    if (link_.ScramblerOn) {
        std::string error;
        auto a = PeerU32(settings_, peer::kScrambleAddend, &error);
        if (!a) {
            FailSetting(error);
            return;
        }
        addend = *a;
    }
    SendClassic(body, route, addend);
}

void Link::SendClassic(std::string_view body, uint8_t route, uint32_t addend) {
    uint8_t piece[kMaxBody + 8];
    size_t len = 0;
    auto put = [&](uint8_t x) {
        piece[len++] = x;
        if (x == 0x00) piece[len++] = kStuffByte;
    };
    auto scramble = [&](uint8_t b) {
        if (!link_.ScramblerOn) return b;
        ScrambleStep s = Scramble(link_.ScramblerState, addend, b);
        link_.ScramblerState = s.state;
        return s.byte;
    };
    for (int i = 0; i < 3; ++i) piece[len++] = 0x00;
    RollingCheck rc;
    const uint8_t length = static_cast<uint8_t>(body.size());
    put(length);
    rc.Add(length);
    for (uint8_t b : std::string_view(body)) {
        put(scramble(b));
        rc.Add(b);
        if (len > kClassicPieceLimit) {
            SendFrame(View(piece, len), 0);
            len = 0;
        }
    }
    put(scramble(rc.c1));
    put(scramble(rc.c2));
    piece[len++] = 0x00;
    piece[len++] = 'i';
    if (route == 1 && (body.empty() || static_cast<uint8_t>(body[0]) != 0xE1)) {
        // The unit behind the main one gets the whole frame as the body of a
        // command routed to it.
        uint8_t routed[kMaxBody + 1];
        routed[0] = 0xE1;
        const size_t k = std::min(len, kMaxBody - 1);
        std::copy(piece, piece + k, routed + 1);
        SendCommand(View(routed, k + 1), 0);
        return;
    }
    SendFrame(View(piece, len), 0);
}

void Link::UsbAppend(uint8_t b) {
    UsbLinkState& u = link_.Usb;
    if (u.OutputCount >= UsbLinkState::kOutputSize - 2) return;
    u.OutputBuffer[2 + u.OutputCount++] = b;
    u.OutputBuffer[0] = static_cast<uint8_t>(u.OutputCount >> 8);
    u.OutputBuffer[1] = static_cast<uint8_t>(u.OutputCount);
}

void Link::WriteUsbReport(const uint8_t* report, size_t n) {
    if (hid_->WriteReport(report, n)) return;
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(hid_->LastError()));
    std::string text = hid_->LastErrorText();
    if (text.empty()) text = "device write failed";
    host_.Panel().AMadd("WRITE ERROR: " + text + " (" + code + ")");
}

void Link::SendUsb(std::string_view body) {
    UsbLinkState& u = link_.Usb;
    // A new request: whatever reply was left unread is not its answer.
    u.ByteCount = 0;
    if (!hid_ || !hid_->IsOpen()) return;

    if (!UsbMultiReport()) {
        uint8_t report[UsbLinkState::kOutputSize] = {};
        report[0] = body.size() <= 32 ? 1 : 2;
        std::copy(U8(body), U8(body) + body.size(), report + 1);
        size_t n = u.OutputReportLength != 0 ? u.OutputReportLength : (report[0] == 1 ? 33u : 133u);
        n = std::max(n, body.size() + 1);
        WriteUsbReport(report, std::min<size_t>(n, sizeof report));
        return;
    }

    u.OutputBuffer.fill(0);
    u.OutputCount = 0;
    if (u.Stuffing) {
        // The same stuffed layout as the classic serial frame, never scrambled.
        if (IsUsbStuffedRoutedType(run_.DeviceType)) UsbAppend(0xE1);
        for (int i = 0; i < 3; ++i) UsbAppend(0x00);
        RollingCheck rc;
        auto put = [&](uint8_t b) {
            UsbAppend(b);
            if (b == 0x00) UsbAppend(kStuffByte);
        };
        const uint8_t length = static_cast<uint8_t>(body.size());
        put(length);
        rc.Add(length);
        for (uint8_t b : std::string_view(body)) {
            put(b);
            rc.Add(b);
        }
        put(rc.c1);
        put(rc.c2);
        UsbAppend(0x00);
        UsbAppend('i');
    } else {
        for (uint8_t b : std::string_view(body)) UsbAppend(b);
    }

    const uint16_t count = u.OutputCount;
    if (u.FirstReportMarker) {
        u.FirstReportMarker = false;
        u.OutputBuffer[0] = 0xFF;
        u.OutputBuffer[1] = 0xFF;
    }
    constexpr size_t kReport = 64, kPerReport = 62;
    for (size_t seq = 0;; ++seq) {
        uint8_t report[kReport] = {};
        report[0] = 1;
        report[1] = static_cast<uint8_t>(seq);
        // The last report may reach past the buffer; what lies beyond is sent as zeros.
        for (size_t i = 0; i < kPerReport; ++i) {
            size_t at = kPerReport * seq + i;
            if (at < u.OutputBuffer.size()) report[2 + i] = u.OutputBuffer[at];
        }
        const bool last = kPerReport * seq + 60 >= count;
        if (last) report[1] |= 0x80;
        WriteUsbReport(report, kReport);
        if (last) break;
    }
}

// The time-outs of a size class's group; an image of no class (or of a class
// without a group) has the short time-out for every operation.
uint32_t Link::LongTimeoutMs(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).longMs; }
uint32_t Link::ShortTimeoutMs(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).shortMs; }
bool Link::ShowsErrorBytes(uint32_t sizeClass) { return TimeoutsOf(SizeClassRow(sizeClass).timeouts).showsErrorBytes; }

void Link::ExchangeCommand(std::string_view body, bool longOperation, uint8_t route) {
    const uint16_t dt = run_.DeviceType;
    for (;;) {
        std::string errors = "Errors:";
        bool success = false;
        int attempts = 0;
        do {
            // A loader that missed a frame may have lost the scrambler state too.
            if (attempts != 0) StartScrambler();
            ++attempts;
            SendCommand(body, route);

            uint32_t t = longOperation ? LongTimeoutMs(link_.ImageSizeClass) : ShortTimeoutMs(link_.ImageSizeClass);
            if (longOperation) {
                if (link_.BlockKind == 1 || link_.BlockKind == 2) t = kRecordImageLongMs;
                if (IsCrc32FrameType(dt)) {
                    const uint32_t blocks = link_.EraseBlocks == 0 ? 256u : link_.EraseBlocks;
                    t = link_.TargetUnit == 0 ? blocks * kEraseBlockMs
                                              : (link_.TargetUnit == 1 ? kUnit1LongMs : kUnit2LongMs);
                }
                if (HasFourSecondLongOperations(dt)) t = kFourSecondLongMs;
            }

            if (longOperation && IsCrc32FrameType(dt) && link_.TargetUnit == 1) {
                // This unit answers a long operation only once it is done, with its
                // loader identification.
                for (int runNo = 1; runNo <= kIdentifyRuns && !success && !run_.AbortFlag; ++runNo) {
                    host_.Panel().AMprogress(runNo, kIdentifyRuns, 1);
                    success = IdentifyLoader && IdentifyLoader();
                }
            } else {
                run_.TimeoutMs = t;
                do {
                    TickTimers();
                    if (longOperation)
                        host_.Panel().AMprogress(static_cast<int32_t>(t - std::min(t, run_.TimeoutMs)),
                                                 static_cast<int32_t>(t), 1);
                    uint8_t b;
                    if (ReceiveByte(b)) {
                        if (errors.size() + 5 <= kMaxText) errors += " 0x" + HexDigits(b, 2);
                        if (b == '+') success = true;
                    }
                } while (!success && !run_.AbortFlag && run_.TimeoutMs >= kWaitEndMs);
            }
        } while (!success && !run_.AbortFlag && attempts < kExchangeAttempts);

        if (!success) {
            std::string question = "Error - try again ?";
            if (ShowsErrorBytes(link_.ImageSizeClass)) question += "\n\n" + errors;
            if (!run_.StopPressed &&
                !AskUser(host_, question, BoxKind::Confirm, run_.AnswerCounters[kRetryAnswerCounter])) {
                run_.TimeoutMs = 0;
                run_.AbortFlag = true;
                run_.StopPressed = true;
            }
            uint8_t b;
            for (int i = 0; i < 65536; ++i) ReceiveByte(b);
        }
        if (success || run_.AbortFlag) return;
    }
}

void Link::StartScrambler() {
    link_.ScramblerOn = true;
    if (UsbLink() || UsesNoScrambler(run_.DeviceType)) {
        link_.ScramblerOn = false;
        return;
    }
    std::string error;
    auto advance = PeerU32(settings_, peer::kScramblerAdvance, &error);
    if (!advance) {
        FailSetting(error);
        return;
    }
    const bool slow = NeedsSlowScramblerStart(run_.DeviceType);
    for (int attempt = 0; attempt < 4; ++attempt) {
        link_.ScramblerOn = false;
        for (int i = 0; i < kScramblerStartAttempts; ++i) {
            SendFrame(View(kScramblerStartFrame, sizeof kScramblerStartFrame), 0);
            if (slow) Pause(kScramblerStartPauseMs);
        }
        link_.ScramblerState += *advance;
        const uint32_t s = link_.ScramblerState;
        const uint8_t seed[] = {kScramblerSeedCommand, static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                                static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
        SendCommand(View(seed, sizeof seed), 0);  // goes out in the clear
        uint8_t answer = 0;
        bool got = WaitReply(kReplyWaitMs, [&](uint8_t b) {
            answer = b;
            return true;
        });
        if ((got && answer == '+') || run_.AbortFlag) break;
    }
    link_.ScramblerOn = true;
}

void Link::KeepAliveStep() {
    if (run_.KeepAliveTicks == 0) return;
    const bool longPeriod = HasLongKeepAlive(run_.DeviceType);
    const uint16_t threshold = longPeriod ? kLongKeepAliveThreshold : kKeepAliveThreshold;
    const uint16_t after = longPeriod ? kLongKeepAliveRestart : kKeepAliveRestart;
    ++run_.KeepAliveTicks;
    if (run_.KeepAliveTicks < threshold) return;
    // A loader left alone falls back to the application; "Y" keeps it waiting.
    run_.TimeoutMs = 0;
    SendCommand("Y", 0);
    run_.KeepAliveTicks = after;
    const uint32_t start = clock_.NowMs();
    do {
        TickTimers();
        uint8_t b;
        ReceiveByte(b);
    } while (WrapSub(clock_.NowMs(), start) < kKeepAliveDrainMs);
}

bool Link::SetSpeed(uint32_t baud, char parity) {
    const char p = parity == 'E' ? 'E' : (parity == 'O' ? 'O' : 'N');
    return rs_.RSinitbps(baud, p);
}

}  // namespace isp
