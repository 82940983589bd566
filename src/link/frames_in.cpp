#include "link/frames_in.h"

#include <algorithm>
#include <string>

#include "core/text.h"
#include "link/checks.h"
#include "link/frame_bytes.h"

namespace isp {

namespace {

constexpr uint8_t kHexTextCheckStart = 7;
// The S reply's header where a request carries 80 00 1B 9C T.
constexpr uint8_t kSReplyHeader[] = {0x90, 0x00, 0x1B, 0x9C, 0x7F};
// The units behind a multi-unit device's main unit answer after their routing byte.
constexpr uint8_t kUnit1Route = 0xE1, kUnit2Route = 0xE2;

// Upper-case hex digit pairs only: the devices never send lower case, and a
// frame that has them is not one of theirs.
int UpperHexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Every framed kind: counts the raw byte and appends it to the frame being
// received. Every frame kind decides completeness well within 255 bytes, except
// one whose length field asks for more: such a frame can never be checked, so it
// is dropped instead of blocking the receiver until the next request.
ReceiveBuffer& Take(LinkState& link, uint8_t b) {
    if (link.RawByteCount < 255) ++link.RawByteCount;
    ReceiveBuffer& rb = link.Receive;
    if (rb.length >= ReceiveBuffer::kCapacity) rb.Clear();
    rb.bytes[rb.length++] = b;
    return rb;
}

// Addressed and summed frames start with exactly two 0xFF; a third is line
// noise before it.
void SyncOnTwoMarkers(ReceiveBuffer& rb) {
    const uint8_t* p = rb.bytes.data();
    while (rb.length >= 2 &&
           (p[0] != kFrameMarker || p[1] != kFrameMarker || (rb.length >= 3 && p[2] == kFrameMarker)))
        rb.DropFront();
}

// A reply of the command byte alone is the device's acknowledgement.
void DeliverTagged(LinkState& link, const uint8_t* r, size_t n, bool whole) {
    if (n == 1) {
        link.Ring.Push('+');
        return;
    }
    if (n == 0) return;
    link.LastReplyCommand = r[0];
    for (size_t i = whole ? 0 : 1; i < n; ++i) link.Ring.Push(r[i]);
}

void DeliverS(LinkState& link, const uint8_t* r, size_t n) {
    if (n == 1 && r[0] == '@') {
        link.Ring.Push('+');
        return;
    }
    if (n == 2 && r[0] == 'A') {
        link.Ring.Push('-');
        return;
    }
    if (n >= 1 && r[0] == 'E') {
        for (size_t i = 0; i < n; ++i) link.Ring.Push(r[i]);
        return;
    }
    if (n >= 6 && std::equal(std::begin(kSReplyHeader), std::end(kSReplyHeader), r)) {
        if (r[5] == 'Y') link.Ring.Push('V');
        for (size_t i = 6; i < n; ++i) link.Ring.Push(r[i]);
        if (r[5] == 'W') link.Ring.Push(0xFF);
    }
}

// The CRC-32 reply's body after its checks: with ExpectFFPrefix it must begin
// with 0xFF; a routed request's reply then carries the unit's routing byte and
// another 0xFF. False when a prefix is missing.
bool StripCrc32Prefixes(LinkState& link, const uint8_t*& r, size_t& n) {
    auto expectMarker = [&] {
        if (!link.ExpectFFPrefix) return true;
        if (n == 0 || r[0] != kFrameMarker) return false;
        ++r;
        --n;
        return true;
    };
    bool ok = expectMarker();
    if (ok && (link.LastRoute == 1 || link.LastRoute == 2)) {
        const uint8_t unit = link.LastRoute == 1 ? kUnit1Route : kUnit2Route;
        if (n >= 1 && r[0] == unit) {
            ++r;
            --n;
            ok = expectMarker();
        } else {
            ok = false;
        }
    }
    link.LastRoute = 0;
    return ok;
}

}  // namespace

void DecodeRawReply(LinkState& link, uint8_t b, const ReplyOptions&) { link.Ring.Push(b); }

void DecodeHexTextReply(LinkState& link, uint8_t b, const ReplyOptions&) {
    uint16_t& count = link.HexTextCount;
    uint8_t* h = link.HexText.data();  // position p at h[p - 1]
    if (b == 0x00) count = 0;
    if (count >= link.HexText.size()) return;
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
    // The check covers the three length digits and the payload digits.
    std::string check = HexDigits(AddRotate8(kHexTextCheckStart, h + 3, static_cast<size_t>(2 * n + 3)), 2);
    if (h[2 * n + 6] != static_cast<uint8_t>(check[0]) || h[2 * n + 7] != static_cast<uint8_t>(check[1])) return;
    for (int i = 0; i < n; ++i) link.Ring.Push(payload[i]);
}

void DecodeAddressedReply(LinkState& link, uint8_t b, const ReplyOptions&) {
    ReceiveBuffer& rb = Take(link, b);
    SyncOnTwoMarkers(rb);
    const uint8_t* p = rb.bytes.data();
    const size_t len = rb.length;
    if (len < 7) return;
    const size_t n = p[4];
    if (len < n + 7) return;
    const bool valid = n >= 3 && p[5] == kFrameMarker && Sum16(kSum16Start, p + 2, len - 4) == BigEndian16(p + len - 2);
    // Data only: the command byte before it is not passed on.
    if (valid)
        for (size_t i = 7; i <= n + 4; ++i) link.Ring.Push(p[i]);
    rb.Clear();
}

void DecodeSummedReply(LinkState& link, uint8_t b, const ReplyOptions&) {
    ReceiveBuffer& rb = Take(link, b);
    SyncOnTwoMarkers(rb);
    const uint8_t* p = rb.bytes.data();
    const size_t len = rb.length;
    if (len < 6) return;
    if (len < static_cast<size_t>(p[3]) + 4) return;
    const bool valid = len >= 8 && Sum8(p, len - 1) == p[len - 1];
    if (valid)
        for (size_t i = 6; i + 1 < len; ++i) link.Ring.Push(p[i]);
    rb.Clear();
}

void DecodeSFrameReply(LinkState& link, uint8_t b, const ReplyOptions&) {
    ReceiveBuffer& rb = Take(link, b);
    const uint8_t* p = rb.bytes.data();
    while (rb.length >= 7 && !(p[0] == 'S' && (p[1] & 0x80))) rb.DropFront();
    const size_t len = rb.length;
    if (len < 7) return;
    const size_t length = std::min<size_t>(p[2] + 256u * p[3], 255);
    if (len < length) return;
    const bool valid = len >= 8 && Crc16Aug(p, len - 2) == static_cast<uint16_t>(p[len - 2] | p[len - 1] << 8);
    if (valid) DeliverS(link, p + 5, len - 7);
    rb.Clear();
}

void DecodeCrc32Reply(LinkState& link, uint8_t b, const ReplyOptions& options) {
    ReceiveBuffer& rb = Take(link, b);
    const uint8_t* p = rb.bytes.data();
    while (rb.length != 0 && p[0] != 0x00) rb.DropFront();
    const size_t len = rb.length;
    if (len < 11) return;
    if (len < static_cast<size_t>(p[1]) + 10) return;
    const size_t at = len - 4;
    const uint32_t sent = static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
                          static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
    if (Crc32Mpeg2(p, at) == sent) {
        const uint8_t* r = p + 2;
        size_t n = len - 10;
        if (StripCrc32Prefixes(link, r, n)) DeliverTagged(link, r, n, options.keepCrc32Command);
    }
    rb.Clear();
}

void DecodeUnaddressedReply(LinkState& link, uint8_t b, const ReplyOptions&) {
    ReceiveBuffer& rb = Take(link, b);
    const uint8_t* p = rb.bytes.data();
    while (rb.length != 0 && p[0] == kFrameMarker) rb.DropFront();
    const size_t len = rb.length;
    if (len < 7) return;
    if (len < static_cast<size_t>(p[2]) + 5) return;
    if (p[3] == kFrameMarker && Sum16(kSum16Start, p, len - 2) == BigEndian16(p + len - 2))
        DeliverTagged(link, p + 4, len - 6, false);
    rb.Clear();
}

bool ReplyFrameEnded(FrameKind kind, uint16_t lengthBefore, const LinkState& link, uint8_t b) {
    switch (kind) {
    case FrameKind::HexText:
        return b == 'X';
    case FrameKind::Addressed:
    case FrameKind::Summed:
    case FrameKind::SFrame:
    case FrameKind::Crc32:
    case FrameKind::Unaddressed:
        // A framed decoder empties the frame being received once it is complete;
        // a byte dropped before any frame began ends nothing.
        return lengthBefore != 0 && link.Receive.length == 0;
    case FrameKind::VgEnvelope:
    case FrameKind::Raw:
        break;
    }
    return false;
}

ReplyDecoder ReplyDecoderOf(FrameKind kind) {
    switch (kind) {
    case FrameKind::HexText:
        return DecodeHexTextReply;
    case FrameKind::Addressed:
        return DecodeAddressedReply;
    case FrameKind::Summed:
        return DecodeSummedReply;
    case FrameKind::SFrame:
        return DecodeSFrameReply;
    case FrameKind::Crc32:
        return DecodeCrc32Reply;
    case FrameKind::Unaddressed:
        return DecodeUnaddressedReply;
    case FrameKind::VgEnvelope:
    case FrameKind::Raw:
        break;
    }
    return DecodeRawReply;
}

}  // namespace isp
