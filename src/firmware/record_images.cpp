/*
 * Builds synthetic firmware images in two layouts: one unit with its check and record behind the
 * data, or a table of units in front of their data. In both, the version record is copied over the
 * end of the filler before the check is computed, so the check covers the record as well. Invalid
 * input gives an empty vector, not an exception.
 */
#include "firmware/record_images.h"

#include <algorithm>

#include "firmware/image_gen.h"
#include "link/checks.h"

namespace isp {

namespace {

constexpr size_t kBlock = 128;
constexpr size_t kRecord = 64;
constexpr size_t kEraseListAt = 12;
constexpr size_t kLayoutByte = 63;

bool ValidVersion(const std::string& v) {
    return v.size() == 4 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9' &&
           v[3] >= '0' && v[3] <= '9';
}

void PutLe32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A read past the end gives 0, so UnitPlaceOf reports a unit beyond the image as offset 0 with 0
// blocks.
uint32_t Le32(const std::vector<uint8_t>& image, size_t at) {
    if (at + 4 > image.size()) return 0;
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
}

// Filler data of `blocks` blocks ending with a copy of `record`.
std::vector<uint8_t> UnitData(uint32_t blocks, uint32_t seed, const std::string& record) {
    ImageSpec s;
    s.Kind(1).Length(blocks * kBlock + 68).Seed(seed);
    // The resize sets the size to blocks * 128 whatever MakeImage returned. The copy then starts
    // 64 bytes before the end, so callers must rule out 0 blocks and the record must not exceed 64
    // bytes.
    std::vector<uint8_t> data = MakeImage(s);
    data.resize(blocks * kBlock);
    std::copy(record.begin(), record.end(), data.end() - static_cast<std::ptrdiff_t>(kRecord));
    return data;
}

}  // namespace

uint32_t RecordDataCheck(const uint8_t* data, size_t n) { return Crc32Mpeg2(data, n); }

std::vector<uint8_t> MakeRecordFirmware(uint16_t type, const std::string& version, uint32_t blocks, uint32_t seed,
                                        uint8_t language) {
    if (!ValidVersion(version) || blocks == 0) return {};
    const std::string record = MakeVersionRecord(RecordSpec().Format(5).Type(type).Version(version).Language(language));
    std::vector<uint8_t> image = UnitData(blocks, seed, record);
    const uint32_t check = RecordDataCheck(image.data(), image.size());
    // The check goes in most significant byte first, unlike the little-endian table fields below.
    // With 16 blocks the data fills 2048 bytes, the record starts at 2052 and the image ends at
    // 2116.
    for (int s = 24; s >= 0; s -= 8) image.push_back(static_cast<uint8_t>(check >> s));
    image.insert(image.end(), record.begin(), record.end());
    return image;
}

std::vector<uint8_t> MakeMultiUnitImage(uint16_t type, const std::vector<UnitImageSpec>& units, uint32_t seed,
                                        uint8_t language) {
    if (units.empty()) return {};
    // Two units give a table of 3 * 128 = 384 bytes, so the data of unit 0 starts at 384.
    const size_t table = (units.size() + 1) * kBlock;
    std::vector<uint8_t> image(table, 0xFF);
    for (size_t u = 0; u < units.size(); ++u) {
        const UnitImageSpec& spec = units[u];
        if (!ValidVersion(spec.version) || spec.blocks == 0) return {};
        const size_t entry = u * kBlock;
        // The list stays in front of the record (and of the layout byte of the first entry).
        if (kEraseListAt + 1 + spec.eraseList.size() > kLayoutByte) return {};
        const std::string record =
            MakeVersionRecord(RecordSpec().Format(5).Type(type).Version(spec.version).Language(language));
        const std::vector<uint8_t> data = UnitData(spec.blocks, seed + static_cast<uint32_t>(u) * 7919, record);
        // The offset is the image size before this unit's data is appended, so this line must stay
        // ahead of the insert at the end of the loop.
        PutLe32(image, entry, static_cast<uint32_t>(image.size()));
        PutLe32(image, entry + 4, spec.blocks);
        PutLe32(image, entry + 8, RecordDataCheck(data.data(), data.size()));
        image[entry + kEraseListAt] = static_cast<uint8_t>(spec.eraseList.size());
        std::copy(spec.eraseList.begin(), spec.eraseList.end(), image.begin() + static_cast<std::ptrdiff_t>(entry + kEraseListAt + 1));
        std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(entry + kRecord));
        image.insert(image.end(), data.begin(), data.end());
    }
    // Byte 63 is free in the first entry: the longest list, 50 bytes, fills 13 to 62, and the
    // record starts at 64.
    image[kLayoutByte] = 0;
    return image;
}

UnitPlace UnitPlaceOf(const std::vector<uint8_t>& image, uint32_t unit) {
    return {Le32(image, size_t{unit} * kBlock), Le32(image, size_t{unit} * kBlock + 4)};
}

}  // namespace isp
