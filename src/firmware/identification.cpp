/*
 * Works out which firmware build an image holds and returns it as an Identity. IdentifyImage
 * chooses from the block kind, or from the size class, where the version record lies;
 * ExtractRecord copies it and ParseVersionRecord believes it only when its digit pattern and byte
 * sum hold. For old sizes without a valid record, LookupFingerprint searches a sorted table for a
 * 16-bit check of the last 128 bytes. Failure is not reported as an error: it shows as a version
 * whose Kind() is Unidentified.
 */
#include "firmware/identification.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "link/checks.h"

namespace isp {

// Read through a plain char pointer without a length, so the embedded text has to end with a NUL.
extern const unsigned char kFingerprintRowsText[];  // data/fingerprints.txt, embedded at build time

// ------------------------------------------------------------ version records

namespace {

constexpr std::string_view kUnknown = "unknown";

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The cast keeps bytes from 128 up positive where char is signed; the sums and comparisons below
// depend on that.
uint8_t At(std::string_view r, size_t i) { return static_cast<uint8_t>(r[i]); }

// Bytes from..to (inclusive) summed modulo 256.
uint8_t SumOf(std::string_view r, size_t from, size_t to) {
    uint8_t s = 0;
    for (size_t i = from; i <= to; ++i) s = static_cast<uint8_t>(s + At(r, i));
    return s;
}

// The version/date pattern at `at`: "d.dd" alone, or "d.dd dddd-dd-dd", where
// every character other than d stands for itself.
bool MatchesPattern(std::string_view r, size_t at, std::string_view pattern) {
    // Tested first, so a pattern that would run past the end of the text fails instead of reading
    // beyond it.
    if (at + pattern.size() > r.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const uint8_t c = At(r, at + i);
        if (pattern[i] == 'd' ? !IsDigit(c) : c != static_cast<uint8_t>(pattern[i])) return false;
    }
    return true;
}

constexpr std::string_view kVersionPattern = "d.dd";
constexpr std::string_view kVersionDatePattern = "d.dd dddd-dd-dd";
// The blank is the sixteenth character of the field in formats 3 to 5. It is checked with the rest
// and later keeps appended free text apart from the date.
constexpr std::string_view kVersionDateSpacePattern = "d.dd dddd-dd-dd ";

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return std::string(s.substr(b, e - b));
}

void AppendText(VersionInfo& v, std::string_view text) {
    // The limit counts the two leading bytes for type and kind as well, so an overlong text loses
    // its tail and never its head.
    v.Bytes.append(text);
    if (v.Bytes.size() > kMaxText) v.Bytes.resize(kMaxText);
}

}  // namespace

VersionInfo::VersionInfo() : VersionInfo(0, VersionKind::Unidentified, kUnknown) {}

// Packs everything into one string: byte 0 is the low byte of the device type, byte 1 the kind,
// and the text starts at index 2. The text is cut so that the whole stays within kMaxText.
VersionInfo::VersionInfo(uint8_t typeLow, VersionKind kind, std::string_view text) {
    Bytes.reserve(2 + text.size());
    Bytes.push_back(static_cast<char>(typeLow));
    Bytes.push_back(static_cast<char>(kind));
    Bytes.append(text.substr(0, kMaxText - 2));
}

VersionKind VersionInfo::Kind() const {
    if (Bytes.size() < 2) return VersionKind::Unidentified;
    const uint8_t k = static_cast<uint8_t>(Bytes[1]);
    // Bytes can be changed from outside the constructor, so a kind byte above 3 is read as
    // Unidentified rather than cast to a value the enum does not name.
    return k <= 3 ? static_cast<VersionKind>(k) : VersionKind::Unidentified;
}

std::string_view VersionInfo::Text() const {
    return Bytes.size() > 2 ? std::string_view(Bytes).substr(2) : std::string_view();
}

std::string ExtractRecord(std::span<const uint8_t> image, int64_t offset) {
    // The offset is compared with the size before the subtraction, which would otherwise wrap
    // round. Callers may pass a negative offset: a block length of 60 gives 60 - 68 = -8, and the
    // empty result is then refused by ParseVersionRecord for its size.
    if (offset < 0 || static_cast<uint64_t>(offset) > image.size() ||
        image.size() - static_cast<size_t>(offset) < kVersionRecordSize) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(image.data()) + offset, kVersionRecordSize);
}

Identity ParseVersionRecord(std::string_view r, RecordNames& names) {
    // Cleared before anything can fail, so names taken from an earlier image do not stay behind
    // when this record is refused.
    names.RecordDeviceName.clear();
    names.RecordNameSuffix.clear();
    Identity id;
    if (r.size() != kVersionRecordSize) return id;

    // Filled before the record is checked. Its use further down hangs on ImageDeviceType, which
    // the cases below set only once pattern and sum hold.
    std::string_view textField;
    switch (At(r, 0)) {
    case 1:
        // For "5.37" the character codes 53 + 46 + 51 + 55 give 205, so byte 5 must be 205.
        if (MatchesPattern(r, 1, kVersionPattern) && SumOf(r, 1, 4) == At(r, 5)) {
            id.Version = VersionInfo(0, VersionKind::Recorded, r.substr(1, 4));
        }
        break;
    case 2:
        if (MatchesPattern(r, 1, kVersionDatePattern) && SumOf(r, 1, 15) == At(r, 16)) {
            id.Version = VersionInfo(0, VersionKind::Recorded, r.substr(1, 15));
        }
        break;
    case 3:
    case 4: {
        textField = r.substr(18, 32);
        if (!MatchesPattern(r, 2, kVersionDateSpacePattern)) break;
        const bool format4 = At(r, 0) == 4;
        // Format 4 keeps the language at 50 and moves the sum to 51, with the language counted in.
        // The cast matters because the addition is done in int: 200 + 100 must become 44 to
        // compare with a byte. The text field is not covered by the sum in either format.
        const bool checkHolds = format4 ? static_cast<uint8_t>(SumOf(r, 1, 17) + At(r, 50)) == At(r, 51)
                                        : SumOf(r, 1, 17) == At(r, 50);
        if (!checkHolds) break;
        id.Version = VersionInfo(At(r, 1), VersionKind::Recorded, r.substr(2, 16));
        id.ImageDeviceType = At(r, 1);
        if (format4) id.LanguageCode = At(r, 50);
        break;
    }
    case 5:
        textField = r.substr(20, 32);
        // Here the sum starts at byte 0, so the format number is covered too. The device type has
        // 16 bits, high byte first: bytes 1 and 2 make 0x0102, of which VersionInfo keeps the low
        // byte.
        if (MatchesPattern(r, 4, kVersionDateSpacePattern) && SumOf(r, 0, 19) == At(r, 52)) {
            id.Version = VersionInfo(At(r, 3), VersionKind::Recorded, r.substr(4, 16));
            id.ImageDeviceType = static_cast<uint16_t>(At(r, 2) << 8 | At(r, 3));
            id.LanguageCode = At(r, 1);
        }
        break;
    case 6: {
        textField = r.substr(18, 32);
        bool digits = true;
        for (size_t i = 4; i <= 17; ++i) digits = digits && IsDigit(At(r, i));
        if (digits && SumOf(r, 0, 17) == At(r, 50)) {
            // Six version digits M m m b b b and eight date digits y y y y m m d d
            // read as "M.mm.bbb yyyy-mm-dd ".
            std::string text;
            // The digits 102123 at offset 4 become "1.02.123". The blank added at the end plays
            // the same part as the one stored in formats 3 to 5.
            text += r.substr(4, 1);
            text += '.';
            text += r.substr(5, 2);
            text += '.';
            text += r.substr(7, 3);
            text += ' ';
            text += r.substr(10, 4);
            text += '-';
            text += r.substr(14, 2);
            text += '-';
            text += r.substr(16, 2);
            text += ' ';
            id.Version = VersionInfo(At(r, 3), VersionKind::Recorded, text);
            id.ImageDeviceType = static_cast<uint16_t>(At(r, 2) << 8 | At(r, 3));
            id.LanguageCode = At(r, 1);
        }
        break;
    }
    default:
        break;
    }

    // A record with device type 0 keeps its bare version text, even when its format has a text
    // field.
    if (textField.size() == 32 && id.ImageDeviceType != 0) {
        if (TableCaption(id.ImageDeviceType) != nullptr) {
            // A known device: the text field is free text, and may name the
            // language of a format 3 record.
            AppendText(id.Version, textField);
            if (id.LanguageCode == kNoLanguage) LanguageFromName(id.Version.Bytes, id.LanguageCode);
        } else {
            // A device newer than this table: the record brings its own name
            // and a name suffix, each ended by a NUL.
            std::string field(textField);
            // Two extra NULs make both searches succeed whatever the field holds. With 32
            // characters and no NUL, the first is found at 32 and the second at 33, which gives a
            // full name and an empty suffix.
            field.append(2, '\0');
            const size_t firstNul = field.find('\0');
            const size_t secondNul = field.find('\0', firstNul + 1);
            names.RecordDeviceName = Trim(std::string_view(field).substr(0, firstNul));
            names.RecordNameSuffix = Trim(std::string_view(field).substr(firstNul + 1, secondNul - firstNul - 1));
            AppendText(id.Version, names.RecordNameSuffix);
        }
    }

    // Trailing blanks and NUL padding never belong to the version text.
    while (id.Version.Bytes.size() > 2 && (id.Version.Bytes.back() == ' ' || id.Version.Bytes.back() == '\0')) {
        // Stops at two bytes because type and kind may themselves be 0 or 0x20 and must not be
        // stripped as padding.
        id.Version.Bytes.pop_back();
    }

    // A text that ends with its date gets the language behind it.
    const std::string_view text = id.Version.Text();
    // The size test keeps the subtraction from wrapping. A text of 15 characters is tested at
    // offset 4, where the blank before the date stands; a text with anything behind the date is
    // left as it is.
    if (id.LanguageCode != kNoLanguage && text.size() > 10 &&
        MatchesPattern(text, text.size() - 11, " dddd-dd-dd")) {
        // `text` points into Version.Bytes, which this append may reallocate, so it must not be
        // used afterwards.
        AppendText(id.Version, " " + LanguageAbbreviation(id.LanguageCode));
    }
    return id;
}

// ----------------------------------------------------------------- languages

namespace {

struct Language {
    const char* name;  // nullptr: code 28 has no name
    const char* abbreviation;
};

// Indexed by LanguageCode. The names are what the free text of old records
// says; "IRELAND" is how the English-speaking Irish builds were marked.
constexpr std::array<Language, kLanguageCount> kLanguages = {{
    {"POLISH", "PL"},    {"ENGLISH", "EN"},    {"UKRAINIAN", "UA"},  {"RUSSIAN", "RU"},
    {"GERMAN", "DE"},    {"SLOVAK", "SK"},     {"ITALIAN", "IT"},    {"CZECH", "CZ"},
    {"HUNGARIAN", "HU"}, {"DUTCH", "NL"},      {"IRELAND", "IE"},    {"NORWEGIAN", "NO"},
    {"DANISH", "DK"},    {"ICELANDIC", "IS"},  {"GREEK", "GR"},      {"FRENCH", "FR"},
    {"SPANISH", "ES"},   {"PORTUGUESE", "PT"}, {"FINNISH", "FI"},    {"SLOVENIAN", "SI"},
    {"SWEDISH", "SE"},   {"TURKISH", "TR"},    {"ROMANIAN", "RO"},   {"ESTONIAN", "EE"},
    {"BULGARIAN", "BG"}, {"LATVIAN", "LV"},    {"MACEDONIAN", "MK"}, {"SERBIAN", "RS"},
    {nullptr, "AL"},     {"AUSTRALIAN", "AU"}, {"LITHUANIAN", "LT"},
}};

}  // namespace

void LanguageFromName(std::string_view text, uint8_t& code) {
    const std::string upper = UpperCase(text);
    // The loop does not stop at a match, so the highest code wins: a text with both ENGLISH (1)
    // and GERMAN (4) gives 4. Without a match `code` keeps its value.
    for (uint8_t c = 0; c < kLanguageCount; ++c) {
        if (kLanguages[c].name != nullptr && upper.find(kLanguages[c].name) != std::string::npos) code = c;
    }
}

std::string LanguageAbbreviation(uint8_t code) {
    if (code < kLanguageCount) return kLanguages[code].abbreviation;
    return "?? (" + std::to_string(code) + ")";
}

// -------------------------------------------------------------- fingerprints

uint16_t ImageFingerprint(std::span<const uint8_t> last128) {
    RollingCheck check;
    // The start values are part of the fingerprint: changing them would make the stored table rows
    // useless. An empty span would give 0x9B45.
    check.c1 = 0x9B;
    check.c2 = 0x45;
    for (uint8_t b : last128) check.Add(b);
    return static_cast<uint16_t>(check.c1 << 8 | check.c2);
}

// Inserts at the sorted place, since the binary search in Find relies on ascending fingerprints. A
// duplicate is refused and the earlier entry stays.
bool FingerprintTable::Add(const FingerprintEntry& entry) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.Fingerprint,
                               [](const FingerprintEntry& e, uint16_t f) { return e.Fingerprint < f; });
    if (it != entries_.end() && it->Fingerprint == entry.Fingerprint) return false;
    entries_.insert(it, entry);
    return true;
}

// The pointer leads into the vector, so a later Add to the same table can make it invalid.
const FingerprintEntry* FingerprintTable::Find(uint16_t fingerprint) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), fingerprint,
                               [](const FingerprintEntry& e, uint16_t f) { return e.Fingerprint < f; });
    return it != entries_.end() && it->Fingerprint == fingerprint ? &*it : nullptr;
}

namespace {

// A hexadecimal 16-bit number, with or without 0x.
bool ParseHex16(std::string_view s, uint16_t& out) {
    // A bare "0x" is not stripped and then fails at the x. With at most four digits left, the
    // value cannot exceed 0xFFFF.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 4) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    out = static_cast<uint16_t>(v);
    return true;
}

// The words are views into `line` and live no longer than its text. A carriage return counts as a
// blank, so rows with Windows line ends read the same.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

// Returns an empty string on success, else a message about the first bad row. Loading stops there,
// and the rows added before it stay in the table.
std::string LoadFingerprintRows(std::string_view text, FingerprintTable& table) {
    size_t lineNo = 0;
    while (!text.empty()) {
        // Counted before comments and blank lines are skipped, so a message names the line as an
        // editor shows it.
        ++lineNo;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read: `end` is then npos, the line takes the rest
        // and the text becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

        const std::vector<std::string_view> words = Words(line);
        if (words.empty()) continue;
        const std::string where = "fingerprint row " + std::to_string(lineNo);
        FingerprintEntry entry;
        if (words.size() != 2 || !ParseHex16(words[0], entry.Fingerprint)) {
            return where + ": expected a fingerprint and a version word";
        }
        if (words[1] == "prototype") {
            entry.Prototype = true;
        } else if (!ParseHex16(words[1], entry.VersionWord)) {
            return where + ": the version word is not a hexadecimal number";
        }
        if (!table.Add(entry)) return where + ": fingerprint " + std::string(words[0]) + " is already known";
    }
    return {};
}

const FingerprintTable& BuiltInFingerprints() {
    // Built once, at the first call, even when threads race for it. The fixed rows go in first, so
    // a data row that repeats one of them is refused and ends the load at that row.
    static const FingerprintTable table = [] {
        FingerprintTable t;
        // The builds every release has known; further rows come from the data file.
        t.Add({0x0000, 0x8201, false});  // 2.01, 24 MHz
        t.Add({0x012C, 0x0537, false});  // 5.37, 12 MHz
        t.Add({0x9BBE, 0, true});        // the prototype build
        // The data file is checked by the tests; a bad row here would only
        // shorten the table, never stop the program.
        (void)LoadFingerprintRows(reinterpret_cast<const char*>(kFingerprintRowsText), t);
        return t;
    }();
    return table;
}

std::string FingerprintVersionText(uint16_t w) {
    // Each nibble stands for one decimal digit and the top bit for the crystal: 0x8201 gives "2.01
    // 24MHz", and 0x05A7 gives "5.?7 12MHz" because A is no decimal digit.
    auto digit = [](unsigned nibble) { return nibble > 9 ? '?' : static_cast<char>('0' + nibble); };
    std::string text;
    text += digit((w >> 8) & 0xF);
    text += '.';
    text += digit((w >> 4) & 0xF);
    text += digit(w & 0xF);
    text += (w & 0x8000) ? " 24MHz" : " 12MHz";
    return text;
}

Identity LookupFingerprint(std::string_view secondRecord, uint16_t fingerprint, RecordNames& names,
                           const FingerprintTable& table) {
    Identity id = ParseVersionRecord(secondRecord, names);
    // Holds for a valid record and for an unknown build alike; only a table row with a version
    // word can change it below.
    id.Crystal24MHz = true;
    if (id.Version.Kind() == VersionKind::Recorded) return id;

    id.LanguageCode = kNoLanguage;
    id.ImageDeviceType = 0;
    const FingerprintEntry* e = table.Find(fingerprint);
    if (e == nullptr) {
        id.Version = VersionInfo();
    } else if (e->Prototype) {
        id.Version = VersionInfo(0, VersionKind::Prototype, "prototype");
    } else {
        id.Version = VersionInfo(0, VersionKind::Fingerprinted, FingerprintVersionText(e->VersionWord));
        // The same top bit that FingerprintVersionText prints, so text and flag agree: 0x0537 has
        // it clear and gives false.
        id.Crystal24MHz = (e->VersionWord & 0x8000) != 0;
    }
    return id;
}

// ------------------------------------------------------------ whole images

Identity IdentifyImage(std::span<const uint8_t> image, uint8_t blockKind, int32_t blockLength,
                       RecordNames& names, const FingerprintTable& table) {
    // Widened before the subtractions below, which could overflow 32 bits for a very negative
    // length.
    const int64_t length = blockLength;
    switch (blockKind) {
    case 1:
        // The length counts the 4 check bytes, so the last 64 payload bytes begin at length - 4 -
        // 64. A payload of 1024 bytes has length 1028 and its record at 960.
        return ParseVersionRecord(ExtractRecord(image, length - 68), names);
    case 2:
        return ParseVersionRecord(ExtractRecord(image, 64), names);
    case 0: {
        const SizeClass* c = FindSizeClass(length);
        if (c == nullptr) break;
        if (c->recordOffset != kRecordByFingerprint) {
            return ParseVersionRecord(ExtractRecord(image, c->recordOffset), names);
        }

        // Old 32 and 64 KiB builds: a record in the last 64 bytes wins; else
        // the build is known by the fingerprint of its last 128 bytes.
        const size_t size = static_cast<size_t>(length - 4);
        // subspan below does no bounds check of its own, so an image shorter than its declared
        // length has to leave here.
        if (image.size() < size) break;
        Identity id = ParseVersionRecord(ExtractRecord(image, static_cast<int64_t>(size - 64)), names);
        if (id.Version.Kind() == VersionKind::Recorded) {
            id.Crystal24MHz = true;
            return id;
        }
        const uint16_t fingerprint = ImageFingerprint(image.subspan(size - 128, 128));
        // For 32 KiB the last record is sought at 32704, the fingerprint covers 32640 to 32767,
        // and this second record lies just before that, at 32576.
        return LookupFingerprint(ExtractRecord(image, static_cast<int64_t>(size - 192)), fingerprint, names, table);
    }
    default:
        break;
    }
    // Parsing an empty record is the common way out for unknown kinds and sizes: it clears `names`
    // and returns an Identity with nothing filled in.
    return ParseVersionRecord({}, names);
}

}  // namespace isp
