#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/size_classes.h"

namespace isp {

// Identification of firmware images: where an image keeps its 64-byte version
// record, the six record formats the device families have used over the years,
// the fingerprints of old 32 and 64 KiB builds that carry no usable record, and
// the captions of the device types. The same parsing serves records read back
// from a device's loader and records of expander images.

// ---------------------------------------------------------------- size classes

// Images of block kind Sized (container marker kind 0) are identified by their
// size class (core/size_classes.h): the length alone says where the version
// record lies.

// ------------------------------------------------------------ version records

constexpr size_t kVersionRecordSize = 64;
constexpr uint8_t kNoLanguage = 255;

enum class VersionKind : uint8_t {
    Prototype = 0,      // the one prototype build found by fingerprint
    Unidentified = 1,   // nothing recognised
    Fingerprinted = 2,  // an old build known by its fingerprint
    Recorded = 3,       // a valid version record
};

// The parsed version: a text of at most 255 bytes whose first byte is the low
// byte of the image's device type (or 0), whose second byte is the VersionKind
// and whose remaining bytes are the version text. The engine compares and
// patches these bytes directly (device against file), so they are kept as one
// byte string.
struct VersionInfo {
    std::string Bytes;

    VersionInfo();  // 0, Unidentified, "unknown"
    VersionInfo(uint8_t typeLow, VersionKind kind, std::string_view text);

    uint8_t TypeLow() const { return static_cast<uint8_t>(Bytes.size() > 0 ? Bytes[0] : 0); }
    VersionKind Kind() const;  // Unidentified when the byte holds no known kind
    std::string_view Text() const;  // from the third byte on
    bool operator==(const VersionInfo&) const = default;
};

// The two names a record gives for a device type that the caption table does
// not know (its text field holds name NUL suffix NUL). Every ParseVersionRecord
// resets them; DeviceCaption falls back to RecordDeviceName. Kept by the session.
struct RecordNames {
    std::string RecordDeviceName;
    std::string RecordNameSuffix;
};

// What identification finds in a record or an image.
struct Identity {
    VersionInfo Version;
    uint16_t ImageDeviceType = 0;      // 0 when the record names none
    uint8_t LanguageCode = kNoLanguage;
    // Set only by the fingerprint path (32 and 64 KiB images, fingerprint
    // replies of old loaders): whether the build runs on a 24 MHz crystal.
    std::optional<bool> Crystal24MHz;
};

// The 64 bytes of `image` from payload offset `offset`, NUL bytes included. An
// offset whose 64 bytes do not all lie inside the buffer (a RecordAtEnd block
// shorter than a record, say) gives an empty text, which is not a record.
std::string ExtractRecord(std::span<const uint8_t> image, int64_t offset);

// Parses one 64-byte record (any other length is not a record and yields the
// unidentified result). Resets and may set `names`.
Identity ParseVersionRecord(std::string_view record, RecordNames& names);

// ----------------------------------------------------------------- languages

// Code 0..30 from the names in a text ("ENGLISH", "POLISH" ...): names are tried
// in code order and the last one found wins; `code` keeps its value when none is
// found. Code 28 has no name and comes only from a record's language byte.
void LanguageFromName(std::string_view text, uint8_t& code);
// "PL", "EN" ... for 0..30; "?? (" + decimal code + ")" for anything else.
std::string LanguageAbbreviation(uint8_t code);
constexpr uint8_t kLanguageCount = 31;

// -------------------------------------------------------------- fingerprints

// The fingerprint of a 32 or 64 KiB image: the frame rolling check run over its
// last 128 bytes from the start values 0x9B and 0x45; first byte * 256 + second.
uint16_t ImageFingerprint(std::span<const uint8_t> last128);

// One known build: fingerprint -> version word (bit 15 = 24 MHz crystal, bits
// 8..11 major digit, bits 4..7 and 0..3 the minor digits), or the prototype.
struct FingerprintEntry {
    uint16_t Fingerprint = 0;
    uint16_t VersionWord = 0;
    bool Prototype = false;
};

class FingerprintTable {
public:
    // False (and the table unchanged) when the fingerprint is already known.
    bool Add(const FingerprintEntry& entry);
    const FingerprintEntry* Find(uint16_t fingerprint) const;
    size_t Size() const { return entries_.size(); }
    const std::vector<FingerprintEntry>& Entries() const { return entries_; }  // sorted by fingerprint

private:
    std::vector<FingerprintEntry> entries_;
};

// Adds the rows of a fingerprint data text to `table`. One row per line:
//   <fingerprint> <version word>      e.g. 0x012C 0x0537
//   <fingerprint> prototype
// in hexadecimal (with or without 0x); '#' starts a comment; blank lines are
// skipped. Returns an empty text on success, else a message naming the first
// bad line (malformed, or a fingerprint already in the table).
std::string LoadFingerprintRows(std::string_view text, FingerprintTable& table);

// The table the program carries: the rows built into this module plus those of
// data/fingerprints.txt (embedded at build time). Immutable.
const FingerprintTable& BuiltInFingerprints();

// "2.01 24MHz" for the version word 0x8201; a digit nibble above 9 prints "?".
std::string FingerprintVersionText(uint16_t versionWord);

// Identification by fingerprint: first the second record (`secondRecord`); if it
// is not Recorded, the table decides (Fingerprinted, Prototype or Unidentified).
// A fingerprinted build never names its device type.
Identity LookupFingerprint(std::string_view secondRecord, uint16_t fingerprint, RecordNames& names,
                           const FingerprintTable& table = BuiltInFingerprints());

// ------------------------------------------------------------ whole images

// Identifies the image in `image` (the working buffer, payload at offset 0) of a
// container block of `blockKind` (0 Sized, 1 RecordAtEnd, 2 RecordAtStart) and
// `blockLength`: RecordAtEnd at BlockLength - 68, RecordAtStart at 64, Sized by
// its size class; the 32 and 64 KiB classes by their last record, else by the
// fingerprint of their last 128 bytes with the record at S - 192 as the second
// record. A Sized length that is no class gives the unidentified result.
Identity IdentifyImage(std::span<const uint8_t> image, uint8_t blockKind, int32_t blockLength,
                       RecordNames& names, const FingerprintTable& table = BuiltInFingerprints());

// ----------------------------------------------------------------- captions

constexpr uint16_t kMaxDeviceType = 314;
constexpr size_t kCaptionCount = 270;

// The caption table's own caption of `type` ("Keypad KP-14" ...), or nullptr.
const char* TableCaption(uint16_t type);
// The processor suffix of `type` (" (STM8S103)" ...), empty for most types.
std::string_view ProcessorSuffixOf(uint16_t type);

// The caption of a device type: the table's caption; else RecordDeviceName when
// it is not empty and type is not 0; else "???" and `type` := 0. Sets
// `processorSuffix` (when given) to the table's suffix, else empty; callers
// append it wherever they show the caption.
std::string DeviceCaption(uint16_t& type, const RecordNames& names, std::string* processorSuffix = nullptr);

}  // namespace isp
