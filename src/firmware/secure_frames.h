#pragma once
#include <nettle/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace isp {

class Host;
class Link;
class Settings;
struct RunControl;

// Enciphered frames: some loaders take and give nothing but these. A frame is
// four FF bytes, two length bytes and a body of four random bytes, the payload,
// random filler up to 12 bytes and a CRC-32/MPEG-2, the body enciphered with
// AES-128 in the residual CBC mode below under the transfer key.
//
// The device side (sim/) builds and reads the same frames with these functions,
// so the two ends cannot drift apart.

// The 16-byte AES-128 key shared with those loaders ([peer] transfer_key). Never
// printed or logged.
using TransferKey = std::array<uint8_t, 16>;

constexpr size_t kCipherBlockLength = 16;

// AES-128 round keys of both directions.
struct ExpandedKey {
    aes128_ctx forward;
    aes128_ctx inverse;
};
ExpandedKey ExpandKey(const TransferKey& key);

// One 16-byte block through AES-128 (FIPS-197) and back.
void EncipherBlock(const ExpandedKey& key, const uint8_t* in, uint8_t* out);
void DecipherBlock(const ExpandedKey& key, const uint8_t* in, uint8_t* out);

// Residual CBC over `n` bytes in place; the length is kept, nothing is padded.
// The chaining value starts as the encipherment of 16 zero bytes; each full
// block is enciphered after XOR with it and becomes the next; a last partial
// block is XORed with the first bytes of the encipherment of the chaining value
// (in both directions). The key is expanded afresh on every call.
void EncipherBuffer(const TransferKey& key, uint8_t* p, size_t n);
void DecipherBuffer(const TransferKey& key, uint8_t* p, size_t n);

// Who builds a frame. The program marks its frames with bit 7 in the length high
// byte; a device's frames carry 0 there, so neither end takes its own frames for
// the other's.
enum class FrameSender { Program, Device };

namespace secure_frame {
constexpr uint8_t kPreambleByte = 0xFF;
constexpr size_t kPreambleLength = 4;
constexpr size_t kHeaderLength = kPreambleLength + 2;
constexpr size_t kRandomLength = 4;   // random bytes in front of the payload
constexpr size_t kMinCovered = 12;    // random bytes, payload and filler together
constexpr size_t kCrcLength = 4;
constexpr uint8_t kProgramMark = 0x80;
// The longest payload each side sends: a device frame never says more than 247.
constexpr size_t kMaxProgramPayload = 255;
constexpr size_t kMaxDevicePayload = 247;
// The body for a payload of `n` bytes: at least 16, so there is always a block.
constexpr size_t BodyLength(size_t n) { return (n + kRandomLength > kMinCovered ? n + kRandomLength : kMinCovered) + kCrcLength; }
constexpr size_t kMaxBodyLength = BodyLength(kMaxProgramPayload);
constexpr size_t kMaxFrameLength = kHeaderLength + kMaxBodyLength;
}  // namespace secure_frame

// Random bytes 0 to 255 for the frame bodies.
using RandomByteSource = std::function<uint8_t()>;
// Random bytes drawn from `generator` (the run's generator, or a seeded one in
// tests); the generator must outlive the source.
template <typename Generator>
RandomByteSource RandomBytesFrom(Generator& generator) {
    return [&generator] { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(generator)); };
}

// One frame as it goes on the line.
struct SecureFrame {
    std::array<uint8_t, secure_frame::kMaxFrameLength> bytes{};
    size_t length = 0;  // 0: no frame
    std::string_view View() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
};

// Builds the frame of `payload` as `sender` sends it. An empty frame (length 0)
// when the payload is longer than that sender may send.
SecureFrame BuildSecureFrame(const TransferKey& key, std::string_view payload, FrameSender sender,
                             const RandomByteSource& random);

// Finds the frames of one sender in a stream of bytes, a byte at a time: three
// FF bytes or more, the length, the body; a frame is deciphered and its CRC
// checked when its last byte arrives. A frame that fails, or whose length is out
// of range, is dropped with its bytes and the search goes on from the next byte.
class SecureFrameDecoder {
public:
    explicit SecureFrameDecoder(const TransferKey& key, FrameSender sender = FrameSender::Device)
        : key_(key), sender_(sender) {}

    // Takes one byte; true when it completed a valid frame, whose payload is then
    // Payload() (until the next byte is fed).
    bool Feed(uint8_t b);
    std::string_view Payload() const {
        return {reinterpret_cast<const char*>(buffer_.data()) + secure_frame::kRandomLength, payloadLength_};
    }
    void Reset();

private:
    bool Complete();

    TransferKey key_;
    FrameSender sender_;
    unsigned state_ = 0;
    size_t length_ = 0;
    uint8_t lengthBytes_[2] = {0, 0};
    std::array<uint8_t, secure_frame::kMaxBodyLength> buffer_{};
    size_t filled_ = 0;
    size_t payloadLength_ = 0;
};

// ---- the program's side, over the device link ----

// The transfer key of the settings. Without a usable one the run stops: the
// status panel shows the line naming the setting and "ERROR", and AbortFlag is
// set. The key is never shown.
std::optional<TransferKey> LoadTransferKey(const Settings& settings, Host& host, RunControl& run);

// Sends `payload` in one frame, handed to SendFrame as one body with no gap.
// False, with nothing sent, for a payload longer than kMaxSecureSendPayload.
constexpr size_t kMaxSecureSendPayload = 255 - secure_frame::kHeaderLength - secure_frame::kRandomLength -
                                         secure_frame::kCrcLength;  // a frame is one body of at most 255 bytes
bool SecureSend(Link& link, const TransferKey& key, std::string_view payload, const RandomByteSource& random);

// Waits for the device's frame: TimeoutMs is set to 1400 and the link is read
// until a valid frame arrives (its payload is returned, at most 247 bytes),
// TimeoutMs falls below 200 or AbortFlag is set (an empty result).
constexpr uint32_t kSecureReceiveTimeoutMs = 1400;
std::string SecureReceive(Link& link, RunControl& run, const TransferKey& key);

}  // namespace isp
