#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/checks.h"
#include "link/frame_bytes.h"
#include "link/frame_kinds.h"

namespace isp {

class TAMRS;

// A request frame under construction. The largest is a hex-text request of a
// 255-byte body (519 bytes); bytes beyond the capacity are dropped.
class FrameBuffer {
public:
    static constexpr size_t kCapacity = 1024;

    void Put(uint8_t b) {
        if (length_ < kCapacity) bytes_[length_++] = b;
    }
    void Put(std::string_view s) {
        for (char c : s) Put(static_cast<uint8_t>(c));
    }
    void Set(size_t at, uint8_t b) {
        if (at < length_) bytes_[at] = b;
    }
    void Clear() { length_ = 0; }

    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return length_; }
    std::string_view View() const { return ViewOf(bytes_.data(), length_); }

private:
    std::array<uint8_t, kCapacity> bytes_{};
    size_t length_ = 0;
};

// What a request frame carries besides its body.
struct RequestFields {
    uint16_t address = 0;          // BusAddress
    bool sFrameLowMarker = false;  // the S frame's T byte is 0x7F, else 0xFF
    uint8_t vgProtocol = 0x03;     // P of the VG envelope
};

// ---- one builder per request frame kind; `body` is at most 255 bytes ----

// FF FF addr_hi addr_lo N FF body sum16: the bus expanders and their kin.
void BuildAddressedRequest(std::string_view body, uint16_t address, FrameBuffer& out);
// FF FF 00 00 N FF body sum16: modules that answer whoever asks.
void BuildUnaddressedRequest(std::string_view body, FrameBuffer& out);
// FF FF A L 81 body S: an 8-bit address (0 above 255) and a plain sum.
void BuildSummedRequest(std::string_view body, uint16_t address, FrameBuffer& out);
// FF "S" addr len 00 04, header 80 00 1B 9C T and body, CRC-16 low byte first.
// A prepared header and body in `pendingSBody` go out in place of the fixed
// header and the body, once: `pendingSBody` is emptied.
void BuildSFrameRequest(std::string_view body, uint16_t address, bool lowMarker, std::string& pendingSBody,
                        FrameBuffer& out);
// 00 N body 00 00 00 00 CRC-32 (most significant first).
void BuildCrc32Request(std::string_view body, FrameBuffer& out);
// 00 "FLW", three length digits, two digits a body byte, the check, "X".
void BuildHexTextRequest(std::string_view body, FrameBuffer& out);
// "VG" L P body K: the converter in front of some classic panels takes one
// envelope per frame.
void BuildVgEnvelope(std::string_view body, uint8_t protocol, FrameBuffer& out);

// The frame of `kind` for `body`; the stuffed classic frame is built by the
// command sender, so Raw passes the body as it is.
void BuildRequestFrame(FrameKind kind, std::string_view body, const RequestFields& fields,
                       std::string& pendingSBody, FrameBuffer& out);

// The frame kind as the traffic log names it ("raw", "stuffed" is the classic
// frame the command sender builds, "addressed", "CRC-32" ...).
std::string_view FrameKindName(FrameKind kind);

// Where a request frame of `kind` carries its body: from byte `offset`, `scale`
// frame bytes a body byte (hex text: two digits), and whether a check over the
// body follows it.
struct BodyPlace {
    size_t offset = 0;
    size_t scale = 1;
    bool checked = false;
};
BodyPlace BodyPlaceIn(FrameKind kind);

// The request kinds that carry a check and are answered in a frame of their own:
// nothing received before such a request may pass for its answer.
bool AnsweredInFrames(FrameKind kind);

// Writes a frame to the serial component in one go. With a gap, all bytes but
// the last go out, input is discarded for `gapMs`, then the last byte: loaders
// that listen for their entry phrase want the last byte on its own.
void WriteFrame(TAMRS& rs, std::string_view frame, uint16_t gapMs);

// The classic loader's stuffed frame of `body`, byte by byte: three 0x00, the
// length byte, the body bytes through `scramble`, the two rolling-check bytes
// through `scramble`, then 0x00 "i". Every 0x00 between the leading zeros and the
// closing 0x00 is followed by "U". The rolling check covers the plain length and
// body bytes. `put` takes each byte as it goes out; `afterBodyByte` is called
// after each body byte, so a sender can cut the frame into pieces there.
template <typename Put, typename Scramble, typename AfterBodyByte>
void BuildStuffedFrame(std::string_view body, Put&& put, Scramble&& scramble, AfterBodyByte&& afterBodyByte) {
    auto stuffed = [&](uint8_t b) {
        put(b);
        if (b == 0x00) put(kStuffByte);
    };
    for (int i = 0; i < 3; ++i) put(0x00);
    RollingCheck rc;
    const uint8_t length = static_cast<uint8_t>(body.size());
    stuffed(length);
    rc.Add(length);
    for (char c : body) {
        const uint8_t b = static_cast<uint8_t>(c);
        stuffed(scramble(b));
        rc.Add(b);
        afterBodyByte();
    }
    stuffed(scramble(rc.c1));
    stuffed(scramble(rc.c2));
    put(0x00);
    put('i');
}

}  // namespace isp
