#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "sim/faults.h"

namespace isp::sim {

// How a device frames what it receives. Every device family of the program
// talks one of these; the device side mirrors the program's frame layer.
enum class RequestFraming {
    HexText,      // 0x00 "FLW" length, hex digits, check, "X"
    Addressed,    // FF FF address(2) N FF body sum16
    Summed,       // FF FF A L 0x81 body sum8
    SFrame,       // FF "S" address length(2) 0x04 80 00 1B 9C T body crc16 (low first)
    Crc32,        // 00 N body 00 00 00 00 crc32 (most significant first)
    Unaddressed,  // FF FF 00 00 N FF body sum16
    VgStuffed,    // "VG" L(2) P body K(2) around pieces of stuffed frames
    Stuffed,      // the classic loader: 00 00 00 length body check(2) 00 "i", zero-stuffed, scrambled
    Plain,        // bare bodies, no frame (type 310)
};

// The frame kinds of one device: what it reads, and whether its answers go out
// framed in the same kind or as bare bytes (the classic loaders, the VG types
// and type 189 answer raw).
struct Framing {
    RequestFraming request = RequestFraming::Stuffed;
    bool rawReplies = true;
    bool scrambler = false;      // a classic loader that takes the scrambler hand-shake
    bool stuffedInside = false;  // hex-text frames that carry pieces of stuffed frames
};

// The frame kinds of a device of `deviceType` as the program's frame tables
// give them; `directConnection` is the port dialog's "&Direct connection" (no
// VG converter in front of types 94, 95, 129).
Framing FramingOfType(uint16_t deviceType, bool directConnection = false);

std::string_view FramingName(RequestFraming f);
// By the names above in lower case ("hex-text", "addressed", "summed", "s",
// "crc32", "unaddressed", "vg", "stuffed", "plain"); false when unknown.
bool FramingFromName(std::string_view name, RequestFraming& out);

// One request as the device decoded it.
struct Request {
    RequestFraming framing = RequestFraming::Stuffed;
    std::vector<uint8_t> body;  // the command body as the program's sender was given it
    uint16_t address = 0;       // addressed, summed (A) and S frames (address byte)
    uint8_t sMarker = 0;        // S frames: T of the fixed header (0x7F or 0xFF)
    bool sHeaderless = false;   // S frames whose fixed header and body were replaced
    uint8_t route = 0;          // CRC-32 frames: 0 main unit, 1 behind 0xE1, 2 behind 0xE2
    bool ffPrefix = true;       // CRC-32 frames: the body began with 0xFF
    bool scrambled = false;     // stuffed frames that came through the scrambler
    uint32_t step = 0;          // set by the device: 1 for the first request it handled

    uint8_t Command() const { return body.empty() ? 0 : body[0]; }
};

// The device's receiver: raw bytes in, decoded requests out. Frames with a bad
// check or layout are dropped and counted, as a loader would.
class RequestReader {
public:
    // `stuffedInside`: hex-text frames carry pieces of classic stuffed frames (the
    // VG envelope always does); their content goes on to the classic receiver.
    explicit RequestReader(RequestFraming framing, uint32_t scrambleAddend = 0, bool stuffedInside = false);

    void Feed(uint8_t b);
    // The oldest decoded request not yet taken.
    bool Take(Request& out);

    // Power-up: all receive state gone, scrambler off.
    void Reset();

    // The classic scrambler: on with `state` after the 0xC4 hand-shake, off after
    // the five-byte scrambler reset (00 00 01 00 BA) or a power-up.
    void StartScrambler(uint32_t state);
    bool ScramblerOn() const { return scramblerOn_; }
    uint32_t ScramblerState() const { return scramblerState_; }

    RequestFraming Framing() const { return framing_; }
    uint64_t Rejected() const { return rejected_; }

    // Stuffed frames: the request `damage` names arrives damaged (see FaultPlan).
    void Damage(const RequestDamage& damage) { damage_ = damage; }

    // The five bytes that reset a classic loader's scrambler.
    static constexpr uint8_t kScramblerReset[5] = {0x00, 0x00, 0x01, 0x00, 0xBA};

private:
    void FeedFramed(uint8_t b);
    void FeedStuffed(uint8_t b);
    void FeedHexText(uint8_t b);
    void StuffedData(uint8_t b);
    void EndStuffed();
    void Done(Request&& r);
    void Reject();

    RequestFraming framing_;
    uint32_t addend_;
    bool stuffedInside_;
    std::deque<Request> ready_;
    uint64_t rejected_ = 0;

    std::vector<uint8_t> buf_;  // framed kinds, hex text, VG envelope

    // Stuffed frames.
    enum class Stuff { Idle, Data, EndZero, EndI };
    Stuff stuff_ = Stuff::Idle;
    unsigned zeros_ = 0;
    bool pendingZero_ = false;
    size_t want_ = 0;  // length byte + 2 check bytes still to come
    std::vector<uint8_t> plain_;  // length byte, body, check bytes in the clear
    uint8_t window_[5] = {1, 1, 1, 1, 1};
    bool scramblerOn_ = false;
    uint32_t scramblerState_ = 0;
    bool frameScrambled_ = false;
    RequestDamage damage_;
    uint32_t damageSeen_ = 0;  // requests of the damaged command so far
};

// ---- answers, byte for byte as the program's receiver expects them ----
// hex text: 0x00 "fl" N(3) payload as upper-case hex, check(2), "X"
std::vector<uint8_t> HexTextReply(const std::vector<uint8_t>& payload);
// FF FF address(2) N FF command data sum16
std::vector<uint8_t> AddressedReply(uint16_t address, uint8_t command, const std::vector<uint8_t>& data);
// FF FF A L code command data sum8
std::vector<uint8_t> SummedReply(uint8_t address, uint8_t code, uint8_t command, const std::vector<uint8_t>& data);
// "S" address|0x80 length(2, low first) 0x04 R crc16 (low first)
std::vector<uint8_t> SFrameReply(uint8_t address, const std::vector<uint8_t>& r);
// 00 N payload 00 00 00 00 crc32; payload = [FF] [E1/E2 FF] content
std::vector<uint8_t> Crc32Reply(uint8_t route, bool ffPrefix, const std::vector<uint8_t>& content);
// leading FF bytes, 00 00 N FF command data sum16
std::vector<uint8_t> UnaddressedReply(uint8_t command, const std::vector<uint8_t>& data, int leadingFF = 2);

// The fixed start of an S reply that carries data (0x90 where a request has 0x80).
inline constexpr uint8_t kSReplyHeader[5] = {0x90, 0x00, 0x1B, 0x9C, 0x7F};

}  // namespace isp::sim
