// The S-frame reply decoder fed arbitrary bytes.
#include "reply_decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return isp::fuzz::FeedReplyDecoder(isp::FrameKind::SFrame, data, size);
}
