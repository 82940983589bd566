#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/catalogue.h"

namespace isp {

struct FirmwareStore;

// What the Info command shows: one line per catalogued image with its caption,
// the " v" of every version in one column, and, when the program carries the
// wireless controllers' firmware, the version and build date of each wireless
// device's firmware that the controller image carries inside it. Plain text,
// shared by the information window and the console's --info.

// Where the controller image keeps the record of one embedded firmware: seven
// bytes (model code, major version 0-9, minor version in BCD, year in four BCD
// digits, month and day in BCD) at `offset`. The record counts when its first
// byte is `expectedCode`; its line is then named by `modelIndex`.
struct EmbeddedRecordPlace {
    uint32_t offset;
    uint8_t expectedCode;
    uint8_t modelIndex;
};
constexpr size_t kEmbeddedRecordLength = 7;
constexpr size_t kEmbeddedRecordCount = 39;
std::span<const EmbeddedRecordPlace, kEmbeddedRecordCount> EmbeddedRecordPlaces();

// The model index of a record whose code does not match, and of any model
// without a name.
constexpr uint8_t kUnknownModel = 255;
// The short name (8 to 11 characters) of a wireless device model, "???" for an
// index without one.
std::string_view WirelessModelName(uint8_t modelIndex);

// The two wireless controllers whose firmware carries the embedded records.
std::span<const std::string_view> WirelessControllerModels();
// Whether `caption` names one of them (the name followed by a blank or the end).
bool NamesWirelessController(std::string_view caption);

// One embedded-device line: the model name and a blank, right-aligned in
// `width` characters (longer names stay whole), then "v", the major version as a
// digit, ".", the minor version, " ", the year, "-", month, "-", day. The record
// is read from `image` at `offset`; bytes beyond the image read as 0.
std::string ModelLine(std::span<const uint8_t> image, uint32_t offset, size_t width, uint8_t modelIndex);

struct InfoText {
    std::string text;    // the lines, each ending in "\n"
    int lines = 0;       // lines, the blank one before the records included
    size_t longest = 0;  // characters of the longest line
};

// The Info text of `captions` (the catalogue's, in its order). When the first
// caption names a wireless controller, a blank line and the 39 record lines
// (read from `controllerImage`), sorted by their text without leading blanks,
// follow.
InfoText BuildInfoText(const std::vector<CatalogueCaption>& captions, std::span<const uint8_t> controllerImage);

// The Info text of the program's firmware store. The records come from the
// stored image of the controller the first caption names; without one, from the
// working image.
InfoText BuildInfoText(const FirmwareStore& store);

}  // namespace isp
