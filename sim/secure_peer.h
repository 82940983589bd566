#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/secure_frames.h"
#include "sim/device.h"
#include "sim/faults.h"

namespace isp {
class Settings;
}

namespace isp::sim {

// The device's end of the enciphered frames, for the loaders that talk in
// nothing else: it finds the program's frames among the bytes it hears (bit 7 in
// their length high byte), deciphers and checks them, and answers in device
// frames (length high byte 0). The cipher, the layout and the checks are the
// program's own, so a frame one end builds is the frame the other end reads.
class SecurePeer {
public:
    // `seed` makes the random bytes of the answers repeatable.
    explicit SecurePeer(const TransferKey& key, uint64_t seed = 1);

    // The peer of the settings' [peer] transfer_key; nullopt, with `error` naming
    // the key, when it is missing or malformed.
    static std::optional<SecurePeer> FromSettings(const Settings& settings, std::string& error, uint64_t seed = 1);

    // One byte from the program. True when it completed a valid frame; Request()
    // then holds its payload until the next byte.
    bool OnByte(uint8_t b) { return decoder_.Feed(b); }
    std::string_view Request() const { return decoder_.Payload(); }

    // The device frame carrying `payload` (at most 247 bytes; empty for more).
    std::vector<uint8_t> Reply(std::string_view payload);
    // Sends that frame to the program `delayMs` from now.
    void Answer(std::string_view payload, DeviceLink& link, uint32_t delayMs = 0);

private:
    TransferKey key_;
    SecureFrameDecoder decoder_;
    FaultRandom random_;
};

}  // namespace isp::sim
