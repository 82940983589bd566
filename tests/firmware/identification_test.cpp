/*
 * Checks how raw firmware bytes become an Identity: a 64-byte text record is parsed, the image
 * length selects the class that says where that record lies, and the 32 and 64 KiB classes fall
 * back to a fingerprint of their last 128 bytes. The inputs are synthetic: builders such as
 * RecordSpec and ImageSpec make records and payloads, and the code under test has to read back
 * what was put in. RecordNames is handed through each parse and carries a device name from the
 * record to DeviceCaption, so the parse has to come before the caption lookup that relies on it.
 * An image that can't be identified is recognised by a Version equal to a default VersionInfo. The
 * remaining tests walk the built-in fingerprint and caption tables for gaps, duplicates and
 * ambiguous entries.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "firmware/identification.h"
#include "firmware/image_gen.h"

namespace isp {
namespace {

// The span borrows the vector's storage, so the vector has to outlive it and must not reallocate
// while the span is in use.
std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// A known device type of each width the formats carry: 146 fits the 8-bit
// field of formats 3 and 4; 263 needs the 16-bit field of formats 5 and 6.
constexpr uint16_t kKnown8 = 146;
// 263 is 0x107, so its low byte is 7. A parser that dropped the high byte would report type 7,
// which this value exposes and 146 could not.
constexpr uint16_t kKnown16 = 263;
constexpr uint16_t kUncaptioned = 280;  // inside 1..314 but without caption

// --------------------------------------------------------------- record formats

struct FormatCase {
    // Becomes the suffix of the generated test name, so it has to be unique in the suite and made
    // of letters, digits and underscores.
    const char* name;
    RecordSpec spec;
    const char* text;      // expected version text
    // The full 16-bit type, or 0 for formats without a type field; the low byte is derived from it
    // in the test.
    uint16_t type;
    // kNoLanguage where the format carries no language. 0 would not do for that, because 0 is
    // Polish.
    uint8_t language;
};

class RecordFormat : public ::testing::TestWithParam<FormatCase> {};

// Each format is built three times: once intact and once with the check shifted up and down by
// one. Shifting both ways catches a comparison that accepts values on one side of the right one.
TEST_P(RecordFormat, CorrectCheckIsRecordedAndCheckOffByOneIsUnknown) {
    const FormatCase& c = GetParam();
    RecordNames names;

    const Identity good = ParseVersionRecord(MakeVersionRecord(c.spec), names);
    EXPECT_EQ(good.Version.Kind(), VersionKind::Recorded);
    EXPECT_EQ(good.Version.Text(), c.text);
    // VersionInfo keeps just the low byte of the type: for 263 this compares 7 with 7, while
    // ImageDeviceType below must still be 263.
    EXPECT_EQ(good.Version.TypeLow(), c.type & 0xFF);
    EXPECT_EQ(good.ImageDeviceType, c.type);
    EXPECT_EQ(good.LanguageCode, c.language);

    for (int delta : {1, -1}) {
        // A fresh copy on each turn keeps the two deltas independent and leaves the shared
        // parameter untouched.
        RecordSpec broken = c.spec;
        broken.checkDelta = delta;
        const Identity bad = ParseVersionRecord(MakeVersionRecord(broken), names);
        // A failed check must discard everything, including fields that were readable: comparing
        // with a default VersionInfo, type 0 and kNoLanguage rules out a half-filled result.
        EXPECT_EQ(bad.Version, VersionInfo()) << "check off by " << delta;
        EXPECT_EQ(bad.Version.Text(), "unknown");
        EXPECT_EQ(bad.ImageDeviceType, 0);
        EXPECT_EQ(bad.LanguageCode, kNoLanguage);
    }
}

// The rows move from the shortest record content to the richest. Formats 1 and 2 yield neither
// type nor language, format 3 adds an 8-bit type, format 4 a language, and formats 5 and 6 a
// 16-bit type. The format 6 row uses language 0 on purpose: it must give PL and not be taken for a
// missing language.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, RecordFormat,
    ::testing::Values(
        FormatCase{"format1", RecordSpec().Format(1).Version("4.07"), "4.07", 0, kNoLanguage},
        // Version, space and date: 15 characters, no type, no language.
        FormatCase{"format2", RecordSpec().Format(2).Version("1.23").Date("2012-03-01"), "1.23 2012-03-01", 0, kNoLanguage},
        // A known type: the free text follows the date and is trimmed.
        FormatCase{"format3", RecordSpec().Format(3).Version("2.10").Date("2015-11-30").Type(kKnown8).Text("build A"),
                   "2.10 2015-11-30 build A", kKnown8, kNoLanguage},
        // Language 1 and an all-space text: the date ends the text, then EN.
        FormatCase{"format4", RecordSpec().Format(4).Version("3.01").Date("2016-01-02").Type(kKnown8).Language(1),
                   "3.01 2016-01-02 EN", kKnown8, 1},
        FormatCase{"format5", RecordSpec().Format(5).Version("1.05").Date("2019-07-08").Type(kKnown16).Language(4),
                   "1.05 2019-07-08 DE", kKnown16, 4},
        FormatCase{"format6", RecordSpec().Format(6).Version("1.23.456").Date("2012-03-01").Type(kKnown16).Language(0),
                   "1.23.456 2012-03-01 PL", kKnown16, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases cover two reasons for refusal: a field of a known format whose characters don't fit
// its pattern, and a format number outside 1 to 6. 0 and 7 are the direct neighbours of that
// range, so an off-by-one in the range test would show.
TEST(VersionRecord, PatternFailuresAndForeignFormatsAreUnknown) {
    RecordNames names;
    struct Case {
        const char* why;
        RecordSpec spec;
    };
    const Case cases[] = {
        {"letter in version", RecordSpec().Format(2).Version("1.2a")},
        {"comma for point", RecordSpec().Format(1).Version("1,23")},
        {"slash in date", RecordSpec().Format(5).Date("2012/03/01").Type(kKnown16)},
        {"letter in format 6 digits", RecordSpec().Format(6).Version("1.2x.456").Type(kKnown16)},
        {"format 0", RecordSpec().Format(0)},
        {"format 7", RecordSpec().Format(7)},
        {"format 0xFF", RecordSpec().Format(0xFF)},
    };
    for (const Case& c : cases) {
        RecordSpec spec = c.spec;
        std::string record = MakeVersionRecord(spec);
        // Format 6 reads digits only; force a non-digit in the version field.
        if (spec.format == 6) record[6] = 'x';
        EXPECT_EQ(ParseVersionRecord(record, names).Version, VersionInfo()) << c.why;
    }
}

// The lengths 63, 65 and 0 lie around the required 64. A longer text is refused as a whole, not
// cut to its first 64 bytes.
TEST(VersionRecord, OnlyA64ByteTextIsARecord) {
    // Filled in beforehand so that the last two checks mean something. All three parses below
    // fail, so the names have to be cleared on the failing path as well.
    RecordNames names{"stale", "stale"};
    const std::string good = MakeVersionRecord(RecordSpec().Format(1).Version("1.00"));
    EXPECT_EQ(ParseVersionRecord(good.substr(0, 63), names).Version, VersionInfo());
    EXPECT_EQ(ParseVersionRecord(good + "x", names).Version, VersionInfo());
    EXPECT_EQ(ParseVersionRecord({}, names).Version, VersionInfo());
    // Every parse starts by forgetting the names of the previous record.
    EXPECT_TRUE(names.RecordDeviceName.empty());
    EXPECT_TRUE(names.RecordNameSuffix.empty());
}

TEST(VersionRecord, TypeWithoutCaptionBringsItsOwnName) {
    // The whole test rests on type 280 having no caption. If the table gained one, the caption
    // would come from there and the later checks would no longer exercise the record's own name,
    // so the test stops here.
    ASSERT_EQ(TableCaption(kUncaptioned), nullptr);
    RecordNames names;
    // Kept without a text so that it can be copied twice below, once with a name suffix and once
    // without.
    const RecordSpec spec = RecordSpec().Format(5).Version("1.02").Date("2021-05-06").Type(kUncaptioned).Language(1);
    // Both names are given with a blank at each end, and the parse has to strip them: " EU " is
    // expected back as "EU".
    const Identity id =
        ParseVersionRecord(MakeVersionRecord(RecordSpec(spec).Text(NamedTextField(" Radio keypad RK-9 ", " EU "))), names);
    EXPECT_EQ(id.Version.Kind(), VersionKind::Recorded);
    EXPECT_EQ(names.RecordDeviceName, "Radio keypad RK-9");
    EXPECT_EQ(names.RecordNameSuffix, "EU");
    // The suffix follows the version; the text no longer ends with the date,
    // so no language abbreviation is added.
    EXPECT_EQ(id.Version.Text(), "1.02 2021-05-06 EU");

    // DeviceCaption takes the type by reference and may reset it to 0. Here the record's name
    // supplies the caption, so 280 has to survive the call.
    uint16_t type = kUncaptioned;
    // The suffix returned here is the processor suffix, not the "EU" of the record. It starts with
    // old content to show that the call overwrites it even when there is nothing to return.
    std::string suffix = "old";
    EXPECT_EQ(DeviceCaption(type, names, &suffix), "Radio keypad RK-9");
    EXPECT_EQ(type, kUncaptioned);
    EXPECT_EQ(suffix, "");

    // Without a suffix the date ends the text again and gets the language.
    const Identity plain =
        ParseVersionRecord(MakeVersionRecord(RecordSpec(spec).Text(NamedTextField("Radio keypad RK-9", ""))), names);
    EXPECT_EQ(plain.Version.Text(), "1.02 2021-05-06 EN");
}

// Format 3 has no language field, so the language is looked for in the free text, ignoring case.
// The text itself stays as written and gets no abbreviation, because it no longer ends with the
// date.
TEST(VersionRecord, LanguageNamedInTheTextOfAFormat3Record) {
    RecordNames names;
    struct Case {
        std::string text;
        uint8_t language;
        // What must follow the date and one blank, which shows that recognising a language takes
        // nothing out of the text.
        const char* tail;
    };
    const Case cases[] = {
        // ENGLISH (1) is tried after POLISH (0): the later code wins.
        {"ENGLISH/POLISH", 1, "ENGLISH/POLISH"},
        {"polish", 0, "polish"},
        {"Ireland", 10, "Ireland"},
        {"no language here", kNoLanguage, "no language here"},
    };
    for (const Case& c : cases) {
        const Identity id = ParseVersionRecord(
            MakeVersionRecord(RecordSpec().Format(3).Version("1.40").Date("2011-02-03").Type(kKnown8).Text(c.text)),
            names);
        EXPECT_EQ(id.LanguageCode, c.language) << c.text;
        EXPECT_EQ(id.Version.Text(), "1.40 2011-02-03 " + std::string(c.tail)) << c.text;
    }
    // A record's own language byte is not overridden by names in its text.
    const Identity own = ParseVersionRecord(
        MakeVersionRecord(
            RecordSpec().Format(4).Version("1.40").Date("2011-02-03").Type(kKnown8).Language(28).Text("ENGLISH")),
        names);
    // If the names in the text were applied here too, ENGLISH would turn 28 into 1.
    EXPECT_EQ(own.LanguageCode, 28);
}

// The text field holds 32 NUL bytes. Were they kept, the version text would not end with the date
// and LT would not be added. The date is given here as eight plain digits and must still come out
// with dashes, as it does for the dashed date in the format 6 row above.
TEST(VersionRecord, NulPaddingIsTrimmedAndTheDateGetsTheLanguage) {
    RecordNames names;
    const Identity id = ParseVersionRecord(
        MakeVersionRecord(RecordSpec().Format(6).Version("2.05.017").Date("20240229").Type(kKnown16).Language(30).Text(
            std::string(32, '\0'))),
        names);
    EXPECT_EQ(id.Version.Text(), "2.05.017 2024-02-29 LT");
    EXPECT_EQ(id.Version.TypeLow(), kKnown16 & 0xFF);
}

TEST(Languages, NamesAndAbbreviations) {
    // Starts at a value the first call can't produce by accident: when no name is found, the
    // function must leave the caller's code alone instead of resetting it.
    uint8_t code = 7;
    LanguageFromName("nothing", code);
    EXPECT_EQ(code, 7);
    // Two names occur, Lithuanian first and Greek last, and the result is 30. The position in the
    // text therefore doesn't decide; the later code in the table does.
    LanguageFromName("firmware for the Lithuanian and Greek market", code);
    EXPECT_EQ(code, 30);
    LanguageFromName("SLOVENIAN", code);  // contains no other name
    EXPECT_EQ(code, 19);

    const std::map<uint8_t, std::string> abbreviations = {
        {0, "PL"}, {1, "EN"}, {10, "IE"}, {27, "RS"}, {28, "AL"}, {30, "LT"},
        {31, "?? (31)"}, {200, "?? (200)"}, {255, "?? (255)"}};
    for (const auto& [c, text] : abbreviations) EXPECT_EQ(LanguageAbbreviation(c), text);
}

// ----------------------------------------------------------------- size classes

// Where each layout keeps its version record (payload offset; -1: the 32 and
// 64 KiB procedure), as the layouts are documented.
TEST(SizeClasses, RecordOffsetOfEveryClass) {
    const std::map<uint32_t, int64_t> documented = {
        {0x194B, 6400},        {0x214B, 8448},        {0x63C8, 25476},       {0x7004, 0},
        {0x73C4, 29568},       {0x8004, -1},          {0x844B, 33792},       {0x886B, 34848},
        {0xD6C4, 54912},       {0xE004, 0},           {0xE744, 59136},       {0xF7C4, 63360},
        {0x10004, -1},         {0x1084B, 67584},      {0x19CCB, 105600},     {0x1CE44, 118272},
        {0x1D684, 120384},     {0x1E004, 240},        {0x203EB, 132000},     {0x2104B, 135168},
        {0x2188B, 137280},     {0x3DE44, 253440},     {0x3FF44, 261888},     {0x3FFC8, 262020},
        {0x7FE44, 523776},     {0x80004, 68},         {0x81F44, 532224},     {0xE80C4, 950400},
        {0x100C44, 1051648},   {0x100CC4, 1051776},   {0x103E44, 1064448},   {0x104EC4, 1068672},
        {0x1354B4, 1266800},   {0x143E44, 1326592},   {0x17ECA8, 1567844},   {0x20BE44, 2145792},
    };
    // The map drops repeated keys, so 36 rows with a duplicate would fail here. Together with the
    // lookup of each length below, the equal count means no class is missing from the list.
    ASSERT_EQ(documented.size(), kSizeClassCount);
    for (const auto& [length, offset] : documented) {
        SCOPED_TRACE(testing::Message() << std::hex << "class 0x" << length);
        const SizeClass* c = FindSizeClass(length);
        ASSERT_NE(c, nullptr);
        // The list writes -1 for the fingerprint procedure, and it is translated here so that the
        // list doesn't depend on the value of kRecordByFingerprint.
        EXPECT_EQ(c->recordOffset, offset == -1 ? kRecordByFingerprint : offset);
    }
}

TEST(SizeClasses, EveryClassIsRecognisedAndIdentifiedAtItsPlace) {
    std::set<ImageSizeClass> seen;
    // Large enough for the largest class; bytes past a payload are left over.
    std::vector<uint8_t> image(0x220000, 0);
    for (const SizeClass& c : kSizeClasses) {
        SCOPED_TRACE(testing::Message() << std::hex << "class 0x" << c.length);
        // insert reports false for a length already seen, which catches a class entered twice in
        // the table.
        EXPECT_TRUE(seen.insert(c.length).second);
        // A length matches exactly or not at all: one byte more or less gives 0, with no rounding
        // to the nearest class.
        EXPECT_EQ(SizeClassOf(c.length), c.length);
        EXPECT_EQ(SizeClassOf(static_cast<int64_t>(c.length) + 1), 0u);
        EXPECT_EQ(SizeClassOf(static_cast<int64_t>(c.length) - 1), 0u);

        // The record place follows the low byte of the length: 0x4B, 0x6B,
        // 0x8B, 0xCB and 0xEB lengths keep 7 bytes behind the record.
        const bool tail7 = std::set<uint8_t>{0x4B, 0x6B, 0x8B, 0xCB, 0xEB}.count(c.length & 0xFF) > 0;
        // Offsets up to 0x100 (0, 68 and 240) mark records near the start of the payload and don't
        // follow from the length, so they match neither branch and are covered by the list in the
        // previous test.
        if (c.recordOffset == kRecordByFingerprint) {
            EXPECT_TRUE(c.length == kSizeClass32K || c.length == kSizeClass64K);
        } else if (c.recordOffset > 0x100) {
            // A class length counts 4 bytes more than the payload, so a 64-byte record at the very
            // end starts at length - 68: 0x73C4 is 29636, giving 29568. With 7 bytes behind the
            // record it is length - 75: 0x194B is 6475, giving 6400.
            EXPECT_EQ(c.recordOffset, static_cast<int64_t>(c.length) - (tail7 ? 75 : 68));
        }

        const std::vector<uint8_t> payload = MakeImage(
            ImageSpec().Class(c.length).Record(RecordSpec().Format(2).Version("7.89").Date("2020-10-10")).Seed(c.length));
        // Confirms the 4-byte difference between class length and payload before the payload is
        // copied. IdentifyImage below is given the larger number.
        ASSERT_EQ(payload.size(), c.length - 4);
        std::copy(payload.begin(), payload.end(), image.begin());
        RecordNames names;
        const Identity id = IdentifyImage(Span(image), 0, static_cast<int32_t>(c.length), names);
        EXPECT_EQ(id.Version.Text(), "7.89 2020-10-10");
        // The crystal is filled in just for the two fingerprint classes, even when a record
        // decides the version. For the others the optional stays empty, meaning nothing is known
        // about it.
        EXPECT_EQ(id.Crystal24MHz.has_value(), c.recordOffset == kRecordByFingerprint);

        // Without a record the same layout stays unidentified.
        const std::vector<uint8_t> bare = MakeImage(ImageSpec().Class(c.length).Seed(c.length));
        // The bare payload has the same size, so it overwrites the record of the first one. For
        // the 32 and 64 KiB classes the expected result also requires that the fingerprint of this
        // filler is not in the table, so a change to the generator or the seed can make this check
        // fail.
        std::copy(bare.begin(), bare.end(), image.begin());
        EXPECT_EQ(IdentifyImage(Span(image), 0, static_cast<int32_t>(c.length), names).Version, VersionInfo());
    }
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(SizeClassOf(0), 0u);
    // The magnitude of this number is a real class. The sign has to be looked at before the value
    // is compared as an unsigned length.
    EXPECT_EQ(SizeClassOf(-0x8004), 0u);
}

// ------------------------------------------------------------ record locations

TEST(ImageIdentification, RecordKindsAndDamagedLengthsNeverReadOutside) {
    std::vector<uint8_t> image(0x20000, 0xFF);
    RecordNames names;
    const RecordSpec spec = RecordSpec().Format(1).Version("6.66");

    // Length(1000) is the payload size, while the call below passes 1004 because it counts the 4
    // extra bytes. The record therefore occupies payload bytes 936 to 999.
    const std::vector<uint8_t> atEnd = MakeImage(ImageSpec().Kind(1).Length(1000).Record(spec));
    std::copy(atEnd.begin(), atEnd.end(), image.begin());
    EXPECT_EQ(IdentifyImage(Span(image), 1, 1004, names).Version.Text(), "6.66");

    const std::vector<uint8_t> atStart = MakeImage(ImageSpec().Kind(2).Length(1000).Record(spec));
    // This payload is as long as the previous one and replaces its end record completely, so the
    // same text "6.66" can now come just from the start.
    std::copy(atStart.begin(), atStart.end(), image.begin());
    EXPECT_EQ(IdentifyImage(Span(image), 2, 1004, names).Version.Text(), "6.66");

    // Lengths that put the record before the buffer, past its end, or that
    // are no class: unidentified, never a read outside the buffer.
    struct Case {
        uint8_t kind;
        int32_t length;
    };
    // With kind 1 the record starts at length - 68. Length 4 gives -64, before the buffer; 0x20000
    // + 5 gives 0x20000 - 63, so its last byte would lie one past the end. Kind 0 needs a known
    // class, which 1000 is not, and kinds 3 and 0xFF don't exist.
    for (const Case& c : {Case{1, 4}, Case{1, 0}, Case{1, -100}, Case{1, 0x7FFFFFFF}, Case{1, 0x20000 + 5},
                          Case{0, 1000}, Case{0, -4}, Case{3, 1004}, Case{0xFF, 1004}}) {
        EXPECT_EQ(IdentifyImage(Span(image), c.kind, c.length, names).Version, VersionInfo())
            << int(c.kind) << " " << c.length;
    }
    // A 64 KiB class in a buffer too small to hold it.
    EXPECT_EQ(IdentifyImage(Span(image).first(0x8000), 0, 0x10004, names).Version, VersionInfo());
    // 0x20000 - 64 is the last start at which 64 bytes fit. One byte later the result is empty
    // rather than a shortened record.
    EXPECT_EQ(ExtractRecord(Span(image), 0x20000 - 63), "");
    EXPECT_EQ(ExtractRecord(Span(image), 0x20000 - 64).size(), 64u);
}

// -------------------------------------------------------------- fingerprints

TEST(Fingerprints, BuiltInRowsAndTheLookup) {
    RecordNames names;
    struct Case {
        uint16_t fingerprint;
        VersionKind kind;
        const char* text;
        bool crystal24;
    };
    const Case cases[] = {
        {0x0000, VersionKind::Fingerprinted, "2.01 24MHz", true},
        {0x012C, VersionKind::Fingerprinted, "5.37 12MHz", false},
        {0x9BBE, VersionKind::Prototype, "prototype", true},
    };
    // It has the length of a record but can't be parsed as one, so each lookup has to go on to the
    // fingerprint table.
    const std::string noRecord(64, '\xFF');
    for (const Case& c : cases) {
        const Identity id = LookupFingerprint(noRecord, c.fingerprint, names);
        EXPECT_EQ(id.Version, VersionInfo(0, c.kind, c.text));
        EXPECT_EQ(id.Crystal24MHz, c.crystal24);
        EXPECT_EQ(id.ImageDeviceType, 0);
        EXPECT_EQ(id.LanguageCode, kNoLanguage);
    }
    // A fingerprint outside the table: unidentified (crystal stays 24 MHz).
    uint16_t unknown = 1;
    while (BuiltInFingerprints().Find(unknown) != nullptr) ++unknown;
    // The loop stopped at the first value from 1 upwards that has no row, so this case keeps
    // working when rows are added to the table.
    const Identity none = LookupFingerprint(noRecord, unknown, names);
    EXPECT_EQ(none.Version, VersionInfo());
    EXPECT_EQ(none.Crystal24MHz, true);

    // A valid second record decides before the table.
    const Identity second =
        LookupFingerprint(MakeVersionRecord(RecordSpec().Format(4).Version("1.11").Date("2009-09-09").Type(19).Language(3)),
                          0x012C, names);
    // 0x012C by itself means version 5.37 at 12 MHz, as the cases above show. The record replaces
    // both the version and the crystal, which is why 24 MHz is expected here.
    EXPECT_EQ(second.Version.Text(), "1.11 2009-09-09 RU");
    EXPECT_EQ(second.ImageDeviceType, 19);
    EXPECT_EQ(second.Crystal24MHz, true);

    // The top bit of a version word selects the crystal and the three low hexadecimal digits are
    // read as decimal ones. 0x8999 has the bit set and gives 9.99 at 24 MHz; in 0x0AFC the digits
    // A, F and C are not decimal, so question marks replace them.
    EXPECT_EQ(FingerprintVersionText(0x0AFC), "?.?? 12MHz");
    EXPECT_EQ(FingerprintVersionText(0x8999), "9.99 24MHz");
}

TEST(Fingerprints, CarriedTableHasEveryBuildOnceAtEachCrystal) {
    const FingerprintTable& table = BuiltInFingerprints();
    // 540 versions at two crystals each plus one prototype make 1081, the same numbers the end of
    // this test checks one by one.
    EXPECT_EQ(table.Size(), 1081u);
    std::map<uint16_t, int> buildsPerVersion;  // version without crystal bit -> crystals seen
    int prototypes = 0;
    std::set<uint16_t> words;
    for (const FingerprintEntry& e : table.Entries()) {
        // The prototype has no version to pair with another crystal, so it is counted apart and
        // kept out of both collections.
        if (e.Prototype) {
            ++prototypes;
            continue;
        }
        EXPECT_TRUE(words.insert(e.VersionWord).second) << std::hex << e.VersionWord;
        // Each version collects a bit mask: 1 for 12 MHz and 2 for 24 MHz. 0x0201 and 0x8201 share
        // the key 0x0201 and together give 3, the value required of each version at the end.
        buildsPerVersion[e.VersionWord & 0x7FFF] |= (e.VersionWord & 0x8000) ? 2 : 1;
    }
    EXPECT_EQ(prototypes, 1);
    EXPECT_EQ(buildsPerVersion.size(), 540u);
    for (const auto& [version, crystals] : buildsPerVersion) EXPECT_EQ(crystals, 3) << std::hex << version;
}

TEST(Fingerprints, RowTextIsCheckedLineByLine) {
    FingerprintTable table;
    // One text covers what the reader has to accept: comment lines, blank lines, leading blanks, a
    // trailing comment, a CR before the line feed, and numbers with or without 0x. An empty return
    // value means success.
    EXPECT_EQ(LoadFingerprintRows("# comment only\n\n  0x1234 0x8123  # 1.23 24 MHz\r\nABCD prototype\n", table), "");
    ASSERT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Find(0x1234)->VersionWord, 0x8123);
    EXPECT_TRUE(table.Find(0xABCD)->Prototype);

    struct Case {
        const char* text;
        const char* error;
    };
    // Rows are numbered from 1 and blank lines count, so the second case reports row 2. 0x10000 is
    // one more than 16 bits can hold and is refused instead of being cut to 0.
    const Case bad[] = {
        {"0x1234 0x0100\n", "fingerprint row 1: fingerprint 0x1234 is already known"},
        {"\n0x10000 0x0100\n", "fingerprint row 2: expected a fingerprint and a version word"},
        {"0x0001\n", "fingerprint row 1: expected a fingerprint and a version word"},
        {"0x0001 0x0100 0x0200\n", "fingerprint row 1: expected a fingerprint and a version word"},
        {"0x0001 v1.00\n", "fingerprint row 1: the version word is not a hexadecimal number"},
    };
    for (const Case& c : bad) {
        // Each case gets its own copy of the table. It already holds 0x1234, which the first case
        // needs in order to be a duplicate.
        FingerprintTable t = table;
        EXPECT_EQ(LoadFingerprintRows(c.text, t), c.error) << c.text;
    }
}

TEST(Fingerprints, GeneratedImagesCarryTheFingerprintTheyAreAskedFor) {
    for (uint16_t target : {0x0000, 0x012C, 0x9BBE, 0xFFFF, 0x5A5A}) {
        for (size_t size : {size_t{0x8000}, size_t{0x10000}}) {
            const std::vector<uint8_t> image = MakeFingerprintedImage(size, target, target + 1u);
            ASSERT_EQ(image.size(), size);
            EXPECT_EQ(ImageFingerprint(Span(image).last(128)), target) << std::hex << target << " " << size;
        }
    }
    // A size other than 32 or 64 KiB yields an empty vector, so a caller has to check the size
    // before using the image.
    EXPECT_TRUE(MakeFingerprintedImage(0x8001, 0).empty());
    // The digits are packed one per four bits and 24 MHz adds 0x8000: "2.01" gives 0x0201, then
    // 0x8201. Two decimals are required, so "5.3" has no word.
    EXPECT_EQ(VersionWordOf("2.01", true), 0x8201);
    EXPECT_EQ(VersionWordOf("5.37", false), 0x0537);
    EXPECT_EQ(VersionWordOf("5.3", false), std::nullopt);
    // 0x0000 is a real fingerprint. Whether a build was found has to be read from the optional,
    // not from the number being nonzero.
    EXPECT_EQ(FingerprintOfBuild(0x8201), 0x0000);
    EXPECT_EQ(FingerprintOfPrototype(), 0x9BBE);
}

struct OldImageCase {
    const char* name;
    // The class length, 4 more than the size of the generated image.
    ImageSizeClass sizeClass;
    bool lastRecordValid;
    std::optional<uint16_t> build;  // version word whose fingerprint the image gets; none = the prototype
    VersionInfo expected;
    bool crystal24;
};

class OldImage : public ::testing::TestWithParam<OldImageCase> {};

// 32 and 64 KiB images: a valid last record wins and no fingerprint is taken
// (the image below carries a known build's fingerprint all the same); without
// it the fingerprint of the last 128 bytes decides.
TEST_P(OldImage, LastRecordFirstThenFingerprint) {
    const OldImageCase& c = GetParam();
    const size_t size = c.sizeClass - 4;
    // Both results are dereferenced directly, so each version word listed in the cases must have a
    // row in the table.
    const uint16_t fingerprint = c.build ? *FingerprintOfBuild(*c.build) : *FingerprintOfPrototype();
    const std::optional<RecordSpec> last =
        c.lastRecordValid ? std::optional<RecordSpec>(RecordSpec().Format(2).Version("3.33").Date("2008-08-08"))
                          : std::nullopt;
    const std::vector<uint8_t> image = MakeFingerprintedImage(size, fingerprint, 77, std::nullopt, last);
    // Confirms that the image still has the requested fingerprint with a last record put into it.
    // Otherwise the recorded case could pass simply because the fingerprint was unknown.
    ASSERT_EQ(ImageFingerprint(Span(image).last(128)), fingerprint);
    // The buffer is larger than either image, so the last 128 bytes have to be found from the
    // length passed in and not from the end of the buffer.
    std::vector<uint8_t> buffer(0x20000, 0);
    std::copy(image.begin(), image.end(), buffer.begin());
    RecordNames names;
    const Identity id = IdentifyImage(Span(buffer), 0, static_cast<int32_t>(c.sizeClass), names);
    EXPECT_EQ(id.Version, c.expected);
    EXPECT_EQ(id.Crystal24MHz, c.crystal24);
    EXPECT_EQ(id.ImageDeviceType, 0);
}

// The first two rows differ just in the last record. Both images carry the fingerprint of 5.37 at
// 12 MHz, yet the recorded one must show 3.33 and 24 MHz, which proves that the fingerprint was
// left aside.
INSTANTIATE_TEST_SUITE_P(
    Both, OldImage,
    ::testing::Values(
        OldImageCase{"k64_recorded", kSizeClass64K, true, 0x0537,
                     VersionInfo(0, VersionKind::Recorded, "3.33 2008-08-08"), true},
        OldImageCase{"k64_fingerprinted", kSizeClass64K, false, 0x0537,
                     VersionInfo(0, VersionKind::Fingerprinted, "5.37 12MHz"), false},
        OldImageCase{"k32_fingerprinted", kSizeClass32K, false, 0x8201,
                     VersionInfo(0, VersionKind::Fingerprinted, "2.01 24MHz"), true},
        OldImageCase{"k32_invented_row", kSizeClass32K, false, 0x0459,
                     VersionInfo(0, VersionKind::Fingerprinted, "4.59 12MHz"), false},
        OldImageCase{"k64_prototype", kSizeClass64K, false, std::nullopt,
                     VersionInfo(0, VersionKind::Prototype, "prototype"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ captions

TEST(Captions, TableCoversExactlyTheCaptionedTypes) {
    // Both ends of each range are included. The ranges add up to 270 types, and adding a caption
    // to the table means extending this list as well.
    const std::vector<std::pair<uint16_t, uint16_t>> ranges = {
        {1, 4}, {6, 105}, {109, 144}, {146, 154}, {157, 163}, {165, 176}, {178, 179}, {189, 191},
        {193, 220}, {223, 259}, {261, 267}, {286, 292}, {294, 305}, {307, 308}, {310, 311}, {313, 314}};
    std::set<uint16_t> expected;
    for (auto [a, b] : ranges) {
        for (uint16_t t = a; t <= b; ++t) expected.insert(t);
    }
    ASSERT_EQ(expected.size(), kCaptionCount);

    std::map<std::string, std::set<std::string>> suffixesOfCaption;
    std::set<std::string> shown;
    // Runs well past 314, the highest captioned type, so that lookups beyond the table are seen to
    // give a null pointer too.
    for (uint16_t t = 0; t <= 600; ++t) {
        const char* caption = TableCaption(t);
        ASSERT_EQ(caption != nullptr, expected.count(t) == 1) << t;
        if (caption == nullptr) {
            EXPECT_EQ(ProcessorSuffixOf(t), "") << t;
            continue;
        }
        const std::string text = caption;
        // Kind and model name: at least two words, no blank at either end,
        // short enough for the version label and the choice list.
        EXPECT_NE(text.find(' '), std::string::npos) << t;
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
        EXPECT_LE(text.size(), 60u) << t;
        const std::string withSuffix = text + std::string(ProcessorSuffixOf(t));
        // What the device choice lists (caption and processor) is never ambiguous.
        EXPECT_TRUE(shown.insert(withSuffix).second) << "duplicate: " << withSuffix;
        suffixesOfCaption[text].insert(std::string(ProcessorSuffixOf(t)));
    }
    // A caption is shared only by builds for different processors.
    for (const auto& [caption, suffixes] : suffixesOfCaption) {
        // When several types share a caption, each of them must name its processor. One without a
        // suffix would look like the general entry beside the others.
        if (suffixes.size() > 1) {
            EXPECT_EQ(suffixes.count(""), 0u) << caption;
        }
    }

    const std::map<uint16_t, std::string> processors = {
        {19, " (W78E058B)"}, {36, " (W78E365)"}, {56, " (W78E365)"}, {57, " (W78E365)"}, {58, " (W78E365)"},
        {61, " (W78E365)"}, {67, " (STM8S105/205/207)"}, {89, " (STM8S103)"}, {93, " (STM8S105)"},
        {104, " (Nuvoton W78E058)"}};
    // Goes through the whole range of types, not just the ten listed, so a suffix given to any
    // other type is found as well.
    for (uint16_t t = 1; t <= kMaxDeviceType; ++t) {
        const auto it = processors.find(t);
        EXPECT_EQ(ProcessorSuffixOf(t), it == processors.end() ? "" : it->second) << t;
    }

    // The modem caption that the image loading trims for old firmware.
    int modems = 0;
    // The comparison yields 0 or 1, so the sum counts the matching captions. Building a string
    // from a null pointer is not allowed; the assertion in the loop above has already shown that
    // each expected type has a caption.
    for (uint16_t t : expected) modems += std::string(TableCaption(t)).find("SIM300/SIM900") != std::string::npos;
    EXPECT_EQ(modems, 1);
}

TEST(Captions, DeviceCaptionFallsBackToTheRecordNameThenToQuestionMarks) {
    RecordNames none;
    RecordNames named{"Panel PX-1", "B"};
    struct Case {
        uint16_t type;
        const RecordNames* names;
        const char* caption;
        uint16_t typeAfter;
        const char* suffix;
    };
    // The case table stores a pointer into this string, so it has to stay alive and unchanged
    // until the loop is done.
    const std::string c19 = TableCaption(19);
    const Case cases[] = {
        {19, &named, c19.c_str(), 19, " (W78E058B)"},
        {kUncaptioned, &named, "Panel PX-1", kUncaptioned, ""},
        {kUncaptioned, &none, "???", 0, ""},
        {0, &named, "???", 0, ""},
        {0, &none, "???", 0, ""},
        {0xFFFF, &none, "???", 0, ""},
    };
    for (const Case& c : cases) {
        uint16_t type = c.type;
        std::string suffix = "left over";
        EXPECT_EQ(DeviceCaption(type, *c.names, &suffix), c.caption) << c.type;
        EXPECT_EQ(type, c.typeAfter) << c.type;
        EXPECT_EQ(suffix, c.suffix) << c.type;
    }
}

}  // namespace
}  // namespace isp
