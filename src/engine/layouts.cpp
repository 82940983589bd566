/*
 * Maps an image's size class to the constants that drive comparing, verifying, writing and
 * recognising a ready loader. Small constexpr builders fill two tables, one for comparing and
 * verifying and one for writing, and the lookup functions scan them and hand back a reference to a
 * static row. A caller takes the row's addressing, passes it with a block number to
 * AddressOfBlock, then gives the resulting address to AppendAddress to build the request body.
 * Both tables carry the same size classes, and a class absent from one falls back silently to that
 * table's default, so a new class needs a row in each.
 */
#include "engine/layouts.h"

#include <iterator>

namespace isp {
namespace {

constexpr BlockAddressing High3(uint32_t base = 0) { return {AddrBytes::High3, base, 0, 0, 0}; }
// Devices whose flash is mapped in two windows: the blocks from `split` on
// land at 0x4000 upward.
constexpr BlockAddressing High3Split(uint32_t base, uint32_t split) {
    // With base 0x8000 and split 1024, block 1023 lands at 0x27F80 and block 1024 at 0x4000. The
    // route stays 0 on both sides.
    return {AddrBytes::High3, base, split, 0x4000, 0};
}
constexpr BlockAddressing Low3() { return {AddrBytes::Low3, 0, 0, 0, 0}; }
constexpr BlockAddressing Low2(uint32_t base = 0) { return {AddrBytes::Low2, base, 0, 0, 0}; }

constexpr CompareLayout Tab(uint32_t cls, uint32_t n, uint32_t verifyN, BlockAddressing a, uint32_t table,
                            uint32_t first = 0) {
    CompareLayout l;
    l.sizeClass = cls;
    l.blocks = n;
    l.verifyBlocks = verifyN;
    l.firstBlock = first;
    l.addr = a;
    l.expect = Expectation::Table;
    l.tableAt = table;
    return l;
}
// The check is computed from the block itself, so tableAt stays 0 and the same count serves
// comparing and verifying.
constexpr CompareLayout Roll(uint32_t cls, uint32_t n, BlockAddressing a) {
    CompareLayout l;
    l.sizeClass = cls;
    l.blocks = n;
    l.verifyBlocks = n;
    l.addr = a;
    l.expect = Expectation::Rolling;
    return l;
}

// In compare mode blocks 0 to 1983 are held against the table, 1984 to 2015 are skipped, and 2016
// to 12186 are expected by hash.
constexpr CompareLayout Class17ECA8() {
    CompareLayout l = Tab(0x17ECA8, 12187, 12187, High3(), 0x17CD60);
    // The blocks from 1984 on hold data the device rearranges after writing; it
    // answers them with the block hash, and the 32 blocks 1984..2015 are its own.
    l.hashFromBlock = 1984;
    l.hashWhenVerifying = true;
    l.skipFirst = 1984;
    l.skipLast = 2015;
    l.letterCFromBlock = 1984;
    return l;
}
// This addressing replaces the one given to Tab: block 1984 becomes address 0 on route 1, so an
// address alone does not identify a block here.
constexpr CompareLayout Class143E44() {
    CompareLayout l = Tab(0x143E44, 10048, 10048, High3(), 0x13A100);
    // The blocks from 1984 on belong to the second unit, behind the 0xE1 route.
    l.addr = {AddrBytes::High3, 0, 1984, 0, 1};
    l.letterLAlways = true;
    return l;
}
constexpr CompareLayout Class1354B4() {
    CompareLayout l = Tab(0x1354B4, 9500, 9600, High3(), 0x12C000);
    // This is block 9500, exactly where comparing stops, so the hash applies just to blocks 9500
    // to 9599, which are verified but not compared.
    l.hashFromBlock = 0x128E00 / 128;
    // The cast wraps the negative offset modulo 2^32, and adding 128q wraps it back: block 9500
    // gets seed 0x128E00 - 0x124600 = 0x4800.
    l.hashSeedAdd = static_cast<uint32_t>(-0x124600);
    return l;
}
constexpr CompareLayout Class194B() {
    CompareLayout l = Tab(0x194B, 50, 50, High3(0x8700), 0);
    l.expect = Expectation::Hash;
    // Equal to the address base, so a block's seed is its device address: block 1 has 0x8780 for
    // both.
    l.hashSeedAdd = 0x8700;
    return l;
}

// Where the two counts differ, the tail is verified but not compared: 0x3DE44 compares 1888 blocks
// and verifies 1920, which end at 0x3C000, where its table starts. A trailing 20 is the first
// block, at 0x8A00 with base 0x8000. Of the split rows built here, just 0x2188B has blocks beyond
// its split.
const CompareLayout kCompareLayouts[] = {
    Tab(0x63C8, 192, 192, High3(), 0x6080),
    Tab(0x73C4, 224, 224, High3(), 0x7000),
    Tab(0xD6C4, 416, 416, High3(), 0xD000),
    Tab(0xE744, 448, 448, High3(), 0xE000),
    Tab(0xF7C4, 480, 480, High3(), 0xF000),
    Tab(0x1CE44, 896, 896, High3(), 0x1C000),
    Tab(0x1D684, 912, 912, High3(), 0x1C800),
    Roll(0x1E004, 960, Low3()),
    Tab(0x3DE44, 1888, 1920, High3(), 0x3C000),
    Class17ECA8(),
    Tab(0x3FF44, 1984, 1984, High3(), 0x3E000),
    Tab(0x3FFC8, 1984, 1985, High3(), 0x3E080),
    Class143E44(),
    Tab(0x7FE44, 3936, 3968, High3(), 0x7C000),
    Tab(0x81F44, 4032, 4032, High3(), 0x7E000),
    Tab(0xE80C4, 7168, 7200, High3(), 0xE1000),
    Tab(0x100CC4, 7936, 7968, High3(), 0xF9000),
    Tab(0x100C44, 7936, 7968, High3(), 0xF9000),
    Tab(0x103E44, 8064, 8064, High3(), 0xFC000),
    Tab(0x104EC4, 8064, 8096, High3(), 0xFD000),
    Tab(0x20BE44, 16256, 16256, High3(), 0x1FC000),
    Class1354B4(),
    Class194B(),
    Tab(0x214B, 64, 64, High3(0x8000), 0x2000, 20),
    Tab(0x886B, 256, 256, High3Split(0x8000, 256), 0x8400, 20),
    Tab(0x19CCB, 800, 800, High3(0x9000), 0x19000),
    Tab(0x203EB, 1000, 1000, High3(0x8C00), 0x1F400),
    Tab(0x2188B, 1040, 1040, High3Split(0x8000, 1024), 0x20800, 20),
    Tab(0x844B, 256, 256, High3Split(0x8000, 1024), 0x8000, 20),
    Tab(0x1084B, 512, 512, High3Split(0x8000, 1024), 0x10000, 20),
    Tab(0x2104B, 1024, 1024, High3Split(0x8000, 1024), 0x20000, 20),
    Roll(0x80004, 4096, Low3()),
    Roll(0x7004, 224, Low2(0x8000)),
    Roll(0xE004, 448, Low2(0x1000)),
    Roll(0x10004, 512, Low2()),
};
// Every other image of the classic kind: 32 KiB in 256 blocks.
const CompareLayout kCompareDefault = Roll(0, 256, Low2());

constexpr WriteLayout W(uint32_t cls, uint32_t n, uint32_t first, BlockAddressing a, uint16_t step) {
    return {cls, n, first, a, step};
}

// The last column is blankStep: on the scale of 8192, a step of 64 needs 128 dots and 327 needs
// 26. Low2 rows must keep their addresses within 16 bits; the last block of 0x10004 is at 0xFF80.
const WriteLayout kWriteLayouts[] = {
    W(0x63C8, 193, 0, High3(), 1),
    W(0x73C4, 224, 0, High3(), 3),
    W(0xD6C4, 416, 0, High3(), 39),
    W(0xE744, 448, 0, High3(), 36),
    W(0xF7C4, 480, 0, High3(), 35),
    W(0x1CE44, 896, 0, High3(), 16),
    W(0x1D684, 912, 0, High3(), 16),
    W(0x1E004, 960, 0, Low3(), 17),
    W(0x3DE44, 1920, 0, High3(), 7),
    W(0x17ECA8, 12187, 0, High3(), 6),
    W(0x3FF44, 1984, 0, High3(), 8),
    W(0x3FFC8, 1985, 0, High3(), 128),
    // The blocks from 1985 on go to the second unit, behind the 0xE1 route.
    W(0x143E44, 10050, 0, BlockAddressing{AddrBytes::High3, 0, 1985, 0, 1}, 64),
    W(0x7FE44, 3968, 0, High3(), 8),
    W(0x81F44, 4032, 0, High3(), 4),
    W(0xE80C4, 7200, 0, High3(), 2),
    W(0x100CC4, 7968, 0, High3(), 2),
    W(0x100C44, 7968, 0, High3(), 2),
    W(0x103E44, 8064, 0, High3(), 2),
    W(0x104EC4, 8096, 0, High3(), 2),
    W(0x20BE44, 16256, 0, High3(), 1),
    W(0x1354B4, 9600, 0, High3(), 52),
    W(0x194B, 50, 0, High3(0x8700), 327),
    W(0x214B, 64, 20, High3(0x8000), 372),
    W(0x886B, 256, 20, High3(0x8000), 69),
    W(0x19CCB, 800, 0, High3(0x9000), 32),
    W(0x203EB, 1000, 0, High3(0x8C00), 32),
    W(0x2188B, 1040, 20, High3Split(0x8000, 1024), 32),
    W(0x844B, 256, 20, High3(0x8000), 32),
    W(0x1084B, 512, 20, High3(0x8000), 32),
    W(0x2104B, 1024, 20, High3(0x8000), 32),
    W(0x80004, 4096, 0, Low3(), 4),
    W(0x7004, 224, 0, Low2(0x8000), 64),
    W(0xE004, 448, 0, Low2(0x1000), 32),
    W(0x10004, 512, 0, Low2(), 32),
};
// Its sizeClass is 0, so a caller cannot read the requested class back from a fallback row.
const WriteLayout kWriteDefault = W(0, 256, 0, Low2(), 64);

constexpr uint32_t kBlankWrittenClasses[] = {
    0x1354B4, 0x194B, 0x214B, 0x886B, 0x19CCB, 0x203EB, 0x2188B, 0x844B, 0x1084B, 0x2104B,
};

constexpr uint32_t kReadyDashClasses[] = {
    0x73C4, 0xD6C4, 0xE744, 0xF7C4, 0x1CE44, 0x1D684, 0x1E004, 0x3DE44, 0x3FF44,
    0x7FE44, 0x81F44, 0xE80C4, 0x100C44, 0x100CC4, 0x103E44, 0x104EC4, 0x20BE44,
};
constexpr uint32_t kReadyUpperClasses[] = {
    0x7004, 0xE004, 0x194B, 0x214B, 0x886B, 0x844B, 0x1084B, 0x19CCB, 0x203EB, 0x2104B, 0x2188B,
};

// Taking the array by reference deduces its length, so a list can grow without a count to update.
template <size_t N>
bool InList(uint32_t v, const uint32_t (&list)[N]) {
    for (uint32_t x : list)
        if (x == v) return true;
    return false;
}

}  // namespace

BlockAddress AddressOfBlock(const BlockAddressing& a, uint32_t q) {
    // The zero test must come with the comparison, since q >= 0 holds for any block and would send
    // unsplit layouts down the split branch.
    if (a.splitBlock != 0 && q >= a.splitBlock) return {128 * (q - a.splitBlock) + a.splitBase, a.splitRoute};
    return {128 * q + a.base, 0};
}

void AppendAddress(std::string& body, AddrBytes bytes, uint32_t address) {
    // For 0x012345, High3 appends 01 23 45, Low3 appends 45 23 01, and Low2 appends 45 23,
    // dropping the bits above 15.
    auto byte = [&](int shift) { body.push_back(static_cast<char>((address >> shift) & 0xFF)); };
    switch (bytes) {
        case AddrBytes::High3: byte(16); byte(8); byte(0); break;
        case AddrBytes::Low3: byte(0); byte(8); byte(16); break;
        case AddrBytes::Low2: byte(0); byte(8); break;
    }
}

const CompareLayout& CompareLayoutFor(uint32_t sizeClass) {
    for (const CompareLayout& l : kCompareLayouts)
        if (l.sizeClass == sizeClass) return l;
    return kCompareDefault;
}

const WriteLayout& WriteLayoutFor(uint32_t sizeClass) {
    for (const WriteLayout& l : kWriteLayouts)
        if (l.sizeClass == sizeClass) return l;
    return kWriteDefault;
}

bool WritesBlankBlocks(uint32_t sizeClass) { return InList(sizeClass, kBlankWrittenClasses); }

int ErasePassesFor(uint32_t sizeClass) { return sizeClass == kClass32K || sizeClass == kClass64K ? 2 : 1; }

const char* ReadyTextFor(uint32_t sizeClass, uint16_t deviceType) {
    if (sizeClass == 0x80004) return "SP-Ready";
    // The order of tests matters: types 232 and 305 get this text even when their class is in the
    // upper-case list, but not for 0x80004, which has already returned.
    if (InList(sizeClass, kReadyDashClasses) || deviceType == 232 || deviceType == 305) return "ISP-Ready";
    if (InList(sizeClass, kReadyUpperClasses)) return "ISP READY";
    return "ISP ready";
}

// "SP-Ready" is also part of "ISP-Ready", so a containment test accepts either form.
bool ReadyTextIsContained(uint32_t sizeClass) { return sizeClass == 0x80004; }

}  // namespace isp
