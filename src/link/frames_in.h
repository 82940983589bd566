#pragma once
#include <cstdint>

#include "link/frame_kinds.h"
#include "link/link_state.h"

namespace isp {

// How replies are decoded besides their frame kind.
struct ReplyOptions {
    // "&VALTRIX 2 expanders" shown and ticked: a CRC-32 reply keeps its command
    // byte in front of its data.
    bool keepCrc32Command = false;
};

// The reply decoders, one per frame kind. Each takes one received byte, keeps
// the frame being received in the link state (the hex-text buffer, or
// ReceiveBuffer with RawByteCount), and appends the payload of every valid reply
// to link.Ring. A framed decoder first drops the bytes that cannot start a
// frame; once a frame is as long as its length field says, it is checked and
// ReceiveBuffer is emptied, valid or not. Nothing here reports an error: an
// invalid frame is dropped, and the caller sees only that no answer came.
using ReplyDecoder = void (*)(LinkState& link, uint8_t b, const ReplyOptions& options);

// Raw replies (classic loaders, VG envelopes, type 189): the byte itself.
void DecodeRawReply(LinkState& link, uint8_t b, const ReplyOptions& options);
// 00 "fl", three length digits, two upper-case digits a byte, check, "X".
void DecodeHexTextReply(LinkState& link, uint8_t b, const ReplyOptions& options);
// FF FF addr_hi addr_lo N FF command data sum16: the data is delivered.
void DecodeAddressedReply(LinkState& link, uint8_t b, const ReplyOptions& options);
// FF FF A L code command data S: the data is delivered.
void DecodeSummedReply(LinkState& link, uint8_t b, const ReplyOptions& options);
// "S" addr|80 len_lo len_hi 04 R CRC-16: "+" for "@", "-" for "A" and a byte, an
// "E" reply as it is, and the data of a 90 00 1B 9C 7F reply.
void DecodeSFrameReply(LinkState& link, uint8_t b, const ReplyOptions& options);
// 00 N body 00 00 00 00 CRC-32, the body checked against ExpectFFPrefix and
// LastRoute (which it resets): "+" for a lone command byte, else the data, and
// the command byte in LastReplyCommand.
void DecodeCrc32Reply(LinkState& link, uint8_t b, const ReplyOptions& options);
// FF.. 00 00 N FF command data sum16: "+" for a lone command byte, else the data,
// and the command byte in LastReplyCommand.
void DecodeUnaddressedReply(LinkState& link, uint8_t b, const ReplyOptions& options);

// The decoder of the reply frame kind `kind`.
ReplyDecoder ReplyDecoderOf(FrameKind kind);

// Whether the byte `b` the decoder of `kind` just took ended a frame (a valid
// one, or bytes it dropped as noise), given the length of the frame being
// received before it. Raw replies have no frames: never.
bool ReplyFrameEnded(FrameKind kind, uint16_t lengthBefore, const LinkState& link, uint8_t b);

}  // namespace isp
