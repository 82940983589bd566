#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/container.h"

namespace isp {

// Bundles: a copy of the program with a container of images appended. What
// isp-pack builds and lists; the program itself only reads them.

struct PackImage {
    std::string path;
    std::optional<uint8_t> kind;  // none: Sized when its length + 4 is a size class, else RecordAtEnd
};

struct PackedBlock {
    std::string path;
    uint8_t kind = 0;
    size_t payloadLength = 0;
};

struct PackReport {
    size_t programBytes = 0;     // bytes of the base kept (its executable image)
    size_t droppedBytes = 0;     // an earlier container cut from the base
    bool knownFormat = false;    // the base is an ELF or PE file
    std::vector<PackedBlock> blocks;
};

// The kind an image of `payloadLength` bytes gets, or an error text when the
// image cannot be carried that way (too long, a sized image of no known length).
std::optional<uint8_t> KindForImage(size_t payloadLength, std::optional<uint8_t> requested, std::string& error);

// The record kind of an image that is no size class: RecordAtEnd when a valid
// version record fills its last 64 bytes, else RecordAtStart when one lies at
// offset 64, else RecordAtEnd (no record anywhere: the program will ask which
// device it is for).
uint8_t RecordKindOf(std::span<const uint8_t> payload);

// Writes `out`: the base executable cut back to its executable image, then one
// block per image in the order given. An image without a kind is Sized when it
// is a size class, else filed by RecordKindOf. Returns false with `error` set, leaving
// no output file behind.
bool BuildBundle(const std::string& base, const std::string& out, const std::vector<PackImage>& images,
                 PackReport& report, std::string& error);

// A resource image file (scrambled payload and check) of one image.
bool BuildResource(const std::string& image, const std::string& out, std::string& error);

// One block of a bundle as the program would find it.
struct BlockListing {
    uint32_t number = 0;
    int64_t offset = 0;  // of the block's length field end (payload start)
    uint8_t kind = 0;
    int32_t blockLength = 0;
    bool checkHolds = false;
    bool sizeClassKnown = true;  // sized blocks only
    uint16_t deviceType = 0;     // from the version record; 0 when none
    std::string caption;         // of that type ("???" when none)
    std::string versionText;     // " v1.23 2012-03-01" or " ???"
    // An earlier block fails to load (its check, its size class): the program
    // stops reading there and never reads this one, so nothing of it is checked.
    bool neverRead = false;
};

// Every block from `start` on, found as the program finds them. Stops at the
// end of the file or at a length that cannot be followed.
std::vector<BlockListing> ListBundle(const std::string& path, int64_t start, std::string& error);

// "Sized", "RecordAtEnd", "RecordAtStart".
const char* KindName(uint8_t kind);

}  // namespace isp
