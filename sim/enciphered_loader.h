#pragma once
#include <cstdint>
#include <string>

#include "firmware/secure_frames.h"
#include "sim/handshake_loader.h"
#include "sim/secure_peer.h"

namespace isp::sim {

// A panel whose application talks only in enciphered frames (sim/secure_peer.h):
// to the request FF 00 00 00 00 it answers FF and four bytes of chance; when
// those five bytes come back enciphered under the same key it starts its
// loader, which announces itself for the seed hand-shake. A frame under another
// key is never read, so it gets no answer.
class EncipheredLoader final : public HandshakeLoader {
public:
    EncipheredLoader(const ClassicConfig& config, const HandshakeConfig& handshake, const DeviceOptions& options,
                     const FaultPlan& plan, const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart,
                     uint32_t seedState, const TransferKey& key);

    int requests = 0;  // requests answered

protected:
    void ApplicationByte(uint8_t b, DeviceLink& link) override;

private:
    SecurePeer peer_;
    std::string answer_;  // what the application answered last
};

}  // namespace isp::sim
