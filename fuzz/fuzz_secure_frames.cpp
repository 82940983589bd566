// Enciphered frames arrive from a device line where anything may be heard: no
// byte stream may crash the receiver's decoder, make it read or write outside
// its buffer, or give a payload longer than a frame of its sender may carry.
// Frames built from the input must come back out of the decoder unchanged, even
// behind the input's own bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/secure_frames.h"

using namespace isp;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Any fixed key serves; the seeds hold frames under this one.
constexpr TransferKey kKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                              0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

void Decode(const uint8_t* data, size_t size, FrameSender sender, size_t maxPayload) {
    SecureFrameDecoder decoder(kKey, sender);
    for (size_t i = 0; i < size; ++i)
        if (decoder.Feed(data[i])) Check(decoder.Payload().size() <= maxPayload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decode(data, size, FrameSender::Device, secure_frame::kMaxDevicePayload);
    Decode(data, size, FrameSender::Program, secure_frame::kMaxProgramPayload);

    // The input's tail as a device's payload, its bytes as the random ones.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view payload = input.substr(0, secure_frame::kMaxDevicePayload);
    size_t next = 0;
    auto random = [&]() -> uint8_t { return size ? data[next++ % size] : 0; };
    const SecureFrame f = BuildSecureFrame(kKey, payload, FrameSender::Device, random);
    Check(f.length == secure_frame::kHeaderLength + secure_frame::BodyLength(payload.size()));
    SecureFrameDecoder decoder(kKey, FrameSender::Device);
    // Whatever came before, a frame in progress has ended (valid or not) once
    // as many bytes as the longest body have followed; zeros then start nothing.
    for (size_t i = 0; i < size && i < 64; ++i) decoder.Feed(data[i]);
    for (size_t i = 0; i < secure_frame::kMaxBodyLength + 3; ++i) decoder.Feed(0x00);
    bool found = false;
    for (size_t i = 0; i < f.length; ++i) {
        const bool done = decoder.Feed(f.bytes[i]);
        Check(done == (i + 1 == f.length));
        found = done;
    }
    Check(found && decoder.Payload() == payload);
    return 0;
}
