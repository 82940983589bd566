/*
 * Wraps a command body in the frame its device family expects and writes the result to the line.
 * BuildRequestFrame limits the body and passes it to the builder of the given kind, which appends
 * header, body and check to the caller's buffer. Checks and length positions are taken from the
 * buffer's start, so `out` must be empty on entry. BodyPlaceIn mirrors the builders' layouts and
 * has to change with them.
 */
#include "link/frames_out.h"

#include "core/text.h"
#include "link/tamrs.h"

namespace isp {

namespace {

// The summed frame's request code; replies carry two bytes of their own there.
constexpr uint8_t kSummedRequestCode = 0x81;
// The S frame's fixed request header before the T byte; its reply carries 0x90 first.
constexpr uint8_t kSRequestHeader[] = {0x80, 0x00, 0x1B, 0x9C};
constexpr uint8_t kSLowMarker = 0x7F, kSHighMarker = 0xFF;
constexpr uint8_t kHexTextCheckStart = 7;

void PutBigEndian16(FrameBuffer& out, uint16_t v) {
    out.Put(static_cast<uint8_t>(v >> 8));
    out.Put(static_cast<uint8_t>(v));
}

void PutHex(FrameBuffer& out, uint32_t value, int digits) { out.Put(HexDigits(value, digits)); }

// The addressed and unaddressed layouts differ only in the address bytes.
void BuildMarkedRequest(std::string_view body, uint16_t address, FrameBuffer& out) {
    out.Put(kFrameMarker);
    out.Put(kFrameMarker);
    PutBigEndian16(out, address);
    // N counts the marker after it as well as the body: 10 body bytes give 11.
    out.Put(static_cast<uint8_t>(body.size() + 1));
    out.Put(kFrameMarker);
    out.Put(body);
    // The sum starts at the address, leaving out the two leading markers, and is computed before
    // its own bytes are appended.
    PutBigEndian16(out, Sum16(kSum16Start, out.Data() + 2, out.Size() - 2));
}

}  // namespace

void BuildAddressedRequest(std::string_view body, uint16_t address, FrameBuffer& out) {
    BuildMarkedRequest(body, address, out);
}

void BuildUnaddressedRequest(std::string_view body, FrameBuffer& out) { BuildMarkedRequest(body, 0, out); }

void BuildSummedRequest(std::string_view body, uint16_t address, FrameBuffer& out) {
    out.Put(kFrameMarker);
    out.Put(kFrameMarker);
    // An address that does not fit the single byte is sent as 0.
    out.Put(address < 256 ? static_cast<uint8_t>(address) : 0);
    // L covers the request code, the body and the sum byte: 10 body bytes give 12.
    out.Put(static_cast<uint8_t>(body.size() + 2));
    out.Put(kSummedRequestCode);
    out.Put(body);
    out.Put(Sum8(out.Data(), out.Size()));
}

void BuildSFrameRequest(std::string_view body, uint16_t address, bool lowMarker, std::string& pendingSBody,
                        FrameBuffer& out) {
    out.Put(kFrameMarker);
    out.Put('S');
    // Bit 7 stays clear in requests; the reply decoder looks for it set.
    out.Put(static_cast<uint8_t>(address & 0x7F));
    // The length is known only after the body is in. With a 10-byte body and the fixed header the
    // buffer holds 21 bytes at that point; less the leading marker and plus two CRC bytes, 22 is
    // stored.
    const size_t lengthAt = out.Size();
    out.Put(0);     // length low byte, set below
    out.Put(0x00);  // length high byte: always 0 in requests
    out.Put(0x04);
    // A pending body replaces both the fixed header and `body`, which is then ignored.
    if (!pendingSBody.empty()) {
        // A prepared header and body (bus expander group programming).
        out.Put(std::string_view(pendingSBody).substr(0, kMaxBody));
        // Used for one frame only: the next S request returns to the fixed header.
        pendingSBody.clear();
    } else {
        for (uint8_t b : kSRequestHeader) out.Put(b);
        out.Put(lowMarker ? kSLowMarker : kSHighMarker);
        out.Put(body);
    }
    // From "S" through the CRC.
    out.Set(lengthAt, static_cast<uint8_t>(out.Size() - 1 + 2));
    // The CRC covers the length byte, so it can be taken only after that byte is set.
    const uint16_t crc = Crc16Aug(out.Data() + 1, out.Size() - 1);
    // Low byte first, unlike the other kinds' checks.
    out.Put(static_cast<uint8_t>(crc));
    out.Put(static_cast<uint8_t>(crc >> 8));
}

void BuildCrc32Request(std::string_view body, FrameBuffer& out) {
    out.Put(0x00);
    out.Put(static_cast<uint8_t>(body.size()));
    out.Put(body);
    // The CRC covers these four zeros, but the length byte does not count them.
    for (int i = 0; i < 4; ++i) out.Put(0x00);
    const uint32_t crc = Crc32Mpeg2(out.Data(), out.Size());
    for (int shift = 24; shift >= 0; shift -= 8) out.Put(static_cast<uint8_t>(crc >> shift));
}

void BuildHexTextRequest(std::string_view body, FrameBuffer& out) {
    out.Put(0x00);
    out.Put("FLW");
    // The check leaves out the 00 and "FLW" but includes the length digits.
    const size_t checkedFrom = out.Size();
    // A body of at most 255 bytes needs two hex digits, so the first of the three is fixed: 10
    // bytes give "00A".
    out.Put('0');
    PutHex(out, static_cast<uint32_t>(body.size()), 2);
    for (char c : body) PutHex(out, static_cast<uint8_t>(c), 2);
    PutHex(out, AddRotate8(kHexTextCheckStart, out.Data() + checkedFrom, out.Size() - checkedFrom), 2);
    out.Put('X');
}

void BuildVgEnvelope(std::string_view body, uint8_t protocol, FrameBuffer& out) {
    // The second sum continues from the first, so protocol and body are summed as one run; "VG"
    // and the length stay outside the check.
    const uint16_t check = static_cast<uint16_t>(~Sum16(Sum16(0, &protocol, 1), body));
    out.Put("VG");
    PutBigEndian16(out, static_cast<uint16_t>(body.size() + 3));
    out.Put(protocol);
    out.Put(body);
    PutBigEndian16(out, check);
}

void BuildRequestFrame(FrameKind kind, std::string_view body, const RequestFields& fields,
                       std::string& pendingSBody, FrameBuffer& out) {
    // Longer bodies are cut, not refused, which keeps the builders' one-byte body counts in range.
    body = body.substr(0, kMaxBody);
    switch (kind) {
    case FrameKind::Addressed:
        BuildAddressedRequest(body, fields.address, out);
        return;
    case FrameKind::Unaddressed:
        BuildUnaddressedRequest(body, out);
        return;
    case FrameKind::Summed:
        BuildSummedRequest(body, fields.address, out);
        return;
    case FrameKind::SFrame:
        BuildSFrameRequest(body, fields.address, fields.sFrameLowMarker, pendingSBody, out);
        return;
    case FrameKind::Crc32:
        BuildCrc32Request(body, out);
        return;
    case FrameKind::HexText:
        BuildHexTextRequest(body, out);
        return;
    case FrameKind::VgEnvelope:
        BuildVgEnvelope(body, fields.vgProtocol, out);
        return;
    case FrameKind::Raw:
        out.Put(body);
        return;
    }
}

std::string_view FrameKindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::Raw: return "raw";
    case FrameKind::HexText: return "hex-text";
    case FrameKind::Addressed: return "addressed";
    case FrameKind::Summed: return "summed";
    case FrameKind::SFrame: return "S";
    case FrameKind::Crc32: return "CRC-32";
    case FrameKind::Unaddressed: return "unaddressed";
    case FrameKind::VgEnvelope: return "VG";
    }
    return "?";
}

BodyPlace BodyPlaceIn(FrameKind kind) {
    switch (kind) {
    // The first value is the body's index in the frame, the second the frame characters per body
    // byte.
    case FrameKind::Raw: return {0, 1, false};
    case FrameKind::HexText: return {7, 2, true};  // 00 "FLW" and three length digits
    case FrameKind::Addressed:
    case FrameKind::Unaddressed: return {6, 1, true};  // FF FF address N FF
    case FrameKind::Summed: return {5, 1, true};       // FF FF A L 81
    // 6 + 4 + 1 = 11 for the fixed header; a pending body starts at index 6 instead.
    case FrameKind::SFrame: return {6 + sizeof kSRequestHeader + 1, 1, true};
    case FrameKind::Crc32: return {2, 1, true};       // 00 N
    case FrameKind::VgEnvelope: return {5, 1, true};  // "VG" L P
    }
    return {};
}

bool AnsweredInFrames(FrameKind kind) {
    // These are the kinds whose decoders collect in ReceiveBuffer; hex text has its own buffer and
    // is not included.
    return kind == FrameKind::Addressed || kind == FrameKind::Summed || kind == FrameKind::SFrame ||
           kind == FrameKind::Crc32 || kind == FrameKind::Unaddressed;
}

void WriteFrame(TAMRS& rs, std::string_view frame, uint16_t gapMs) {
    // The last byte is held back until after the gap, so the frame is incomplete until then. The
    // empty test keeps size() - 1 from wrapping.
    if (gapMs != 0 && !frame.empty()) {
        // What the line carries meanwhile is not an answer.
        rs.RSwrite(frame.substr(0, frame.size() - 1));
        rs.RSclear(gapMs);
        rs.RSwrite(frame.substr(frame.size() - 1));
        return;
    }
    rs.RSwrite(frame);
}

}  // namespace isp
