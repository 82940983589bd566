#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace isp {

// The size classes: images of block kind Sized carry no length or type of
// their own; their BlockLength (payload + 4) is one of a few lengths, one per
// flash layout of a device family. A class is named by that length (0x63C8).
// Everything keyed by the class is one row of kSizeClasses: where the image
// keeps its version record, how its blocks are compared and written, the
// loader's ready text, time-outs, option registers, flash unlock, erase
// passes and finishing commands. Program, link and simulator read the same rows.
//
// Adding a class: one row in size_classes.cpp (in order of length), with the
// layouts written with the helpers there; the identification accepts the
// length from then on.

using ImageSizeClass = uint32_t;  // 0 means "no class"

constexpr ImageSizeClass kSizeClass32K = 0x8004;   // 32,768 payload bytes
constexpr ImageSizeClass kSizeClass64K = 0x10004;  // 65,536 payload bytes

// The record offset of the 32 and 64 KiB classes: their images are identified
// by the last record or, failing that, by their fingerprint.
constexpr int64_t kRecordByFingerprint = -1;

// ---------------------------------------------------------------- block addresses
// A block is 128 image bytes; block q covers image offsets 128q .. 128q + 127.

// How the address of a block travels in a request.
enum class AddrBytes : uint8_t {
    High3,  // three bytes, most significant first
    Low3,   // three bytes, least significant first
    Low2,   // two bytes, least significant first
};

struct BlockAddressing {
    AddrBytes bytes = AddrBytes::Low2;
    uint32_t base = 0;        // A = 128q + base
    uint32_t splitBlock = 0;  // 0 = none; from this block on A = 128(q - splitBlock) + splitBase
    uint32_t splitBase = 0;
    uint8_t splitRoute = 0;   // route of the blocks from splitBlock on
};

// The address of block q and the route it is sent on.
struct BlockAddress {
    uint32_t address;
    uint8_t route;
};
BlockAddress AddressOfBlock(const BlockAddressing& a, uint32_t q);
// Appends the address bytes of `address` in the layout's order.
void AppendAddress(std::string& body, AddrBytes bytes, uint32_t address);

// ---------------------------------------------------------------- layouts

// Where the expected check value of a block comes from.
enum class Expectation : uint8_t {
    Table,    // a table of 4-byte values stored inside the image
    Hash,     // the 32-bit block hash
    Rolling,  // the rolling check with complements
};

struct CompareLayout {
    uint32_t blocks = 256;        // blocks compared
    uint32_t verifyBlocks = 256;  // blocks verified after writing
    uint32_t firstBlock = 0;
    BlockAddressing addr;
    Expectation expect = Expectation::Rolling;
    uint32_t tableAt = 0;
    // Blocks from this one on are expected by hash instead of the table (0 = never).
    uint32_t hashFromBlock = 0;
    bool hashWhenVerifying = false;  // verify mode expects every block by hash
    uint32_t hashSeedAdd = 0;        // seed = 128q + hashSeedAdd (modulo 2^32)
    // Compare mode skips these blocks (a region the device rewrites itself); 0 = none.
    uint32_t skipFirst = 0, skipLast = 0;
    // Block check requests: 'L' normally, 'C' from this block on (0 = never) and in
    // verify mode; a class may force 'L' always.
    uint32_t letterCFromBlock = 0;
    bool letterLAlways = false;
};

struct WriteLayout {
    uint32_t blocks = 256;
    uint32_t firstBlock = 0;
    BlockAddressing addr;
    uint16_t blankStep = 64;  // what one progress '.' of the blank check adds (scale 8192)
};

// ---------------------------------------------------------------- what else the class decides

// The text a ready loader sends after "Start ISP mode".
enum class ReadyText : uint8_t {
    Lower,           // "ISP ready"
    Dash,            // "ISP-Ready"
    Upper,           // "ISP READY"
    ContainsSpReady, // the text only has to contain "SP-Ready"
};

// Time-out groups of the command exchange.
enum class TimeoutGroup : uint8_t { None, A, B, C, D, E };
struct Timeouts {
    uint32_t longMs;
    uint32_t shortMs;
    bool showsErrorBytes;  // the retry question shows the bytes that did arrive
};
Timeouts TimeoutsOf(TimeoutGroup g);

// The option registers of the class's processor.
enum class OptionGroup : uint8_t {
    None,
    OptionBytes,     // 1: seven option bytes, read with "5"
    ThreeRegisters,  // 2: three registers
    OptionBlock,     // 3: an option block
    ProtectionFlag,  // 4: a protection flag
};

// How the option bytes of group 1 travel: most of these processors keep each
// register beside its complement; the low-power series keeps them plain, has
// its memory key registers at other addresses and another protection sense.
enum class OptionBytesKind : uint8_t {
    Paired,  // value and complement; protected unless the protection byte is 0xAA
    Plain,   // values alone; protected when the protection byte is 0xAA
};

// The unlock sequence the flash needs before it is erased.
enum class UnlockKind : uint8_t {
    None,
    FlashKeys,          // the flash keys, most significant byte first
    FlashKeysReversed,  // the program-memory keys, least significant byte first
    OptionKeys,         // the flash keys through the option command (sets FlashUnlocked)
    BlockUnlock,        // the block-unlock command pair
};

// How the loader is told the timing of its flash operations.
enum class LoaderTiming : uint8_t {
    None,
    Fixed,        // "Z" 0x08
    ReloadValue,  // 0x8A and a timer reload value (doubled for 24 MHz builds)
};

// The random check block of the classic loaders, and whose starting value it takes.
enum class RandomCheck : uint8_t { None, Start8004, Start10004 };

// What follows a successful write.
enum class FinishKind : uint8_t {
    None,
    CopyIntoPlace,  // "2": the loader copies the written image into place
    LockOptions,    // 0xCC 'V' 0xAE
    LockWithKeys,   // 0xCC and the two flash key words
};

struct SizeClass {
    ImageSizeClass length;  // BlockLength L = payload bytes + 4
    int64_t recordOffset;   // payload offset of the version record, or kRecordByFingerprint
    CompareLayout compare;
    WriteLayout write;
    ReadyText ready;
    TimeoutGroup timeouts;
    OptionGroup options;
    // Group 1: how the registers travel, and how many of the seven pairs the
    // image's option bytes decide (the smallest processors have five).
    OptionBytesKind optionBytes;
    uint8_t optionPairsCompared;
    // Group 2: the value register 3 must hold (registers 1 and 2 take 1 and 0xF8).
    uint8_t optionRegister3;
    UnlockKind unlock;
    uint8_t erasePasses;
    // The 32 and 64 KiB classes share one class flag: the classic loaders,
    // identified by fingerprint where the image carries no record.
    bool sharedClassFlag;
    bool writesBlankBlocks;           // blocks of only 0xFF are written too
    LoaderTiming timing;
    RandomCheck randomCheck;
    bool optionBytesAtIdentification; // the option bytes are checked right after identification
    uint8_t eraseArgument;            // appended to the erase and blank-check requests (0: none)
    FinishKind finish;
};

constexpr size_t kSizeClassCount = 36;
extern const std::array<SizeClass, kSizeClassCount> kSizeClasses;

// The row of `blockLength`, or nullptr when it is no known class.
const SizeClass* FindSizeClass(int64_t blockLength);
// The class of `blockLength`, or 0 when it is no known class.
ImageSizeClass SizeClassOf(int64_t blockLength);
// The row that serves a class that has none of its own (any other image of the
// classic kind: 32 KiB in 256 blocks).
const SizeClass& OtherSizedImage();
// The row of `sizeClass`, or OtherSizedImage.
const SizeClass& SizeClassRow(ImageSizeClass sizeClass);

// Shorthands for what the steps read most.
inline const CompareLayout& CompareLayoutFor(ImageSizeClass c) { return SizeClassRow(c).compare; }
inline const WriteLayout& WriteLayoutFor(ImageSizeClass c) { return SizeClassRow(c).write; }
const char* ReadyTextFor(ImageSizeClass c);
inline bool ReadyTextIsContained(ImageSizeClass c) { return SizeClassRow(c).ready == ReadyText::ContainsSpReady; }

}  // namespace isp
