#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace isp {

// Firmware images of the two record kinds as the device simulator's loaders
// keep them, for tests, the simulator and the demo (see image_gen.h for the
// Sized kinds). The program never relies on what is inside beyond its own
// rules; the simulated loaders do:
//
// - a loader answers "W" with the last 64 bytes of the data it was written,
//   which repeat the image's version record;
// - it answers "I" with the CRC-32/MPEG-2 of those data blocks, most
//   significant byte first, which the image carries where the program expects
//   the check of the whole firmware.

// The check a loader answers to "I" for the data blocks it holds.
uint32_t RecordDataCheck(const uint8_t* data, size_t n);

// A RecordAtEnd payload: `blocks` data blocks of 128 bytes, the check (4
// bytes) and the version record (64 bytes), so BlockLength - 72 is 128 blocks.
// Empty when `version` is not d.dd or there are no blocks.
std::vector<uint8_t> MakeRecordFirmware(uint16_t type, const std::string& version, uint32_t blocks,
                                        uint32_t seed = 1, uint8_t language = 255);

// One unit of a device of several units (a panel and the processors behind it).
struct UnitImageSpec {
    std::string version = "1.00";
    uint32_t blocks = 16;  // data blocks of 128 bytes
    // The unit's erase list (after its count byte) as the erase command carries it;
    // for the main unit its first byte is the number of blocks its blank check covers.
    std::vector<uint8_t> eraseList = {1};
};

// A RecordAtStart payload of several units (image byte 63 = 0): a table of one
// 128-byte entry per unit (data offset, block count, the check the unit
// answers to "I", its erase list at +12, its version record at +64), one
// empty entry, then each unit's data. Every record names `type`. Empty when a
// version is not d.dd, a unit has no blocks, or an erase list is longer than
// 50 bytes (it would reach the layout byte or the record).
std::vector<uint8_t> MakeMultiUnitImage(uint16_t type, const std::vector<UnitImageSpec>& units, uint32_t seed = 1,
                                        uint8_t language = 255);

// Where unit `u` of such an image keeps its data, and how many blocks.
struct UnitPlace {
    size_t offset = 0;
    uint32_t blocks = 0;
};
UnitPlace UnitPlaceOf(const std::vector<uint8_t>& image, uint32_t unit);

}  // namespace isp
