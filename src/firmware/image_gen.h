#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/identification.h"

namespace isp {

// Makers of firmware images for tests, the device simulator and the demo. An
// image here is a payload (what a container block carries once descrambled);
// the container framing is the packer's business. The filler bytes are
// deterministic for a given seed, so a test can build the same image twice.

// A 64-byte version record of one of the six formats.
struct RecordSpec {
    uint8_t format = 5;              // 1..6 (any other value is written as it is)
    // "d.dd" for formats 1 to 5; format 6 takes its six digits (M m m b b b)
    // from the digits of this text, "1.23.456" say, padded with '0'.
    std::string version = "1.00";
    std::string date = "2012-03-01";  // "yyyy-mm-dd" (format 6: its eight digits)
    uint16_t deviceType = 0;         // formats 3 and 4: the low byte only
    uint8_t language = kNoLanguage;  // formats 4, 5 and 6
    // The free text field (formats 3 to 6), cut or padded with spaces to 32
    // bytes. For a type without caption: name, NUL, suffix, NUL.
    std::string text;
    // Added to the check byte: 1 gives a record whose check is off by one.
    int checkDelta = 0;

    // Chained setters: RecordSpec().Format(2).Version("1.23").Date("2012-03-01").
    RecordSpec& Format(uint8_t v) { format = v; return *this; }
    RecordSpec& Version(std::string v) { version = std::move(v); return *this; }
    RecordSpec& Date(std::string v) { date = std::move(v); return *this; }
    RecordSpec& Type(uint16_t v) { deviceType = v; return *this; }
    RecordSpec& Language(uint8_t v) { language = v; return *this; }
    RecordSpec& Text(std::string v) { text = std::move(v); return *this; }
    RecordSpec& CheckDelta(int v) { checkDelta = v; return *this; }
};

std::string MakeVersionRecord(const RecordSpec& spec);
// The text field of a record for a device type the caption table does not know.
std::string NamedTextField(const std::string& name, const std::string& suffix);

// A payload for a container block.
struct ImageSpec {
    uint8_t blockKind = 0;            // 0 Sized, 1 RecordAtEnd, 2 RecordAtStart
    ImageSizeClass sizeClass = 0;     // Sized: the class (its length - 4 payload bytes)
    size_t payloadLength = 4096;      // RecordAtEnd and RecordAtStart
    std::optional<RecordSpec> record; // put where identification looks for it
    uint32_t seed = 1;
    // Bytes written last, over filler and record: {payload offset, bytes}.
    std::vector<std::pair<size_t, std::string>> patches;

    ImageSpec& Kind(uint8_t v) { blockKind = v; return *this; }
    ImageSpec& Class(ImageSizeClass v) { blockKind = 0; sizeClass = v; return *this; }
    ImageSpec& Length(size_t v) { payloadLength = v; return *this; }
    ImageSpec& Record(const RecordSpec& v) { record = v; return *this; }
    ImageSpec& Seed(uint32_t v) { seed = v; return *this; }
    ImageSpec& Patch(size_t at, std::string bytes) { patches.emplace_back(at, std::move(bytes)); return *this; }
};

// The payload of `spec`. Filler is pseudo-random; in the last 64 bytes of a
// 32 or 64 KiB image without record and at the record place of every image
// without record the filler starts with 0xFF, which is no record format, so an
// image without record is never identified by chance. A RecordAtStart image gets
// 0xFF at offset 63 (a single-unit image). Empty when such an image cannot be made (a
// Sized image of no known class, or a payload too short for its record).
std::vector<uint8_t> MakeImage(const ImageSpec& spec);

// Payload offset of the version record of `spec`'s image, or nullopt for the 32
// and 64 KiB classes (which use the last 64 bytes first) and unknown classes.
std::optional<size_t> RecordPlace(uint8_t blockKind, ImageSizeClass sizeClass, size_t payloadLength);

// A 32 or 64 KiB image (`size` 32768 or 65536) whose last 128 bytes have the
// fingerprint `fingerprint`: the last three bytes are chosen for it. The last
// record (offset size - 64) is no record unless `lastRecord` is given (no format
// uses the last three bytes of a record, so both hold at once); `secondRecord`,
// when given, goes to offset size - 192. Empty for any other size.
std::vector<uint8_t> MakeFingerprintedImage(size_t size, uint16_t fingerprint, uint32_t seed = 1,
                                            const std::optional<RecordSpec>& secondRecord = std::nullopt,
                                            const std::optional<RecordSpec>& lastRecord = std::nullopt);

// The fingerprint of the build with `versionWord` in `table` (its first row), or
// nullopt. The prototype build: FingerprintOfPrototype.
std::optional<uint16_t> FingerprintOfBuild(uint16_t versionWord, const FingerprintTable& table = BuiltInFingerprints());
std::optional<uint16_t> FingerprintOfPrototype(const FingerprintTable& table = BuiltInFingerprints());

// "2.01" and a crystal -> the version word (0x8201 for 24 MHz); nullopt when the
// text is not d.dd.
std::optional<uint16_t> VersionWordOf(const std::string& version, bool crystal24MHz);

}  // namespace isp
