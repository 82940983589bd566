/*
 * Pairs the two directions of one key: bytes heard go to a decoder for the program's frames, while
 * answers are built as device frames and handed to the link.
 */
#include "sim/secure_peer.h"

#include "link/peer_settings.h"

namespace isp::sim {

SecurePeer::SecurePeer(const TransferKey& key, uint64_t seed)
    : key_(key), decoder_(key, FrameSender::Program), random_(seed) {}

std::optional<SecurePeer> SecurePeer::FromSettings(const Settings& settings, std::string& error, uint64_t seed) {
    auto key = PeerTransferKey(settings, &error);
    if (!key) return std::nullopt;
    return SecurePeer(*key, seed);
}

std::vector<uint8_t> SecurePeer::Reply(std::string_view payload) {
    // random_ moves on with each byte drawn, so equal seeds need the same order of replies to give
    // equal bytes.
    const SecureFrame f = BuildSecureFrame(key_, payload, FrameSender::Device, [this] { return random_.Byte(); });
    return std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.length));
}

void SecurePeer::Answer(std::string_view payload, DeviceLink& link, uint32_t delayMs) {
    link.Send(Reply(payload), delayMs);
}

}  // namespace isp::sim
