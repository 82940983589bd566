/*
 * Checks how the loader turns firmware blocks appended to an executable into stored images, a
 * numbered choice list and sorted captions, and which type it then selects. The fixture tests add
 * images to the executable, run the loader, and compare the state it leaves in the store, the
 * options, the run data and the questions put to the user. Images must be added before the loader
 * runs, and their order counts, because slots and choice lines follow it. The plain tests call the
 * catalogue's tables and helpers directly, without a container.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "firmware/catalogue.h"
#include "loader_fixture.h"

namespace isp::test {
namespace {

constexpr const char* kIncomplete = "Incomplete set of firmwares.";

// A program that carries no blocks is no error: the catalogue still counts as built, nobody is
// asked anything, and no image source is recorded.
TEST_F(LoaderTest, EmptyContainerFilesNothing) {
    StartUp();
    EXPECT_TRUE(store.Cat.FirmwareChoiceList.empty());
    EXPECT_TRUE(store.Cat.Slots.empty());
    EXPECT_TRUE(store.Cat.CatalogueBuilt);
    EXPECT_TRUE(host.questions.empty());
    EXPECT_FALSE(options.ManualChoiceOffered);
    EXPECT_EQ(run.CatalogueIndex, 0);
    EXPECT_TRUE(run.ImageSourcePath.empty());
    EXPECT_FALSE(app.terminationRequested);
}

// The changed byte is at 64 + 2 * 536 + 20 + 100 = 1256: past 64 leading bytes, two whole blocks
// (20 header, 512 payload, 4 check) and the third header. It is therefore payload byte 100 of
// block 3, and the marker and length stay intact. The blocks before it are kept.
TEST_F(LoaderTest, ADamagedThirdBlockEndsTheReading) {
    exe.AddRecorded(159, "1.01");
    exe.AddRecorded(189, "1.02");
    exe.AddRecorded(190, "1.03");
    exe.AddRecorded(217, "1.04");
    // One stored byte of block 3 changed: its check no longer holds.
    exe.Bytes()[64 + 2 * (20 + 512 + 4) + 20 + 100] ^= 0x40;
    exe.Save();
    Loader().ReadFiles();
    EXPECT_EQ(SlotTypes(), (std::vector<uint16_t>{159, 189}));
    ASSERT_EQ(ChoiceLines().size(), 2u);
    // The failure is reported in the window text, not as a question, so the list of questions has
    // to stay empty.
    EXPECT_EQ(window.Lver, "File read error");
    EXPECT_FALSE(Present(190));
    EXPECT_FALSE(Present(217));  // block 4 is never read
    EXPECT_TRUE(host.questions.empty());
}

TEST_F(LoaderTest, ADoublyDefinedTypeEndsTheProgram) {
    exe.AddRecorded(146, "1.00");
    exe.AddRecorded(146, "1.01");
    exe.Save();
    Loader().ReadFiles();
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Doubly defined firmware."}));
    EXPECT_TRUE(app.terminationRequested);
    // The work in progress ran on: the second image was filed and listed, and the
    // incomplete-set warning closed at once.
    EXPECT_EQ(SlotTypes(), (std::vector<uint16_t>{146, 146}));
    EXPECT_EQ(ChoiceLines().size(), 2u);
}

// The repeated type 1 raises no "Doubly defined" question here, unlike 146 above, because it is
// never stored. Two listed images are still enough to offer the manual choice.
TEST_F(LoaderTest, TypesOutsideTheFileableSetAreListedButNeverStored) {
    exe.AddRecorded(1, "1.00");
    exe.AddRecorded(1, "1.01");
    exe.Save();
    Loader().ReadFiles();
    EXPECT_TRUE(host.questions.empty());
    EXPECT_TRUE(store.Cat.Slots.empty());
    EXPECT_EQ(ChoiceLines().size(), 2u);
    EXPECT_EQ(store.Cat.Captions.size(), 2u);
    EXPECT_FALSE(Present(1));
    EXPECT_TRUE(options.ManualChoiceOffered);
}

// Types 146 and 147 alone do not complete their group, so the user is warned once and only one
// type stays present. In the reduction order 147 comes after 146, and the later one is kept.
TEST_F(LoaderTest, AnIncompleteSetOfLargePanelsIsReducedToOne) {
    exe.AddRecorded(146, "1.00");
    exe.AddRecorded(147, "2.00");
    exe.Save();
    Loader().ReadFiles();
    EXPECT_EQ(host.questions, (std::vector<std::string>{kIncomplete}));
    EXPECT_FALSE(app.terminationRequested);
    EXPECT_FALSE(Present(146));
    EXPECT_TRUE(Present(147));
    EXPECT_EQ(run.DeviceType, 147);
    // Slots follow the container order, so index 1 is still the image of 147 after the reduction:
    // dropping 146 clears its presence but does not move the slots. The working image must already
    // hold that payload.
    EXPECT_EQ(0, std::memcmp(store.Image.Data(), store.Cat.Slots[1].Payload.data(), 512));
    EXPECT_FALSE(options.ManualChoiceOffered);
    // The start-up's default load then finds 147 as well.
    run.CatalogueIndex = 1;
    Loader().OpenFile("", 0, 0, 0);
    EXPECT_EQ(run.DeviceType, 147);
}

// The container holds 189 before 159, but the default order lists 159 before 189. Getting 189
// shows that the order decides, not the last block read.
TEST_F(LoaderTest, DefaultTypeIsTheLastPresentOneOfTheOrder) {
    exe.AddRecorded(189, "1.00");
    exe.AddRecorded(159, "1.00");
    StartUp();
    EXPECT_TRUE(options.ManualChoiceOffered);
    EXPECT_TRUE(host.questions.empty());
    EXPECT_EQ(run.DeviceType, 189);
    EXPECT_EQ(run.ImageSourcePath, exe.Path());
    EXPECT_EQ(DefaultType(store.Cat.Presence), 189);
}

TEST(DefaultType, FollowsTheOrderNotTheContainer) {
    PresenceSet p;
    // An empty set gives 0, which callers have to take as no default type.
    EXPECT_EQ(DefaultType(p), 0);
    p.Set(154);
    // 131 is set after 154 but stands just before it in the order, so 154 stays the default.
    p.Set(131);
    EXPECT_EQ(DefaultType(p), 154);
    p.Set(5);  // carried, but never a default
    p.Set(200);
    EXPECT_EQ(DefaultType(p), 154);
    // 311 is the last entry of the order, so it wins over every other type present.
    p.Set(311);
    EXPECT_EQ(DefaultType(p), 311);
}

// The counts guard the tables against an accidental edit. With 91 stored types and 90 distinct
// entries in the default order, exactly one stored type can never be chosen as the default.
TEST(CatalogueTables, FileableAndStoredTypes) {
    int fileable = 0, stored = 0;
    for (uint16_t t = 0; t <= 400; ++t) {
        fileable += IsFileableType(t);
        stored += IsStoredType(t);
    }
    EXPECT_EQ(fileable, 106);
    EXPECT_EQ(stored, 91);
    for (uint16_t t : DefaultTypeOrder()) EXPECT_TRUE(IsStoredType(t)) << t;
    EXPECT_EQ(DefaultTypeOrder().size(), 90u);
    for (uint16_t t : Group2ReductionOrder()) EXPECT_TRUE(IsStoredType(t)) << t;
}

// The two ordered lists of the catalogue, as the product's documentation gives them.
TEST(CatalogueTables, DefaultOrderAndGroup2ReductionAreTheDocumentedLists) {
    const std::vector<uint16_t> defaultOrder = {
        146, 147, 152, 148, 169, 171, 170, 172, 174, 175, 173, 153, 241, 243, 242, 244, 246, 248,
        245, 247, 267, 269, 266, 268, 265, 264, 263, 166, 167, 168, 131, 154, 191, 135, 271, 292,
        157, 158, 218, 219, 256, 257, 258, 259, 301, 302, 303, 304, 28,  176, 210, 211, 212, 213,
        214, 249, 250, 251, 252, 253, 99,  34,  231, 100, 308, 39,  105, 41,  261, 307, 26,  137,
        232, 159, 189, 190, 217, 225, 226, 286, 287, 290, 291, 294, 295, 296, 297, 298, 299, 311};
    // Both lists agree up to 247 and then part: the default order goes on with 267, 269 and ends
    // its large panels at 263, while this one starts again at 263 and ends at 269. Neither can be
    // derived from the other.
    const std::vector<uint16_t> group2 = {146, 147, 152, 148, 169, 171, 170, 172, 174, 175, 173, 153, 241, 243,
                                          242, 244, 246, 248, 245, 247, 263, 264, 265, 266, 268, 267, 269};
    const auto order = DefaultTypeOrder();
    EXPECT_EQ(std::vector<uint16_t>(order.begin(), order.end()), defaultOrder);
    const auto reduction = Group2ReductionOrder();
    EXPECT_EQ(std::vector<uint16_t>(reduction.begin(), reduction.end()), group2);
}

// The completeness check over sets of carried types.
struct GroupCase {
    // Also becomes the test's name, so two cases must still differ once their punctuation and
    // spaces are replaced.
    const char* what;
    std::vector<uint16_t> types;
    // True when the warning must be the one and only question; false when no question at all may
    // appear.
    bool incomplete;
    bool manualChoice;
};

// Appends a to b, both included, behind the numbers already in plus, so a nested call puts the
// innermost range first: Range(193, 199, Range(201, 207)) starts with 201. The counter is wider
// than uint16_t so that b = 65535 would still end the loop.
std::vector<uint16_t> Range(uint16_t a, uint16_t b, std::vector<uint16_t> plus = {}) {
    for (unsigned t = a; t <= b; ++t) plus.push_back(static_cast<uint16_t>(t));
    return plus;
}

// Each case gets a fixture of its own, so no images or questions carry over from one set to the
// next.
class ProductGroupCheck : public LoaderTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(ProductGroupCheck, WarnsOnlyForIncompleteSets) {
    const GroupCase& c = GetParam();
    for (uint16_t t : c.types) exe.AddRecorded(t, "1.00");
    exe.Save();
    Loader().ReadFiles();
    std::vector<std::string> expected;
    if (c.incomplete) expected.push_back(kIncomplete);
    EXPECT_EQ(host.questions, expected);
    EXPECT_EQ(options.ManualChoiceOffered, c.manualChoice);
}

// Manual choice is expected in just two rows, 159 with 189 and 190 with 1: several images, none of
// them forming a group. A single image leaves nothing to choose, and a group turns the choice off
// whether it is complete or not.
INSTANTIATE_TEST_SUITE_P(
    Sets, ProductGroupCheck,
    ::testing::Values(
        GroupCase{"no group: two converters", {159, 189}, false, true},
        GroupCase{"a single image", {159}, false, false},
        GroupCase{"complete large panels",
                  {146, 147, 148, 152, 153, 169, 170, 171, 172, 173, 241, 243, 263, 264, 265, 266}, false, false},
        GroupCase{"three of three", {166, 167, 168}, false, false},
        GroupCase{"two of three", {166, 167}, true, false},
        GroupCase{"307 stands in for 105, 41 and 261", {307, 39, 100, 308}, false, false},
        GroupCase{"261 missing without 307", {39, 100, 308, 105, 41}, true, false},
        GroupCase{"26 and 232 without 137", {26, 232}, false, false},
        GroupCase{"26 and 137 without 232", {26, 137}, true, false},
        GroupCase{"28 alone", {28}, false, false},
        GroupCase{"28 and 176", {28, 176}, false, false},
        GroupCase{"28 does not hide another group's finding", {28, 166}, true, false},
        GroupCase{"one reader image is no group", {190}, false, false},
        GroupCase{"one reader image beside an unstored type", {190, 1}, false, true},
        GroupCase{"two reader images", {190, 217}, false, false},
        GroupCase{"all expanders", Range(193, 199, Range(201, 207)), false, false},
        GroupCase{"expander 200 is never required", Range(193, 198, Range(201, 207)), true, false},
        GroupCase{"expanders beside a set of three", Range(193, 199, Range(201, 207, {166, 167, 168})), false,
                  false}),
    [](const auto& info) {
        std::string n = info.param.what;
        // Parameter names may hold only letters, digits and underscores, so "two of three" becomes
        // "two_of_three". The cast is needed because isalnum is undefined for negative char
        // values.
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST_F(LoaderTest, ChoiceListAndCaptionsDescribeEveryBlock) {
    // Type 93 has a processor suffix; 159 and 189 do not.
    exe.AddRecorded(93, "2.05");
    exe.AddRecorded(189, "1.10", kKindRecordAtStart, 700);
    exe.AddRecorded(159, "1.20");
    exe.Save();
    Loader().ReadFiles();
    std::string c93 = TableCaption(93), c189 = TableCaption(189), c159 = TableCaption(159);
    std::string v = " 2012-03-01";
    EXPECT_EQ(ChoiceLines(), (std::vector<std::string>{
                                 " 1: " + c93 + " v2.05" + v + " (STM8S105)",
                                 " 2: " + c189 + " v1.10" + v,
                                 " 3: " + c159 + " v1.20" + v,
                             }));
    // The number is the block's position in the container counted from 1, not an index into the
    // slots.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(store.Cat.FirmwareChoiceList[k].number, k + 1);

    const auto& caps = store.Cat.Captions;
    ASSERT_EQ(caps.size(), 3u);
    // Captions are sorted by text, unlike the choice list, so the checks below look entries up by
    // their prefix instead of by position.
    EXPECT_TRUE(std::is_sorted(caps.begin(), caps.end(), [](auto& a, auto& b) { return a.Caption < b.Caption; }));
    auto find = [&](const std::string& prefix) {
        return std::find_if(caps.begin(), caps.end(), [&](auto& e) { return e.Caption.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(find(c93), caps.end());
    EXPECT_EQ(find(c93)->Caption, c93 + " v2.05" + v + " (STM8S105)");
    // RecordAtStart: payload bytes 11, 10, 9, 8. RecordAtEnd: the 4 bytes before the record.
    const auto& s189 = *store.Cat.SlotOf(189);
    EXPECT_EQ(find(c189)->Tag, std::string({char(s189.Payload[11]), char(s189.Payload[10]),
                                            char(s189.Payload[9]), char(s189.Payload[8])}));
    const auto& s159 = *store.Cat.SlotOf(159);
    // The record takes the last 64 of the 512 payload bytes, so the tag is bytes 444 to 447, in
    // file order; the other kind's tag above is read backwards.
    EXPECT_EQ(find(c159)->Tag, std::string(s159.Payload.begin() + 512 - 68, s159.Payload.begin() + 512 - 64));
    // Slots keep the payload only.
    EXPECT_EQ(s159.Payload.size(), 512u);
    // The block length still counts the 4-byte check behind the payload: 512 + 4.
    EXPECT_EQ(s159.BlockLength, 516);
}

TEST(CatalogueTag, ShortOrSizedImagesHaveNone) {
    std::vector<uint8_t> p(100);
    // Each byte equals its own index, so an expected tag shows directly which offsets were read.
    std::iota(p.begin(), p.end(), 0);
    EXPECT_EQ(CatalogueTag(p, kKindSized, 104), "");
    // 104 - 4 for the check leaves 100 payload bytes; the record starts at 100 - 64 = 36, and the
    // tag is the four bytes before it, 32 to 35.
    EXPECT_EQ(CatalogueTag(p, kKindRecordAtEnd, 104), std::string({32, 33, 34, 35}));
    EXPECT_EQ(CatalogueTag(p, kKindRecordAtEnd, 4), "");  // no bytes before a record
    // 71 - 4 - 64 leaves only 3 bytes before the record, one too few for a tag.
    EXPECT_EQ(CatalogueTag(p, kKindRecordAtEnd, 71), "");
    EXPECT_EQ(CatalogueTag(p, kKindRecordAtStart, 104), std::string({11, 10, 9, 8}));
}

TEST_F(LoaderTest, TheTwentyNinthStoredImageHasNoSpace) {
    std::vector<uint16_t> types = Range(241, 253, Range(256, 259, Range(263, 269, Range(294, 299))));
    // The ranges give 6 + 7 + 4 + 13 = 30 types. With fewer than 29, resize would pad the list
    // with type 0 and the test would no longer fill the slots.
    ASSERT_GE(types.size(), 29u);
    types.resize(29);
    for (uint16_t t : types) exe.AddRecorded(t, "1.00", kKindRecordAtEnd, 128);
    exe.Save();
    Loader().ReadFiles();
    // Has to stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(host.questions.empty());
    EXPECT_EQ(host.questions.front(), "No space to load firmwares.");
    EXPECT_EQ(host.questions.size(), 1u);  // later boxes close at once
    EXPECT_TRUE(app.terminationRequested);
    EXPECT_EQ(store.Cat.Slots.size(), 28u);
    EXPECT_EQ(store.Cat.Captions.size(), 28u);
}

TEST_F(LoaderTest, TheTwentyNinthCaptionHasNoSpace) {
    // Types with captions that are never filed: only caption entries are made.
    std::vector<uint16_t> types = Range(1, 4, Range(6, 25, Range(29, 33)));
    for (uint16_t t : types) exe.AddRecorded(t, "1.00", kKindRecordAtEnd, 128);
    exe.Save();
    Loader().ReadFiles();
    EXPECT_EQ(host.questions, (std::vector<std::string>{"No space to load firmwares."}));
    EXPECT_TRUE(store.Cat.Slots.empty());
    EXPECT_EQ(store.Cat.Captions.size(), 28u);
}

}  // namespace
}  // namespace isp::test
