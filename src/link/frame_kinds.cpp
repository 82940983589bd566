/*
 * Maps a device type to the frame kinds of its requests and replies by testing it against the
 * registry's type sets. The first matching set wins, so the order of the tests is part of the
 * result, and a type in no set stays Raw.
 */
#include "link/frame_kinds.h"

#include "core/device_registry.h"

namespace isp {

PassFraming FramingOf(uint16_t dt, uint16_t loaderKind, bool directConnection) {
    PassFraming f;
    f.LoaderKind = loaderKind;
    // The classic loader of a lone RS-485 controller: 0 lies outside every frame-kind set.
    f.FramingType = loaderKind == kLoaderKind199Classic ? kNoDeviceType : dt;
    const uint16_t ft = f.FramingType;

    if (IsAddressedRequestType(ft)) f.Requests = FrameKind::Addressed;
    else if (IsSummedFrameType(dt)) f.Requests = FrameKind::Summed;
    else if (IsSFrameType(dt)) f.Requests = FrameKind::SFrame;
    else if (IsCrc32FrameType(dt)) f.Requests = FrameKind::Crc32;
    else if (IsUnaddressedFrameType(dt)) f.Requests = FrameKind::Unaddressed;
    else if (IsHexTextType(dt)) f.Requests = FrameKind::HexText;
    else if (IsVgEnvelopeType(dt) && !directConnection) f.Requests = FrameKind::VgEnvelope;

    // Hex text is tested first here but late for requests, so a type in both sets can send
    // addressed and receive hex text. VG requests have no reply kind of their own.
    if (IsHexTextType(dt)) f.Replies = FrameKind::HexText;
    else if (IsAddressedReplyType(ft)) f.Replies = FrameKind::Addressed;
    else if (IsSummedFrameType(dt)) f.Replies = FrameKind::Summed;
    else if (IsSFrameType(dt)) f.Replies = FrameKind::SFrame;
    else if (IsCrc32FrameType(dt)) f.Replies = FrameKind::Crc32;
    else if (IsUnaddressedFrameType(dt)) f.Replies = FrameKind::Unaddressed;
    return f;
}

}  // namespace isp
