#pragma once
#include <cstdint>

namespace isp {

// The frame kinds of the device families (which types use which is decided by
// the device registry, core/device_registry.h).
enum class FrameKind { Raw, HexText, Addressed, Summed, SFrame, Crc32, Unaddressed, VgEnvelope };

// How the device of a pass is reached: its loader kind code and the frames its
// requests and replies travel in. The run driver chooses it once per pass (and
// again when it loads the image of another type); the link reads it.
struct PassFraming {
    uint16_t LoaderKind = 0;   // the device type, or kLoaderKind199Classic
    uint16_t FramingType = 0;  // the type whose sets choose the frames: 0 for the classic 199
    FrameKind Requests = FrameKind::Raw;
    FrameKind Replies = FrameKind::Raw;
};

// The framing of a device of `deviceType` whose loader kind code is
// `loaderKind` (LoaderKindCode of the device registry); `directConnection` is
// the port dialog's "&Direct connection", which leaves out the VG envelope.
PassFraming FramingOf(uint16_t deviceType, uint16_t loaderKind, bool directConnection);

}  // namespace isp
