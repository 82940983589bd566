#pragma once
// Replies come off the line byte by byte from whatever is connected; no byte
// sequence may make a reply decoder crash, read or write outside the link's
// buffers, loop, or deliver more payload than the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/frames_in.h"
#include "link/link_state.h"

namespace isp::fuzz {

inline void Check(bool ok) {
    if (!ok) std::abort();
}

// The first input byte sets what the link knows before the reply (the CRC-32
// prefix rules and the VALTRIX 2 option); every further byte is received and the
// reply ring is drained after each, as the byte receiver does.
inline int FeedReplyDecoder(FrameKind kind, const uint8_t* data, size_t size) {
    LinkState link;
    ReplyOptions options;
    if (size != 0) {
        link.ExpectFFPrefix = (data[0] & 1) != 0;
        link.LastRoute = static_cast<uint8_t>((data[0] >> 1 & 3) % 3);
        options.keepCrc32Command = (data[0] & 8) != 0;
        ++data;
        --size;
    }
    const ReplyDecoder decode = ReplyDecoderOf(kind);
    size_t delivered = 0;
    for (size_t i = 0; i < size; ++i) {
        decode(link, data[i], options);
        uint8_t b;
        while (link.Ring.Pop(b)) ++delivered;
        // A frame delivers at most as many bytes as it has; frames never overlap.
        Check(delivered <= i + 1);
        Check(link.Receive.length <= ReceiveBuffer::kCapacity);
        Check(link.HexTextCount <= link.HexText.size());
        Check(link.LastRoute <= 2);
        Check(link.Ring.write < ReplyRing::kSize && link.Ring.read < ReplyRing::kSize);
    }
    return 0;
}

}  // namespace isp::fuzz
