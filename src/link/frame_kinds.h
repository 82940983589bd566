#pragma once
#include <cstdint>
#include <initializer_list>

namespace isp {

// Which device types talk which frame kind, which are reached over USB, which
// use the stuffed-frame scrambler: every device-type set of the link layer, in
// one place. Each set is a list of inclusive ranges of type codes.

struct TypeRange {
    uint16_t first;
    uint16_t last;
};

class TypeSet {
public:
    constexpr TypeSet(std::initializer_list<TypeRange> r) : count_(0), ranges_{} {
        for (const TypeRange& x : r) ranges_[count_++] = x;
    }
    constexpr bool Has(uint16_t type) const {
        for (int i = 0; i < count_; ++i)
            if (type >= ranges_[i].first && type <= ranges_[i].last) return true;
        return false;
    }

private:
    int count_;
    TypeRange ranges_[48];
};

namespace types {

// Frame kinds (replies are decoded with the same kind unless noted).
inline constexpr TypeSet kHexText{{24, 24}, {86, 86}};
// Requests: by FramingType 189 and 193..207; replies only 193..207 (189 answers raw).
inline constexpr TypeSet kAddressedRequest{{189, 189}, {193, 207}};
inline constexpr TypeSet kAddressedReply{{193, 207}};
inline constexpr TypeSet kSummed{{159, 159}};
inline constexpr TypeSet kSFrame{{190, 190}, {217, 217}, {225, 226}, {286, 287}, {290, 291}, {294, 299}, {311, 311}};
inline constexpr TypeSet kCrc32{{166, 168}};
inline constexpr TypeSet kUnaddressed{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253},
                                      {288, 289}, {300, 300}, {313, 314}};
// The classic types that a VG converter sits in front of, unless "&Direct connection".
inline constexpr TypeSet kVgEnvelope{{94, 95}, {129, 129}};

// What the serial command sender hands to the frame layer as it is (the rest
// get the stuffed classic frame). Note 310: a USB serial device that takes its
// bodies raw, with no frame around them.
inline constexpr TypeSet kSendFramedByFramingType{{159, 159}, {189, 190}, {193, 207}, {217, 217}, {225, 226}};
inline constexpr TypeSet kSendFramedByDeviceType{{286, 287}, {290, 291}, {294, 299}, {311, 311}};
inline constexpr TypeSet kSendUnaddressedByFramingType{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}};
inline constexpr TypeSet kSendUnaddressedByDeviceType{{288, 289}, {300, 300}, {310, 310}, {313, 314}};

// The expanders whose type 199 falls back to the classic protocol when they are
// the only bus expander carried and RS-485 is not used.
inline constexpr uint16_t kClassicFallbackType = 199;
inline constexpr TypeSet kBusExpanders{{193, 207}};

// USB HID devices: sequenced 64-byte reports, or one report per request/reply.
inline constexpr TypeSet kUsb{{39, 39}, {41, 41}, {100, 100}, {105, 105}, {131, 131}, {138, 138}, {141, 142},
                              {144, 144}, {154, 154}, {159, 159}, {165, 165}, {189, 189}, {191, 191},
                              {261, 262}, {307, 308}};
inline constexpr TypeSet kUsbSingleReport{{138, 138}, {159, 159}, {189, 189}};
// Sequenced USB devices whose stuffed request starts with a routing byte 0xE1.
inline constexpr TypeSet kUsbStuffedRouted{{39, 39}, {100, 100}, {308, 308}};

// Devices whose loader takes stuffed frames in the clear.
inline constexpr TypeSet kNoScrambler{{28, 28}, {38, 38}, {109, 109}, {159, 159}, {163, 163}, {166, 168},
                                      {176, 176}, {179, 179}, {189, 190}, {193, 217}, {220, 220}, {223, 226},
                                      {228, 229}, {232, 238}, {241, 241}, {243, 243}, {245, 245}, {247, 247},
                                      {249, 253}, {263, 272}, {286, 292}, {294, 300}, {305, 305}, {310, 311},
                                      {313, 314}};

// Classic loaders behind a VG converter need a pause after each scrambler-start frame.
inline constexpr TypeSet kSlowScramblerStart{{94, 95}, {129, 129}};

// Long keep-alive period of the multi-unit devices.
inline constexpr TypeSet kLongKeepAlive{{166, 168}};

// Long-operation time-out of 4 s for these self-updating modules.
inline constexpr TypeSet kFourSecondLongOps{{210, 214}, {249, 253}};

}  // namespace types

enum class FrameKind { Raw, HexText, Addressed, Summed, SFrame, Crc32, Unaddressed, VgEnvelope };

}  // namespace isp
