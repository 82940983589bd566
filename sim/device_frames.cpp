#include "sim/device_frames.h"

#include <cstring>

#include "core/device_registry.h"
#include "link/checks.h"

namespace isp::sim {

namespace {

// Longest frame a device buffers before it gives up on it. The program's bodies
// are at most 255 bytes, so every legal frame fits with room to spare.
constexpr size_t kMaxFrame = 1024;

constexpr char kHexDigits[] = "0123456789ABCDEF";

int UpperHexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PutHex(std::vector<uint8_t>& v, uint8_t b) {
    v.push_back(static_cast<uint8_t>(kHexDigits[b >> 4]));
    v.push_back(static_cast<uint8_t>(kHexDigits[b & 15]));
}

}  // namespace

Framing FramingOfType(uint16_t t, bool directConnection) {
    Framing f;
    // The hex-text types are classic loaders behind a text envelope: the program
    // stuffs (and scrambles) their commands first, and answers come back as hex text.
    if (IsHexTextType(t)) return {RequestFraming::HexText, false, !UsesNoScrambler(t), true};
    if (IsAddressedRequestType(t)) return {RequestFraming::Addressed, !IsAddressedReplyType(t), false};
    if (IsSummedFrameType(t)) return {RequestFraming::Summed, false, false};
    if (IsSFrameType(t)) return {RequestFraming::SFrame, false, false};
    if (IsCrc32FrameType(t)) return {RequestFraming::Crc32, false, false};
    if (IsUnaddressedFrameType(t)) return {RequestFraming::Unaddressed, false, false};
    // Handed to the frame layer unframed: the body goes out as it is.
    if (SendsPlainCommandByDeviceType(t)) return {RequestFraming::Plain, true, false};
    f.request = IsVgEnvelopeType(t) && !directConnection ? RequestFraming::VgStuffed : RequestFraming::Stuffed;
    f.rawReplies = true;
    f.scrambler = !UsesNoScrambler(t);
    return f;
}

namespace {
struct FramingNameEntry {
    RequestFraming framing;
    std::string_view name;
};
constexpr FramingNameEntry kFramingNames[] = {
    {RequestFraming::HexText, "hex-text"},       {RequestFraming::Addressed, "addressed"},
    {RequestFraming::Summed, "summed"},          {RequestFraming::SFrame, "s"},
    {RequestFraming::Crc32, "crc32"},            {RequestFraming::Unaddressed, "unaddressed"},
    {RequestFraming::VgStuffed, "vg"},           {RequestFraming::Stuffed, "stuffed"},
    {RequestFraming::Plain, "plain"},
};
}  // namespace

std::string_view FramingName(RequestFraming f) {
    for (const auto& e : kFramingNames)
        if (e.framing == f) return e.name;
    return "?";
}

bool FramingFromName(std::string_view name, RequestFraming& out) {
    for (const auto& e : kFramingNames)
        if (e.name == name) {
            out = e.framing;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- reader

RequestReader::RequestReader(RequestFraming framing, uint32_t scrambleAddend, bool stuffedInside)
    : framing_(framing), addend_(scrambleAddend), stuffedInside_(stuffedInside) {}

void RequestReader::Reset() {
    buf_.clear();
    ready_.clear();
    stuff_ = Stuff::Idle;
    zeros_ = 0;
    pendingZero_ = false;
    plain_.clear();
    std::memset(window_, 1, sizeof window_);
    scramblerOn_ = false;
    scramblerState_ = 0;
}

void RequestReader::StartScrambler(uint32_t state) {
    scramblerOn_ = true;
    scramblerState_ = state;
}

bool RequestReader::Take(Request& out) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void RequestReader::Done(Request&& r) {
    r.framing = framing_;
    ready_.push_back(std::move(r));
}

void RequestReader::Reject() { ++rejected_; }

void RequestReader::Feed(uint8_t b) {
    switch (framing_) {
    case RequestFraming::HexText: FeedHexText(b); break;
    case RequestFraming::Stuffed: FeedStuffed(b); break;
    case RequestFraming::Plain: {
        // No frame: every byte is a request of its own, the device's handlers
        // make of them what their protocol says.
        Request r;
        r.body.push_back(b);
        Done(std::move(r));
        break;
    }
    default: FeedFramed(b); break;
    }
}

void RequestReader::FeedHexText(uint8_t b) {
    if (b == 0x00) buf_.clear();
    if (buf_.size() >= kMaxFrame) return;
    buf_.push_back(b);
    // 0x00 "FLW" LLL digits CC "X": 2N + 10 characters.
    if (b != 'X' || buf_.size() < 10) return;
    if (buf_[0] != 0x00 || buf_[1] != 'F' || buf_[2] != 'L' || buf_[3] != 'W') return;
    int d0 = UpperHexValue(buf_[4]), d1 = UpperHexValue(buf_[5]), d2 = UpperHexValue(buf_[6]);
    if (d0 < 0 || d1 < 0 || d2 < 0) return Reject();
    size_t n = static_cast<size_t>(d0 << 8 | d1 << 4 | d2);
    if (2 * n + 10 != buf_.size()) return;  // an "X" among the digits: read on
    Request r;
    for (size_t i = 0; i < n; ++i) {
        int hi = UpperHexValue(buf_[7 + 2 * i]), lo = UpperHexValue(buf_[8 + 2 * i]);
        if (hi < 0 || lo < 0) return Reject();
        r.body.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    uint8_t check = AddRotate8(7, buf_.data() + 4, 3 + 2 * n);
    if (buf_[7 + 2 * n] != kHexDigits[check >> 4] || buf_[8 + 2 * n] != kHexDigits[check & 15]) return Reject();
    buf_.clear();
    if (!stuffedInside_) return Done(std::move(r));
    for (uint8_t x : r.body) FeedStuffed(x);
}

void RequestReader::FeedFramed(uint8_t b) {
    if (buf_.size() >= kMaxFrame) buf_.erase(buf_.begin());
    buf_.push_back(b);
    auto& v = buf_;
    auto finish = [&](bool valid, Request&& r) {
        v.clear();
        if (valid) Done(std::move(r));
        else Reject();
    };
    switch (framing_) {
    case RequestFraming::Addressed:
    case RequestFraming::Summed:
        while (v.size() >= 2 && (v[0] != 0xFF || v[1] != 0xFF || (v.size() >= 3 && v[2] == 0xFF)))
            v.erase(v.begin());
        if (framing_ == RequestFraming::Addressed) {
            // FF FF ah al N FF body(N-1) sum_hi sum_lo
            if (v.size() < 7 || v.size() < size_t{v[4]} + 7u) return;
            size_t n = v.size();
            uint16_t sum = Sum16(kSum16Start, v.data() + 2, n - 4);
            bool ok = v[4] >= 1 && v[5] == 0xFF && sum == (v[n - 2] << 8 | v[n - 1]);
            Request r;
            r.address = static_cast<uint16_t>(v[2] << 8 | v[3]);
            r.body.assign(v.begin() + 6, v.end() - 2);
            return finish(ok, std::move(r));
        } else {
            // FF FF A L 0x81 body(L-2) S
            if (v.size() < 6 || v.size() < size_t{v[3]} + 4u) return;
            size_t n = v.size();
            bool ok = v[3] >= 2 && v[4] == 0x81 && Sum8(v.data(), n - 1) == v[n - 1];
            Request r;
            r.address = v[2];
            r.body.assign(v.begin() + 5, v.end() - 1);
            return finish(ok, std::move(r));
        }
    case RequestFraming::SFrame: {
        // FF "S" a len_lo len_hi 04 (80 00 1B 9C T body | pending bytes) crc_lo crc_hi;
        // the length counts from "S" through the CRC.
        while (!v.empty() && v[0] != 'S') v.erase(v.begin());
        if (v.size() < 7) return;
        size_t len = v[2] | v[3] << 8;
        if (len < 7 || len > kMaxFrame) {
            v.erase(v.begin());
            return Reject();
        }
        if (v.size() < len) return;
        uint16_t crc = Crc16Aug(v.data(), len - 2);
        bool ok = crc == (v[len - 2] | v[len - 1] << 8);
        Request r;
        r.address = v[1];
        std::vector<uint8_t> rest(v.begin() + 5, v.end() - 2);
        if (rest.size() >= 5 && rest[0] == 0x80 && rest[1] == 0x00 && rest[2] == 0x1B && rest[3] == 0x9C) {
            r.sMarker = rest[4];
            r.body.assign(rest.begin() + 5, rest.end());
        } else {
            r.sHeaderless = true;
            r.body = std::move(rest);
        }
        return finish(ok, std::move(r));
    }
    case RequestFraming::Crc32: {
        // 00 N body(N) 00 00 00 00 crc(4)
        while (!v.empty() && v[0] != 0x00) v.erase(v.begin());
        if (v.size() < 11 || v.size() < size_t{v[1]} + 10u) return;
        size_t n = v.size();
        uint32_t crc = Crc32Mpeg2(v.data(), n - 4);
        uint32_t got = uint32_t{v[n - 4]} << 24 | uint32_t{v[n - 3]} << 16 | uint32_t{v[n - 2]} << 8 | v[n - 1];
        bool ok = crc == got && v[n - 8] == 0 && v[n - 7] == 0 && v[n - 6] == 0 && v[n - 5] == 0;
        Request r;
        std::vector<uint8_t> body(v.begin() + 2, v.end() - 8);
        // The sender put 0xFF before every body, and 0xFF 0xE1 / 0xFF 0xE2 before
        // that for the units behind the main one.
        size_t skip = 0;
        if (body.size() >= 3 && body[0] == 0xFF && (body[1] == 0xE1 || body[1] == 0xE2) && body[2] == 0xFF) {
            r.route = body[1] == 0xE1 ? 1 : 2;
            skip = 3;
        } else if (!body.empty() && body[0] == 0xFF) {
            skip = 1;
        } else {
            r.ffPrefix = false;
        }
        r.body.assign(body.begin() + static_cast<long>(skip), body.end());
        return finish(ok, std::move(r));
    }
    case RequestFraming::Unaddressed: {
        // (FF FF) 00 00 N FF body(N-1) sum_hi sum_lo
        while ((!v.empty() && v[0] != 0x00) || (v.size() >= 2 && v[1] != 0x00)) v.erase(v.begin());
        if (v.size() < 7 || v.size() < size_t{v[2]} + 5u) return;
        size_t n = v.size();
        uint16_t sum = Sum16(kSum16Start, v.data(), n - 2);
        bool ok = v[0] == 0 && v[1] == 0 && v[2] >= 1 && v[3] == 0xFF && sum == (v[n - 2] << 8 | v[n - 1]);
        Request r;
        r.body.assign(v.begin() + 4, v.end() - 2);
        return finish(ok, std::move(r));
    }
    case RequestFraming::VgStuffed: {
        // "VG" L_hi L_lo P body K_hi K_lo, L = body + 3; what it carries is fed to
        // the classic receiver behind the converter.
        while (!v.empty() && !(v[0] == 'V' && (v.size() < 2 || v[1] == 'G'))) v.erase(v.begin());
        if (v.size() < 4) return;
        size_t l = v[2] << 8 | v[3];
        if (l < 3 || l + 4 > kMaxFrame) {
            v.erase(v.begin());
            return Reject();
        }
        if (v.size() < l + 4) return;
        size_t n = v.size();
        uint16_t k = static_cast<uint16_t>(~Sum16(0, v.data() + 4, n - 6));
        bool ok = k == (v[n - 2] << 8 | v[n - 1]) && (v[4] == 0x01 || v[4] == 0x03);
        std::vector<uint8_t> inner(v.begin() + 5, v.end() - 2);
        v.clear();
        if (!ok) return Reject();
        for (uint8_t x : inner) FeedStuffed(x);
        return;
    }
    default: return;
    }
}

// The classic stuffed frame: 00 00 00, the length byte, the body and two check
// bytes (all but the length byte through the scrambler when it is on), 00 "i".
// Inside a frame every 0x00 on the line is followed by "U"; a 0x00 followed by
// anything else is a frame boundary.
void RequestReader::FeedStuffed(uint8_t b) {
    std::memmove(window_, window_ + 1, 4);
    window_[4] = b;
    if (std::memcmp(window_, kScramblerReset, 5) == 0) {
        // A classic loader restarts its receiver and drops the scrambler on this.
        scramblerOn_ = false;
        stuff_ = Stuff::Idle;
        zeros_ = 0;
        pendingZero_ = false;
        return;
    }
    switch (stuff_) {
    case Stuff::Idle:
        if (b == 0x00) {
            if (zeros_ < 8) ++zeros_;
            return;
        }
        if (zeros_ >= 3) {
            // The length byte; a zero length is itself a stuffed 0x00.
            uint8_t len = (zeros_ >= 4 && b == 'U') ? 0 : b;
            zeros_ = 0;
            plain_.assign(1, len);
            want_ = size_t{len} + 2;
            frameScrambled_ = scramblerOn_;
            stuff_ = Stuff::Data;
            pendingZero_ = false;
            return;
        }
        zeros_ = 0;
        return;
    case Stuff::Data:
        if (pendingZero_) {
            pendingZero_ = false;
            if (b == 'U') return StuffedData(0x00);
            // A zero not followed by "U": the frame was cut; this may be the next one.
            Reject();
            stuff_ = Stuff::Idle;
            zeros_ = b == 0x00 ? 2 : 0;
            return;
        }
        if (b == 0x00) {
            pendingZero_ = true;
            return;
        }
        return StuffedData(b);
    case Stuff::EndZero:
        if (b == 0x00) {
            stuff_ = Stuff::EndI;
            return;
        }
        Reject();
        stuff_ = Stuff::Idle;
        zeros_ = 0;
        return;
    case Stuff::EndI:
        if (b == 'i') return EndStuffed();
        Reject();
        stuff_ = Stuff::Idle;
        zeros_ = b == 0x00 ? 2 : 0;
        return;
    }
}

void RequestReader::StuffedData(uint8_t b) {
    if (damage_.nth != 0 && plain_.size() == 1) {
        // The first body byte is the command: read it as it was sent to learn
        // whether this is the request to damage, then take it damaged.
        const uint8_t command = scramblerOn_ ? Descramble(scramblerState_, addend_, b).byte : b;
        if (command == damage_.command && ++damageSeen_ == damage_.nth) b ^= 0x21;
    }
    if (scramblerOn_) {
        ScrambleStep s = Descramble(scramblerState_, addend_, b);
        scramblerState_ = s.state;
        b = s.byte;
    }
    plain_.push_back(b);
    if (--want_ == 0) stuff_ = Stuff::EndZero;
}

void RequestReader::EndStuffed() {
    stuff_ = Stuff::Idle;
    zeros_ = 0;
    RollingCheck check;
    size_t n = plain_.size();
    for (size_t i = 0; i + 2 < n; ++i) check.Add(plain_[i]);
    if (check.c1 != plain_[n - 2] || check.c2 != plain_[n - 1]) return Reject();
    Request r;
    r.body.assign(plain_.begin() + 1, plain_.end() - 2);
    r.scrambled = frameScrambled_;
    Done(std::move(r));
}

// ---------------------------------------------------------------- answers

std::vector<uint8_t> HexTextReply(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v = {0x00, 'f', 'l'};
    size_t n = payload.size() & 0xFFF;
    v.push_back(static_cast<uint8_t>(kHexDigits[(n >> 8) & 15]));
    PutHex(v, static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) PutHex(v, payload[i]);
    PutHex(v, AddRotate8(7, v.data() + 3, v.size() - 3));
    v.push_back('X');
    return v;
}

std::vector<uint8_t> AddressedReply(uint16_t address, uint8_t command, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v = {0xFF, 0xFF, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                              static_cast<uint8_t>(data.size() + 2), 0xFF, command};
    v.insert(v.end(), data.begin(), data.end());
    uint16_t sum = Sum16(kSum16Start, v.data() + 2, v.size() - 2);
    v.push_back(static_cast<uint8_t>(sum >> 8));
    v.push_back(static_cast<uint8_t>(sum));
    return v;
}

std::vector<uint8_t> SummedReply(uint8_t address, uint8_t code, uint8_t command, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v = {0xFF, 0xFF, address, static_cast<uint8_t>(data.size() + 3), code, command};
    v.insert(v.end(), data.begin(), data.end());
    v.push_back(Sum8(v.data(), v.size()));
    return v;
}

std::vector<uint8_t> SFrameReply(uint8_t address, const std::vector<uint8_t>& r) {
    size_t len = 5 + r.size() + 2;
    std::vector<uint8_t> v = {'S', static_cast<uint8_t>(address | 0x80), static_cast<uint8_t>(len),
                              static_cast<uint8_t>(len >> 8), 0x04};
    v.insert(v.end(), r.begin(), r.end());
    uint16_t crc = Crc16Aug(v.data(), v.size());
    v.push_back(static_cast<uint8_t>(crc));
    v.push_back(static_cast<uint8_t>(crc >> 8));
    return v;
}

std::vector<uint8_t> Crc32Reply(uint8_t route, bool ffPrefix, const std::vector<uint8_t>& content) {
    uint8_t prefix[3];
    size_t np = 0;
    if (ffPrefix) prefix[np++] = 0xFF;
    if (route == 1 || route == 2) {
        prefix[np++] = route == 1 ? 0xE1 : 0xE2;
        if (ffPrefix) prefix[np++] = 0xFF;
    }
    std::vector<uint8_t> v;
    v.reserve(2 + np + content.size() + 8);
    v.push_back(0x00);
    v.push_back(static_cast<uint8_t>(np + content.size()));
    for (size_t i = 0; i < np; ++i) v.push_back(prefix[i]);
    for (uint8_t b : content) v.push_back(b);
    for (int i = 0; i < 4; ++i) v.push_back(0x00);
    uint32_t crc = Crc32Mpeg2(v.data(), v.size());
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(crc >> s));
    return v;
}

std::vector<uint8_t> UnaddressedReply(uint8_t command, const std::vector<uint8_t>& data, int leadingFF) {
    std::vector<uint8_t> v(static_cast<size_t>(leadingFF > 0 ? leadingFF : 0), 0xFF);
    size_t start = v.size();
    v.insert(v.end(), {0x00, 0x00, static_cast<uint8_t>(data.size() + 2), 0xFF, command});
    v.insert(v.end(), data.begin(), data.end());
    uint16_t sum = Sum16(kSum16Start, v.data() + start, v.size() - start);
    v.push_back(static_cast<uint8_t>(sum >> 8));
    v.push_back(static_cast<uint8_t>(sum));
    return v;
}

}  // namespace isp::sim
