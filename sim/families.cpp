#include "sim/families.h"

namespace isp::sim {

namespace {

// The loaders of these families run their UART from the crystal through a
// 16-bit reload value: the speed word of the entry phrase and of the speed
// change is that value. Family 13 runs on a 24 MHz crystal, the others on 12.
constexpr SimFamily kFamilies[] = {
    {{{1, 1}, {58, 58}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{9, 9}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{13, 13}}, SimEntry::Phrase, 19200, 19200, 750000},
    {{{66, 66}}, SimEntry::Phrase, 38400, 9600, 375000},
    // Devices whose firmware carries version records; their UART runs at 115200.
    {{{43, 43}, {87, 87}, {96, 96}, {98, 98}, {130, 130}}, SimEntry::JumpAndReconnect, 115200, 115200, 0},
    {{{166, 168}}, SimEntry::ResetRequest, 115200, 115200, 0},
    {{{179, 179}}, SimEntry::ResetPhrase, 115200, 115200, 0},
    {{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}, {288, 289}, {300, 300}, {313, 314}},
     SimEntry::PowerCycle, 115200, 115200, 0},
    {{{310, 310}}, SimEntry::LoaderRequest, 115200, 115200, 0},
    // USB devices: the loader behind the USB link needs no speeds.
    {{{39, 39}, {100, 100}, {308, 308}}, SimEntry::UsbPolled, 0, 0, 0},
    {{{41, 41}, {105, 105}, {165, 165}, {261, 261}, {307, 307}}, SimEntry::UsbJump, 0, 0, 0, "\xA4"},
    {{{131, 131}, {144, 144}, {154, 154}, {191, 191}}, SimEntry::UsbBridge, 0, 0, 0},
    {{{141, 142}}, SimEntry::UsbJump, 0, 0, 0, "\rVG"},
    {{{262, 262}}, SimEntry::UsbJump, 0, 0, 0, "\xA1\xA2\xA3\xA4"},
};

}  // namespace

const SimFamily* SimFamilyOf(uint16_t kind) {
    for (const SimFamily& f : kFamilies)
        if (f.kinds.Has(kind)) return &f;
    return nullptr;
}

std::span<const SimFamily> SimFamilies() { return kFamilies; }

}  // namespace isp::sim
