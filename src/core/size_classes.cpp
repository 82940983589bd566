/*
 * Builds, at compile time, one table row for each known image length, and answers questions about
 * a class from that row. A row starts from the neutral defaults in Row, is altered by chained
 * setters and then converts to the plain SizeClass the table stores. Lookups scan the table by
 * length; SizeClassRow falls back to the row for other images, so its callers get a usable row for
 * an unknown class too. The address functions turn a block number into an address and a route, and
 * then into request bytes. The table is constant, so pointers and references into it stay valid
 * while the program runs.
 */
#include "core/size_classes.h"

namespace isp {

namespace {

// `base` is added to 128q: with 0x9000, block 3 lies at 0x9180 and travels as 00 91 80.
constexpr BlockAddressing High3(uint32_t base = 0) { return {AddrBytes::High3, base, 0, 0, 0}; }
// Flash mapped in two windows: the blocks from `split` on land at 0x4000 upward.
constexpr BlockAddressing High3Split(uint32_t base, uint32_t split) {
    // From `split` on, `base` no longer counts. With base 0x8000 and split 256, block 255 is at
    // 0xFF80 and block 256 at 0x4000; the route stays 0 in both windows.
    return {AddrBytes::High3, base, split, 0x4000, 0};
}
// Two units: the blocks from `split` on belong to the unit behind route 1, from its address 0.
constexpr BlockAddressing High3SecondUnit(uint32_t split) { return {AddrBytes::High3, 0, split, 0, 1}; }
constexpr BlockAddressing Low3() { return {AddrBytes::Low3, 0, 0, 0, 0}; }
// Two bytes reach no further than 0xFFFF, so a row using this must keep 128q + base below 0x10000
// for its last block: 448 blocks from 0x1000 end with block 447 at 0xEF80. Larger images need one
// of the three-byte forms.
constexpr BlockAddressing Low2(uint32_t base = 0) { return {AddrBytes::Low2, base, 0, 0, 0}; }

// A row as it is written below: the class and its record, then what differs
// from a classic 32 KiB layout.
class Row {
public:
    // The empty braces zero the flags and the erase argument, while the compare and write layouts
    // take their own member defaults (256 blocks, rolling check). The body then sets the rest, so
    // a row in the table has to name only what differs. Row(0, 0) also serves as scratch space for
    // building a compare layout alone.
    constexpr Row(ImageSizeClass length, int64_t recordOffset) : c_{} {
        c_.length = length;
        c_.recordOffset = recordOffset;
        c_.ready = ReadyText::Lower;
        c_.timeouts = TimeoutGroup::None;
        c_.options = OptionGroup::None;
        c_.optionBytes = OptionBytesKind::Paired;
        c_.optionPairsCompared = 7;
        c_.optionRegister3 = 0;
        c_.unlock = UnlockKind::None;
        c_.erasePasses = 1;
        c_.timing = LoaderTiming::None;
        c_.randomCheck = RandomCheck::None;
        c_.finish = FinishKind::None;
    }
    // Expected values from the table at `tableAt`: n blocks compared, verifyN verified.
    constexpr Row& Table(uint32_t n, uint32_t verifyN, BlockAddressing a, uint32_t tableAt, uint32_t first = 0) {
        // Each table entry takes 4 bytes, and the table must reach as far as the larger of the two
        // counts unless later blocks are expected by hash. In 0x3DE44, 1888 blocks are compared
        // but 1920 verified: 1920 entries from 0x3C000 end at 0x3DE00, exactly where the record
        // begins. `first` is only stored; it does not change either count.
        c_.compare.blocks = n;
        c_.compare.verifyBlocks = verifyN;
        c_.compare.firstBlock = first;
        c_.compare.addr = a;
        c_.compare.expect = Expectation::Table;
        c_.compare.tableAt = tableAt;
        return *this;
    }
    // Needs no table in the image, so tableAt stays 0, and one count serves for both comparing and
    // verifying.
    constexpr Row& Rolling(uint32_t n, BlockAddressing a) {
        c_.compare.blocks = c_.compare.verifyBlocks = n;
        c_.compare.addr = a;
        c_.compare.expect = Expectation::Rolling;
        return *this;
    }
    // The seed of a block is 128q + seedAdd. Class 0x194B passes 0x8700 both here and as the
    // address base, so there the seed equals the block's device address: block 2 gives 0x8800 for
    // both.
    constexpr Row& Hash(uint32_t n, BlockAddressing a, uint32_t seedAdd) {
        c_.compare.blocks = c_.compare.verifyBlocks = n;
        c_.compare.addr = a;
        c_.compare.expect = Expectation::Hash;
        c_.compare.hashSeedAdd = seedAdd;
        return *this;
    }
    // The count comes before the first block, as in Table. blankStep is measured against a scale
    // of 8192: a step of 64 fills it after 128 dots, a step of 32 after 256. The whole write
    // layout is replaced, so a second call would leave nothing of the first.
    constexpr Row& Write(uint32_t n, uint32_t first, BlockAddressing a, uint16_t blankStep) {
        c_.write = {n, first, a, blankStep};
        return *this;
    }
    constexpr Row& Ready(ReadyText r) { c_.ready = r; return *this; }
    constexpr Row& Time(TimeoutGroup g) { c_.timeouts = g; return *this; }
    constexpr Row& Options(OptionGroup g) { c_.options = g; return *this; }
    constexpr Row& PlainOptionBytes() { c_.optionBytes = OptionBytesKind::Plain; return *this; }
    constexpr Row& OptionPairsCompared(uint8_t n) { c_.optionPairsCompared = n; return *this; }
    constexpr Row& OptionRegister3(uint8_t v) { c_.optionRegister3 = v; return *this; }
    constexpr Row& Unlock(UnlockKind u) { c_.unlock = u; return *this; }
    constexpr Row& Finish(FinishKind f) { c_.finish = f; return *this; }
    constexpr Row& BlankBlocksWritten() { c_.writesBlankBlocks = true; return *this; }
    constexpr Row& EraseArgument(uint8_t a) { c_.eraseArgument = a; return *this; }
    // The 32 and 64 KiB classic loaders.
    constexpr Row& Classic(RandomCheck r, LoaderTiming t) {
        // Sets the flag shared by both classic classes and the second erase pass together, so
        // neither row can have one without the other. What differs between the two rows, the
        // random check and the timing, comes in as arguments.
        c_.sharedClassFlag = true;
        c_.erasePasses = 2;
        c_.randomCheck = r;
        c_.timing = t;
        return *this;
    }
    // The 28 and 56 KiB processors: fixed loader timing, option bytes checked at identification.
    constexpr Row& OptionBytesAtIdentification() {
        // Also overwrites the timing, so a different timing for such a row would have to be set
        // after this call.
        c_.timing = LoaderTiming::Fixed;
        c_.optionBytesAtIdentification = true;
        return *this;
    }
    // Replaces the complete compare layout, including anything an earlier Table, Rolling or Hash
    // in the chain has set. It serves layouts with fields that have no setter of their own, such
    // as hashFromBlock or letterLAlways.
    constexpr Row& Edit(CompareLayout c) { c_.compare = c; return *this; }
    constexpr const CompareLayout& Compare() const { return c_.compare; }
    // Implicit on purpose of use: the chain ends in a Row&, and the array initialiser needs a
    // SizeClass. The copy is made while the temporary Row still exists, so no reference to it is
    // left behind.
    constexpr operator SizeClass() const { return c_; }

private:
    SizeClass c_;
};

using RT = ReadyText;
using TG = TimeoutGroup;
using OG = OptionGroup;
using UK = UnlockKind;

// The blocks from 1984 on hold data the device rearranges after writing; it
// answers them with the block hash, and the 32 blocks 1984..2015 are its own.
constexpr CompareLayout Compare17ECA8() {
    // Because hashFromBlock is 1984, the table is needed for blocks 0 to 1983 only, although 12187
    // blocks are compared: 1984 entries from 0x17CD60 end at 0x17EC60, just below the record at
    // 0x17EC64.
    CompareLayout l = Row(0, 0).Table(12187, 12187, High3(), 0x17CD60).Compare();
    l.hashFromBlock = 1984;
    // Verification expects the hash even for the blocks below 1984 that comparison takes from the
    // table. hashSeedAdd stays 0, so the seed is the image offset 128q.
    l.hashWhenVerifying = true;
    // Both ends are included; the skipped region covers image offsets 0x3E000 to 0x3EFFF. Only
    // comparison leaves it out.
    l.skipFirst = 1984;
    l.skipLast = 2015;
    l.letterCFromBlock = 1984;
    return l;
}
// The blocks from 1984 on belong to the second unit, asked with 'L' alone.
constexpr CompareLayout Compare143E44() {
    // Block 1984 becomes address 0 on route 1, and block 1985 address 0x80. The expected values
    // still come from one table running through both units: 10048 entries from 0x13A100 end at the
    // record, 0x143E00.
    CompareLayout l = Row(0, 0).Table(10048, 10048, High3SecondUnit(1984), 0x13A100).Compare();
    l.letterLAlways = true;
    return l;
}
// The blocks from 0x128E00 on are expected by hash, seeded from 0x124600 below their address.
constexpr CompareLayout Compare1354B4() {
    // The table has room for 9500 entries before the record at 0x135470, so the last 100 of the
    // 9600 verified blocks cannot be looked up there.
    CompareLayout l = Row(0, 0).Table(9500, 9600, High3(), 0x12C000).Compare();
    // Gives block 9500, the first one past the table. Comparison stops at block 9499, so the hash
    // matters only when verifying.
    l.hashFromBlock = 0x128E00 / 128;
    // The negative offset is stored modulo 2^32 and the later addition wraps back: block 9500 gets
    // the seed 0x128E00 - 0x124600 = 0x4800.
    l.hashSeedAdd = static_cast<uint32_t>(-0x124600);
    return l;
}

// Most classes keep the record in the last 64 payload bytes (L - 68); the lengths
// ending in 0x4B, 0x6B, 0x8B, 0xCB and 0xEB come from builds that put 7 option
// bytes behind it (L - 75); 0x7004, 0xE004, 0x1E004 and 0x80004 keep it near the
// start of the payload, their last pages being the loader's own.
constexpr std::array<SizeClass, kSizeClassCount> kRows = {{
    Row(0x194B, 0x1900).Hash(50, High3(0x8700), 0x8700).Write(50, 0, High3(0x8700), 327)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).OptionPairsCompared(5).BlankBlocksWritten()
        .Finish(FinishKind::CopyIntoPlace),
    Row(0x214B, 0x2100).Table(64, 64, High3(0x8000), 0x2000, 20).Write(64, 20, High3(0x8000), 372)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).OptionPairsCompared(5).BlankBlocksWritten()
        .Finish(FinishKind::CopyIntoPlace),
    Row(0x63C8, 0x6384).Table(192, 192, High3(), 0x6080).Write(193, 0, High3(), 1).Time(TG::A),
    Row(0x7004, 0).Rolling(224, Low2(0x8000)).Write(224, 0, Low2(0x8000), 64)
        .Ready(RT::Upper).Time(TG::E).OptionBytesAtIdentification(),
    Row(0x73C4, 0x7380).Table(224, 224, High3(), 0x7000).Write(224, 0, High3(), 3)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0x8004, kRecordByFingerprint).Rolling(256, Low2()).Write(256, 0, Low2(), 64)
        .Classic(RandomCheck::Start8004, LoaderTiming::None),
    Row(0x844B, 0x8400).Table(256, 256, High3Split(0x8000, 1024), 0x8000, 20).Write(256, 20, High3(0x8000), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).PlainOptionBytes().BlankBlocksWritten()
        .Finish(FinishKind::CopyIntoPlace),
    Row(0x886B, 0x8820).Table(256, 256, High3Split(0x8000, 256), 0x8400, 20).Write(256, 20, High3(0x8000), 69)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).BlankBlocksWritten().Finish(FinishKind::CopyIntoPlace),
    Row(0xD6C4, 0xD680).Table(416, 416, High3(), 0xD000).Write(416, 0, High3(), 39)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ThreeRegisters).OptionRegister3(0xF8).Unlock(UK::OptionKeys),
    Row(0xE004, 0).Rolling(448, Low2(0x1000)).Write(448, 0, Low2(0x1000), 32)
        .Ready(RT::Upper).Time(TG::E).OptionBytesAtIdentification(),
    Row(0xE744, 0xE700).Table(448, 448, High3(), 0xE000).Write(448, 0, High3(), 36)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0xF7C4, 0xF780).Table(480, 480, High3(), 0xF000).Write(480, 0, High3(), 35)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeysReversed),
    Row(0x10004, kRecordByFingerprint).Rolling(512, Low2()).Write(512, 0, Low2(), 32)
        .Classic(RandomCheck::Start10004, LoaderTiming::ReloadValue),
    Row(0x1084B, 0x10800).Table(512, 512, High3Split(0x8000, 1024), 0x10000, 20).Write(512, 20, High3(0x8000), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).PlainOptionBytes().BlankBlocksWritten()
        .Finish(FinishKind::CopyIntoPlace),
    Row(0x19CCB, 0x19C80).Table(800, 800, High3(0x9000), 0x19000).Write(800, 0, High3(0x9000), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).BlankBlocksWritten().Finish(FinishKind::LockOptions),
    Row(0x1CE44, 0x1CE00).Table(896, 896, High3(), 0x1C000).Write(896, 0, High3(), 16)
        .Ready(RT::Dash).Time(TG::A),
    Row(0x1D684, 0x1D640).Table(912, 912, High3(), 0x1C800).Write(912, 0, High3(), 16)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0x1E004, 0xF0).Rolling(960, Low3()).Write(960, 0, Low3(), 17)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0x203EB, 0x203A0).Table(1000, 1000, High3(0x8C00), 0x1F400).Write(1000, 0, High3(0x8C00), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).BlankBlocksWritten(),
    Row(0x2104B, 0x21000).Table(1024, 1024, High3Split(0x8000, 1024), 0x20000, 20).Write(1024, 20, High3(0x8000), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).BlankBlocksWritten().Finish(FinishKind::CopyIntoPlace),
    Row(0x2188B, 0x21840).Table(1040, 1040, High3Split(0x8000, 1024), 0x20800, 20)
        .Write(1040, 20, High3Split(0x8000, 1024), 32)
        .Ready(RT::Upper).Time(TG::C).Options(OG::OptionBytes).BlankBlocksWritten().Finish(FinishKind::CopyIntoPlace),
    Row(0x3DE44, 0x3DE00).Table(1888, 1920, High3(), 0x3C000).Write(1920, 0, High3(), 7)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0x3FF44, 0x3FF00).Table(1984, 1984, High3(), 0x3E000).Write(1984, 0, High3(), 8)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ThreeRegisters).OptionRegister3(0xFC).Unlock(UK::OptionKeys),
    Row(0x3FFC8, 0x3FF84).Table(1984, 1985, High3(), 0x3E080).Write(1985, 0, High3(), 128)
        .Time(TG::A).Options(OG::OptionBlock),
    Row(0x7FE44, 0x7FE00).Table(3936, 3968, High3(), 0x7C000).Write(3968, 0, High3(), 8)
        .Ready(RT::Dash).Time(TG::A),
    Row(0x80004, 0x44).Rolling(4096, Low3()).Write(4096, 0, Low3(), 4)
        .Ready(RT::ContainsSpReady).Time(TG::D).Unlock(UK::BlockUnlock),
    Row(0x81F44, 0x81F00).Table(4032, 4032, High3(), 0x7E000).Write(4032, 0, High3(), 4)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0xE80C4, 0xE8080).Table(7168, 7200, High3(), 0xE1000).Write(7200, 0, High3(), 2)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ProtectionFlag),
    // Its check table at 0xF9000 holds 7936 entries before the version record at
    // 0x100C00: the verification asks no more blocks than it compares.
    Row(0x100C44, 0x100C00).Table(7936, 7936, High3(), 0xF9000).Write(7968, 0, High3(), 2)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ProtectionFlag),
    Row(0x100CC4, 0x100C80).Table(7936, 7968, High3(), 0xF9000).Write(7968, 0, High3(), 2)
        .Ready(RT::Dash).Time(TG::A).Unlock(UK::FlashKeys),
    Row(0x103E44, 0x103E00).Table(8064, 8064, High3(), 0xFC000).Write(8064, 0, High3(), 2)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ProtectionFlag).Finish(FinishKind::LockWithKeys),
    Row(0x104EC4, 0x104E80).Table(8064, 8096, High3(), 0xFD000).Write(8096, 0, High3(), 2)
        .Ready(RT::Dash).Time(TG::A).Options(OG::ProtectionFlag),
    Row(0x1354B4, 0x135470).Edit(Compare1354B4()).Write(9600, 0, High3(), 52)
        .Time(TG::B).BlankBlocksWritten(),
    // The blocks from 1985 on are written to the second unit.
    Row(0x143E44, 0x143E00).Edit(Compare143E44()).Write(10050, 0, High3SecondUnit(1985), 64)
        .Time(TG::A).Options(OG::OptionBlock),
    Row(0x17ECA8, 0x17EC64).Edit(Compare17ECA8()).Write(12187, 0, High3(), 6)
        .Time(TG::A).Options(OG::OptionBlock).EraseArgument(0x18),
    Row(0x20BE44, 0x20BE00).Table(16256, 16256, High3(), 0x1FC000).Write(16256, 0, High3(), 1)
        .Ready(RT::Dash).Time(TG::B).Options(OG::ProtectionFlag).Finish(FinishKind::LockWithKeys),
}};

// Every other image of the classic kind: 32 KiB in 256 blocks.
constexpr SizeClass kOther = Row(0, 0).Rolling(256, Low2()).Write(256, 0, Low2(), 64);

}  // namespace

// A new row also needs kSizeClassCount raised: with too small a count the initialiser does not
// compile, and with too large a one the array ends in rows of length 0. The copy is a constant
// initialisation, so other static objects can use the table during their own construction.
const std::array<SizeClass, kSizeClassCount> kSizeClasses = kRows;

// A plain scan that does not depend on the rows being sorted.
const SizeClass* FindSizeClass(int64_t blockLength) {
    // The row's length is widened instead of narrowing the argument, so a negative length, or one
    // such as 0x1000063C8, cannot be mistaken for a class.
    for (const SizeClass& c : kSizeClasses)
        if (static_cast<int64_t>(c.length) == blockLength) return &c;
    return nullptr;
}

ImageSizeClass SizeClassOf(int64_t blockLength) {
    const SizeClass* c = FindSizeClass(blockLength);
    return c ? c->length : 0;
}

// This row has length 0. Unlike the row of 0x8004, it has no shared class flag, no random check
// and a single erase pass.
const SizeClass& OtherSizedImage() { return kOther; }

// Never yields null: class 0 skips the search, and a length without a row ends at the same
// fallback.
const SizeClass& SizeClassRow(ImageSizeClass sizeClass) {
    const SizeClass* c = sizeClass == 0 ? nullptr : FindSizeClass(sizeClass);
    return c ? *c : kOther;
}

// An unknown class gets the text of the fallback row, "ISP ready".
const char* ReadyTextFor(ImageSizeClass c) {
    switch (SizeClassRow(c).ready) {
        case ReadyText::Lower: return "ISP ready";
        case ReadyText::Dash: return "ISP-Ready";
        case ReadyText::Upper: return "ISP READY";
        // This is a fragment to search for, not the full text. "ISP-Ready" contains it too, so
        // callers need ReadyTextIsContained to choose between searching and comparing.
        case ReadyText::ContainsSpReady: return "SP-Ready";
    }
    return "ISP ready";
}

// The group decides both waits, in milliseconds. Only group C asks for the received bytes to be
// shown.
Timeouts TimeoutsOf(TimeoutGroup g) {
    switch (g) {
        case TimeoutGroup::A: return {20000, 1200, false};
        case TimeoutGroup::B: return {30000, 1200, false};
        case TimeoutGroup::C: return {10000, 1200, true};
        case TimeoutGroup::D: return {60000, 1200, false};
        case TimeoutGroup::E: return {60000, 3000, false};
        case TimeoutGroup::None: break;
    }
    // Group None, which the classic rows and the fallback row keep, waits 1200 ms in both cases.
    return {1200, 1200, false};
}

// Takes q as given: a layout's firstBlock is not added here. A splitBlock of 0 means no split, so
// a split at block 0 cannot be expressed.
BlockAddress AddressOfBlock(const BlockAddressing& a, uint32_t q) {
    if (a.splitBlock != 0 && q >= a.splitBlock) return {128 * (q - a.splitBlock) + a.splitBase, a.splitRoute};
    return {128 * q + a.base, 0};
}

// Appends to what `body` already holds. For 0x012345, High3 adds 01 23 45, Low3 adds 45 23 01 and
// Low2 adds 45 23, dropping the upper bits without notice. The bytes are raw and may be zero, so
// the result must be handled by its size, not as a C string.
void AppendAddress(std::string& body, AddrBytes bytes, uint32_t address) {
    auto byte = [&](int shift) { body.push_back(static_cast<char>((address >> shift) & 0xFF)); };
    switch (bytes) {
        case AddrBytes::High3: byte(16); byte(8); byte(0); break;
        case AddrBytes::Low3: byte(0); byte(8); byte(16); break;
        case AddrBytes::Low2: byte(0); byte(8); break;
    }
}

}  // namespace isp
