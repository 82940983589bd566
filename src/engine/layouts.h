#pragma once
#include <cstdint>
#include <string>

namespace isp {

// Memory layouts of the device families, chosen by the size class of the image
// (its BlockLength in hex for images without a version record kind). A block
// is 128 image bytes; block q covers image offsets 128q .. 128q + 127.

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

// Where the expected check value of a block comes from.
enum class Expectation : uint8_t {
    Table,    // a table of 4-byte values stored inside the image
    Hash,     // the 32-bit block hash
    Rolling,  // the rolling check with complements
};

struct CompareLayout {
    uint32_t sizeClass = 0;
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
    // Block check requests: 'L' normally, 'C' from this block on (0 = never) and in verify
    // mode; a class may force 'L' always.
    uint32_t letterCFromBlock = 0;
    bool letterLAlways = false;
};

// The compare layout of a Sized image of `sizeClass`; classes without a row of
// their own get the row of the classic 256-block devices.
const CompareLayout& CompareLayoutFor(uint32_t sizeClass);

struct WriteLayout {
    uint32_t sizeClass = 0;
    uint32_t blocks = 256;
    uint32_t firstBlock = 0;
    BlockAddressing addr;
    uint16_t blankStep = 64;  // what one progress '.' of the blank check adds (scale 8192)
};
const WriteLayout& WriteLayoutFor(uint32_t sizeClass);

// Size classes whose blocks of only 0xFF are still written.
bool WritesBlankBlocks(uint32_t sizeClass);
// Erase passes of a Sized image: two for the classic 32 and 64 KiB classes.
int ErasePassesFor(uint32_t sizeClass);

// The text a ready loader sends after "Start ISP mode", by size class and type.
// For the 0x80004 family the text only has to contain it (ReadyTextIsContained).
const char* ReadyTextFor(uint32_t sizeClass, uint16_t deviceType);
bool ReadyTextIsContained(uint32_t sizeClass);

// Size classes with special steps.
constexpr uint32_t kClass32K = 0x8004;
constexpr uint32_t kClass64K = 0x10004;

}  // namespace isp
