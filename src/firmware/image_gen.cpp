/*
 * Builds synthetic firmware payloads and version records laid out the way identification reads
 * them, so that a wanted result can be produced on demand. The image makers start from seeded
 * filler, put records or 0xFF marks over it, and adjust bytes at the very end when the fingerprint
 * matters. That order counts, because the fingerprint covers the last 128 bytes and a later write
 * there would change it. The lookups go the other way, from a version to the fingerprint of a
 * known build. No state is kept between calls.
 */
#include "firmware/image_gen.h"

#include <algorithm>

#include "link/checks.h"

namespace isp {

namespace {

constexpr uint8_t kErased = 0xFF;  // erased flash; no record format starts with it

// Gives exactly n bytes, which the fixed field offsets of a record rely on: for n = 4, "1.2"
// becomes "1.2" plus one pad byte and "1.234" becomes "1.23".
std::string Fit(const std::string& s, size_t n, char pad) {
    std::string out = s.substr(0, n);
    out.resize(n, pad);
    return out;
}

// Non-digits are dropped before the padding on the right: for n = 6, "1.23.456" gives "123456" and
// "1.23" gives "123000".
std::string DigitsOf(const std::string& s, size_t n) {
    std::string d;
    for (char c : s) {
        if (c >= '0' && c <= '9') d += c;
    }
    return Fit(d, n, '0');
}

// Replaces as many bytes as it writes, so the record keeps its 64 bytes as long as the field ends
// inside it.
void Put(std::string& r, size_t at, const std::string& bytes) { r.replace(at, bytes.size(), bytes); }

// Both ends are included and the sum wraps at 256. The version "1.00" gives 0x31 + 0x2E + 0x30 +
// 0x30 = 0xBF.
uint8_t Sum(const std::string& r, size_t from, size_t to) {
    uint8_t s = 0;
    for (size_t i = from; i <= to; ++i) s = static_cast<uint8_t>(s + static_cast<uint8_t>(r[i]));
    return s;
}

void PutCheck(std::string& r, size_t at, uint8_t sum, int delta) {
    r[at] = static_cast<char>(static_cast<uint8_t>(sum + delta));
}

struct Filler {
    uint32_t state;
    // A xorshift state of 0 would stay 0 forever, so seed 0 is replaced by a fixed nonzero one.
    explicit Filler(uint32_t seed) : state(seed != 0 ? seed : 0x2545F491u) {}
    uint8_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<uint8_t>(state >> 24);
    }
};

std::vector<uint8_t> Filled(size_t n, uint32_t seed) {
    std::vector<uint8_t> image(n);
    Filler f(seed);
    for (uint8_t& b : image) b = f.Next();
    return image;
}

// The image never grows: bytes that would lie past its end are dropped.
void PutBytes(std::vector<uint8_t>& image, size_t at, const std::string& bytes) {
    if (at > image.size()) return;
    const size_t n = std::min(bytes.size(), image.size() - at);
    std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), n, image.begin() + static_cast<std::ptrdiff_t>(at));
}

RollingCheck FingerprintStart() {
    RollingCheck c;
    c.c1 = 0x9B;
    c.c2 = 0x45;
    return c;
}

// Chooses the last three bytes of `image` so that its last 128 bytes have the
// fingerprint `target`. Two bytes would set the first check byte alone; the
// third gives the second check byte 256 more chances. From some check states a
// target cannot be reached in three bytes; the fourth-last byte then changes
// the starting state.
bool SteerLastThree(std::vector<uint8_t>& image, uint16_t target) {
    const size_t size = image.size();
    RollingCheck head = FingerprintStart();
    // The first 125 of the 128 bytes are the same for every try, so they are folded in once.
    for (size_t i = size - 128; i < size - 3; ++i) head.Add(image[i]);
    const uint8_t hi = static_cast<uint8_t>(target >> 8), lo = static_cast<uint8_t>(target);
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        RollingCheck c0 = head;
        c0.Add(static_cast<uint8_t>(b0));
        for (unsigned b1 = 0; b1 < 256; ++b1) {
            RollingCheck c1 = c0;
            c1.Add(static_cast<uint8_t>(b1));
            // The last byte is computed instead of searched, by undoing the rotate-and-add step of
            // the first check byte. With c1.c1 = 0x81 and hi = 0x20, rot is 0x03 and b2 is 0x20 -
            // 0x03 - 9 = 0x14. This formula has to stay in step with RollingCheck::Add; the
            // comparison after the real Add accepts no wrong result.
            const uint8_t rot = static_cast<uint8_t>((c1.c1 << 1) | (c1.c1 >> 7));
            const uint8_t b2 = static_cast<uint8_t>(hi - rot - 9);
            RollingCheck c2 = c1;
            c2.Add(b2);
            if (c2.c1 == hi && c2.c2 == lo) {
                image[size - 3] = static_cast<uint8_t>(b0);
                image[size - 2] = static_cast<uint8_t>(b1);
                image[size - 1] = b2;
                return true;
            }
        }
    }
    return false;
}

// The fourth-last byte wraps at 256, so each of its values gets one search.
void SteerFingerprint(std::vector<uint8_t>& image, uint16_t target) {
    for (int tries = 0; tries < 256 && !SteerLastThree(image, target); ++tries) ++image[image.size() - 4];
}

}  // namespace

// Unwritten bytes stay 0xFF. The highest offset a format writes is 52, the check byte of format 5,
// which leaves the tail free for steering a fingerprint.
std::string MakeVersionRecord(const RecordSpec& spec) {
    std::string r(kVersionRecordSize, static_cast<char>(kErased));
    r[0] = static_cast<char>(spec.format);
    const std::string version = Fit(spec.version, 4, ' ');
    const std::string date = Fit(spec.date, 10, ' ');
    const std::string text = Fit(spec.text, 32, ' ');
    const auto typeHigh = static_cast<char>(spec.deviceType >> 8);
    const auto typeLow = static_cast<char>(spec.deviceType & 0xFF);
    switch (spec.format) {
    case 1:
        Put(r, 1, version);
        PutCheck(r, 5, Sum(r, 1, 4), spec.checkDelta);
        break;
    case 2:
        Put(r, 1, version + " " + date);
        PutCheck(r, 16, Sum(r, 1, 15), spec.checkDelta);
        break;
    case 3:
    case 4:
        r[1] = typeLow;
        Put(r, 2, version + " " + date + " ");
        Put(r, 18, text);
        if (spec.format == 3) {
            // The sum covers the type, version, date and both spaces but not the text, so the text
            // can change without touching the check.
            PutCheck(r, 50, Sum(r, 1, 17), spec.checkDelta);
        } else {
            r[50] = static_cast<char>(spec.language);
            // The language byte lies at 50, outside the summed range, and is therefore added
            // separately.
            PutCheck(r, 51, static_cast<uint8_t>(Sum(r, 1, 17) + spec.language), spec.checkDelta);
        }
        break;
    case 5:
        r[1] = static_cast<char>(spec.language);
        r[2] = typeHigh;
        r[3] = typeLow;
        Put(r, 4, version + " " + date + " ");
        Put(r, 20, text);
        // From here on the format byte at 0 is part of the sum, unlike in formats 1 to 4.
        PutCheck(r, 52, Sum(r, 0, 19), spec.checkDelta);
        break;
    case 6:
        r[1] = static_cast<char>(spec.language);
        r[2] = typeHigh;
        r[3] = typeLow;
        Put(r, 4, DigitsOf(spec.version, 6));
        Put(r, 10, DigitsOf(spec.date, 8));
        Put(r, 18, text);
        PutCheck(r, 50, Sum(r, 0, 17), spec.checkDelta);
        break;
    default:
        break;
    }
    return r;
}

// "AB" and "C" take 5 bytes with their NULs, followed by 27 spaces. Longer names are cut at 32
// bytes, which can remove the closing NUL.
std::string NamedTextField(const std::string& name, const std::string& suffix) {
    std::string field = name;
    field += '\0';
    field += suffix;
    field += '\0';
    return Fit(field, 32, ' ');
}

std::optional<size_t> RecordPlace(uint8_t blockKind, ImageSizeClass sizeClass, size_t payloadLength) {
    switch (blockKind) {
    case 0: {
        const SizeClass* c = FindSizeClass(sizeClass);
        if (c == nullptr || c->recordOffset == kRecordByFingerprint) return std::nullopt;
        return static_cast<size_t>(c->recordOffset);
    }
    case 1:
        if (payloadLength < kVersionRecordSize) return std::nullopt;
        // A payload of 4096 bytes has its record at 4032.
        return payloadLength - kVersionRecordSize;
    case 2:
        // The record occupies offsets 64 to 127, so 128 bytes are the least that hold it.
        if (payloadLength < 2 * kVersionRecordSize) return std::nullopt;
        return kVersionRecordSize;
    default:
        return std::nullopt;
    }
}

std::vector<uint8_t> MakeImage(const ImageSpec& spec) {
    size_t length = spec.payloadLength;
    bool byFingerprint = false;
    if (spec.blockKind == 0) {
        const SizeClass* c = FindSizeClass(spec.sizeClass);
        if (c == nullptr) return {};
        length = c->length - 4;
        byFingerprint = c->recordOffset == kRecordByFingerprint;
    }
    // RecordPlace has no answer for the fingerprint classes, so their last 64 bytes are chosen
    // here.
    std::optional<size_t> place = byFingerprint ? std::optional<size_t>(length - kVersionRecordSize)
                                                : RecordPlace(spec.blockKind, spec.sizeClass, length);
    if (!place) return {};

    std::vector<uint8_t> image = Filled(length, spec.seed);
    if (spec.blockKind == 2) image[63] = kErased;  // one unit, no unit table

    if (spec.record) {
        PutBytes(image, *place, MakeVersionRecord(*spec.record));
    } else {
        image[*place] = kErased;
        if (byFingerprint) {
            image[length - 3 * kVersionRecordSize] = kErased;  // no second record either
            // Random filler must not hit a known build by chance.
            const FingerprintTable& known = BuiltInFingerprints();
            while (known.Find(ImageFingerprint({image.data() + length - 128, 128})) != nullptr) ++image[length - 1];
        }
    }
    // Patches may overwrite the record, the 0xFF marks or the fingerprinted bytes; nothing is
    // adjusted after them.
    for (const auto& [at, bytes] : spec.patches) PutBytes(image, at, bytes);
    return image;
}

std::vector<uint8_t> MakeFingerprintedImage(size_t size, uint16_t fingerprint, uint32_t seed,
                                            const std::optional<RecordSpec>& secondRecord,
                                            const std::optional<RecordSpec>& lastRecord) {
    if (size != 0x8000 && size != 0x10000) return {};
    std::vector<uint8_t> image = Filled(size, seed);
    if (lastRecord) {
        PutBytes(image, size - kVersionRecordSize, MakeVersionRecord(*lastRecord));
    } else {
        image[size - kVersionRecordSize] = kErased;
    }
    if (secondRecord) {
        PutBytes(image, size - 3 * kVersionRecordSize, MakeVersionRecord(*secondRecord));
    } else {
        image[size - 3 * kVersionRecordSize] = kErased;
    }
    // Steering comes after the last record because that record lies within the fingerprinted 128
    // bytes. The second record ends at size - 129, just before them.
    SteerFingerprint(image, fingerprint);
    return image;
}

// Entries are sorted by fingerprint, so when several builds share a version word the lowest
// fingerprint is returned.
std::optional<uint16_t> FingerprintOfBuild(uint16_t versionWord, const FingerprintTable& table) {
    for (const FingerprintEntry& e : table.Entries()) {
        if (!e.Prototype && e.VersionWord == versionWord) return e.Fingerprint;
    }
    return std::nullopt;
}

std::optional<uint16_t> FingerprintOfPrototype(const FingerprintTable& table) {
    for (const FingerprintEntry& e : table.Entries()) {
        if (e.Prototype) return e.Fingerprint;
    }
    return std::nullopt;
}

std::optional<uint16_t> VersionWordOf(const std::string& version, bool crystal24MHz) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 4 || !digit(version[0]) || version[1] != '.' || !digit(version[2]) || !digit(version[3])) {
        return std::nullopt;
    }
    // Each digit fills its own nibble: "5.37" without the crystal bit gives 0x0537.
    return static_cast<uint16_t>((crystal24MHz ? 0x8000 : 0) | (version[0] - '0') << 8 | (version[2] - '0') << 4 |
                                 (version[3] - '0'));
}

}  // namespace isp
