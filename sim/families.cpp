#include "sim/families.h"

#include "sim/entry_sides.h"

namespace isp::sim {

namespace {

// The loaders of the phrase families run their UART from the crystal through a
// 16-bit reload value: the speed word of the entry phrase and of the speed
// change is that value. Family 13 and the testers run on a 24 MHz crystal, the
// others on 12. The families with an entry side know their speed words
// themselves.
constexpr SimFamily kFamilies[] = {
    {{{1, 1}, {58, 58}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{9, 9}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{13, 13}}, SimEntry::Phrase, 19200, 19200, 750000},
    {{{66, 66}}, SimEntry::Phrase, 38400, 9600, 375000},
    // The application runs at 19200 unless the device is set otherwise; the
    // loader caught at power-up answers at 19200.
    {{{12, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40}, {42, 42}, {61, 61}},
     SimEntry::CyclingPhrase, 19200, 19200, 0, MakeCyclingSide},
    // Modules on a shared bus at 4800 baud, even parity; the loader caught at
    // power-up answers at 19200, 9600 or 115200.
    {{{14, 15}, {20, 20}}, SimEntry::AddressScan, 4800, 19200, 0, MakeAddressScanSide},
    {{{16, 16}}, SimEntry::AddressScan, 4800, 9600, 0, MakeAddressScanSide},
    {{{59, 60}, {227, 227}}, SimEntry::AddressScan, 4800, 115200, 0, MakeAddressScanSide},
    // Production testers: the phrase and word at 57600 on a 24 MHz crystal.
    {{{17, 17}, {31, 32}}, SimEntry::Phrase, 57600, 19200, 750000},
    // The table families: the application's speed depends on the build; the
    // loader caught at power-up answers at 4800, 115200 or 19200.
    {{{21, 23}, {49, 49}, {52, 52}, {92, 92}}, SimEntry::TablePhrase, 4800, 4800, 0, MakeTablePhraseSide},
    {{{35, 35}, {102, 103}, {123, 123}, {127, 127}}, SimEntry::TablePhrase, 115200, 115200, 0,
     MakeTablePhraseSide},
    {{{65, 65}}, SimEntry::TablePhrase, 9600, 19200, 0, MakeTablePhraseSide},
};

}  // namespace

const SimFamily* SimFamilyOf(uint16_t kind) {
    for (const SimFamily& f : kFamilies)
        if (f.kinds.Has(kind)) return &f;
    return nullptr;
}

std::span<const SimFamily> SimFamilies() { return kFamilies; }

}  // namespace isp::sim
