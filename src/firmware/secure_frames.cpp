/*
 * Builds, enciphers and decodes the AES-128 frames exchanged with a device. A frame has a clear
 * header with preamble and length, then an enciphered body of random bytes, payload, filler and
 * CRC. On the way in, the decoder takes one byte at a time, keeps its place between calls, and
 * deciphers and checks the body once it is complete. SecureSend and SecureReceive tie both
 * directions to the link, the latter bounded by the run's abort flag and timeout.
 */
#include "firmware/secure_frames.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

#include "core/host.h"
#include "core/run_control.h"
#include "core/status_panel.h"
#include "link/checks.h"
#include "link/link.h"
#include "link/peer_settings.h"

namespace isp {

namespace sf = secure_frame;

ExpandedKey ExpandKey(const TransferKey& key) {
    ExpandedKey k;
    // The inverse schedule is derived from the forward one, so the forward key has to be set
    // first.
    aes128_set_encrypt_key(&k.forward, key.data());
    aes128_invert_key(&k.inverse, &k.forward);
    return k;
}

void EncipherBlock(const ExpandedKey& key, const uint8_t* in, uint8_t* out) {
    // Nettle takes the destination before the source, the reverse of this function's own
    // parameters.
    aes128_encrypt(&key.forward, kCipherBlockLength, out, in);
}

void DecipherBlock(const ExpandedKey& key, const uint8_t* in, uint8_t* out) {
    aes128_decrypt(&key.inverse, kCipherBlockLength, out, in);
}

namespace {

using Block = std::array<uint8_t, kCipherBlockLength>;

// The round keys are as secret as the key: they do not outlive the frame.
struct FrameKey {
    explicit FrameKey(const TransferKey& key) : k(ExpandKey(key)) {}
    // A plain memset of an object about to die may be optimised away; explicit_bzero is not.
    ~FrameKey() { explicit_bzero(&k, sizeof k); }
    FrameKey(const FrameKey&) = delete;
    FrameKey& operator=(const FrameKey&) = delete;
    ExpandedKey k;
};

// Both directions start from the same chaining value: the encipherment of a
// block of zeros.
Block StartValue(const ExpandedKey& key) {
    // The value depends on the key alone, so it is the random bytes BuildSecureFrame puts in front
    // of the payload that make equal payloads encipher differently.
    Block zero{}, x;
    EncipherBlock(key, zero.data(), x.data());
    return x;
}

// A last partial block is XORed with the start of the encipherment of the
// chaining value, the same way in both directions.
void MaskTail(const ExpandedKey& key, const Block& x, uint8_t* p, size_t r) {
    Block mask;
    EncipherBlock(key, x.data(), mask.data());
    for (size_t j = 0; j < r; ++j) p[j] ^= mask[j];
}

}  // namespace

// Works in place and keeps the length: each full block is XORed with the ciphertext block before
// it and then enciphered (CBC), and the rest is masked. 20 bytes make one chained block and 4
// masked bytes; fewer than 16 are masked only.
void EncipherBuffer(const TransferKey& transferKey, uint8_t* p, size_t n) {
    FrameKey fk(transferKey);
    const ExpandedKey& key = fk.k;
    Block x = StartValue(key);
    size_t at = 0;
    for (; at + kCipherBlockLength <= n; at += kCipherBlockLength) {
        Block t;
        for (size_t j = 0; j < kCipherBlockLength; ++j) t[j] = p[at + j] ^ x[j];
        EncipherBlock(key, t.data(), x.data());
        std::copy(x.begin(), x.end(), p + at);
    }
    if (at < n) MaskTail(key, x, p + at, n - at);
}

void DecipherBuffer(const TransferKey& transferKey, uint8_t* p, size_t n) {
    FrameKey fk(transferKey);
    const ExpandedKey& key = fk.k;
    Block x = StartValue(key);
    size_t at = 0;
    for (; at + kCipherBlockLength <= n; at += kCipherBlockLength) {
        Block e, t;
        // The ciphertext is saved first because the plaintext overwrites it in place, and the next
        // block needs it as its chaining value.
        std::copy(p + at, p + at + kCipherBlockLength, e.begin());
        DecipherBlock(key, e.data(), t.data());
        for (size_t j = 0; j < kCipherBlockLength; ++j) p[at + j] = t[j] ^ x[j];
        x = e;
    }
    // As at the end of EncipherBuffer, x holds the last ciphertext block, so the same mask comes
    // out and the XOR restores the tail.
    if (at < n) MaskTail(key, x, p + at, n - at);
}

namespace {

// The result for the two length bytes is carried into the run over the body, so a changed length
// byte, which travels in clear, fails the check too.
uint32_t FrameCrc(const uint8_t* lengthBytes, const uint8_t* body, size_t n) {
    return Crc32Mpeg2(body, n, Crc32Mpeg2(lengthBytes, 2));
}

size_t MaxPayload(FrameSender sender) {
    return sender == FrameSender::Program ? sf::kMaxProgramPayload : sf::kMaxDevicePayload;
}

}  // namespace

SecureFrame BuildSecureFrame(const TransferKey& key, std::string_view payload, FrameSender sender,
                             const RandomByteSource& random) {
    SecureFrame f;
    const size_t n = payload.size();
    if (n > MaxPayload(sender)) return f;
    uint8_t* out = f.bytes.data();
    for (size_t i = 0; i < sf::kPreambleLength; ++i) out[i] = sf::kPreambleByte;
    const uint8_t high = static_cast<uint8_t>(n >> 8);
    // For a payload of 20 bytes a device sends 00 14 and the program 80 14.
    out[4] = sender == FrameSender::Program ? static_cast<uint8_t>(high + sf::kProgramMark) : high;
    out[5] = static_cast<uint8_t>(n);

    uint8_t* body = out + sf::kHeaderLength;
    // Each random byte goes in front of the ones drawn before it.
    for (size_t i = 0; i < sf::kRandomLength; ++i) body[sf::kRandomLength - 1 - i] = random();
    std::copy(payload.begin(), payload.end(), body + sf::kRandomLength);
    // Short payloads are filled up with random bytes to kMinCovered. The filler needs no marker,
    // since the header gives the payload's real length.
    size_t len = sf::kRandomLength + n;
    while (len < sf::kMinCovered) body[len++] = random();
    // The CRC is taken over the plain body and appended before enciphering, so the receiver can
    // check it only after deciphering.
    const uint32_t crc = FrameCrc(out + 4, body, len);
    for (int shift = 24; shift >= 0; shift -= 8) body[len++] = static_cast<uint8_t>(crc >> shift);
    EncipherBuffer(key, body, len);
    f.length = sf::kHeaderLength + len;
    return f;
}

void SecureFrameDecoder::Reset() {
    state_ = 0;
    length_ = 0;
    filled_ = 0;
    payloadLength_ = 0;
}

// States below 4 count preamble bytes, 4 and 5 take the two length bytes, and from 6 on the body
// is collected. True comes only with the byte that completes a frame whose CRC matches.
bool SecureFrameDecoder::Feed(uint8_t b) {
    if (state_ < 4) {
        filled_ = 0;
        state_ = b == sf::kPreambleByte ? state_ + 1 : 0;
        // Three FF bytes are enough; more are skipped below.
        if (state_ == 3) state_ = 4;
        return false;
    }
    if (state_ == 4) {
        if (b == sf::kPreambleByte) return false;
        if (sender_ == FrameSender::Program) {
            // The program's frames carry bit 7 here; anything else is not one.
            if (!(b & sf::kProgramMark)) {
                state_ = 0;
                return false;
            }
            length_ = static_cast<size_t>(static_cast<uint8_t>(b - sf::kProgramMark)) << 8;
        } else {
            length_ = static_cast<size_t>(b) << 8;
        }
        lengthBytes_[0] = b;
        state_ = 5;
        return false;
    }
    if (state_ == 5) {
        length_ += b;
        lengthBytes_[1] = b;
        // The length is bounded before the first body byte is stored; an excessive one drops the
        // frame and restarts the search for a preamble.
        state_ = length_ > MaxPayload(sender_) ? 0 : 6;
        return false;
    }
    buffer_[filled_++] = b;
    ++state_;
    if (filled_ < sf::BodyLength(length_)) return false;
    // Going back to state 0 before the check leaves the decoder ready for the next preamble even
    // when the CRC fails.
    state_ = 0;
    return Complete();
}

bool SecureFrameDecoder::Complete() {
    DecipherBuffer(key_, buffer_.data(), filled_);
    const size_t covered = filled_ - sf::kCrcLength;
    const uint32_t crc = FrameCrc(lengthBytes_, buffer_.data(), covered);
    for (size_t i = 0; i < sf::kCrcLength; ++i)
        if (buffer_[covered + i] != static_cast<uint8_t>(crc >> (24 - 8 * i))) return false;
    // The payload length is set only once all CRC bytes have matched.
    payloadLength_ = length_;
    return true;
}

std::optional<TransferKey> LoadTransferKey(const Settings& settings, Host& host, RunControl& run) {
    std::string error;
    auto key = PeerTransferKey(settings, &error);
    if (!key) {
        // Besides showing the error, a missing key sets the abort flag, which also keeps the loop
        // in SecureReceive from running.
        host.Panel().AMadd(error);
        host.Panel().AMstatus("ERROR", 4, kAttrError);
        run.AbortFlag = true;
    }
    return key;
}

bool SecureSend(Link& link, const TransferKey& key, std::string_view payload, const RandomByteSource& random) {
    // False means that nothing was sent; true says only that the frame went to the link, not that
    // the device took it.
    if (payload.size() > kMaxSecureSendPayload) return false;
    const SecureFrame f = BuildSecureFrame(key, payload, FrameSender::Program, random);
    link.SendFrame(f.View(), 0);
    return true;
}

std::string SecureReceive(Link& link, RunControl& run, const TransferKey& key) {
    run.TimeoutMs = kSecureReceiveTimeoutMs;
    SecureFrameDecoder decoder(key, FrameSender::Device);
    // A frame with a wrong CRC does not end the wait: reading goes on under the same timeout, set
    // once above. The loop stops when TimeoutMs falls below 200, not at 0.
    while (!run.AbortFlag && run.TimeoutMs >= 200) {
        link.TickTimers();
        uint8_t b;
        if (!link.ReceiveByte(b)) continue;
        if (decoder.Feed(b)) return std::string(decoder.Payload());
    }
    return {};
}

}  // namespace isp
