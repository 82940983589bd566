/*
 * Drives the image loader through whole loads and checks what the user and the rest of the program
 * would see. A test adds image blocks to exe, queues the answers to coming device questions in
 * host, and then runs StartUp, ReadFiles or OpenFile; the answers have to be queued before the
 * load that asks for them. CatalogueIndex picks the block to load, counted from 1. The outcome is
 * read from shared state: run holds the chosen device and source path, store the loaded image and
 * the catalogue, and window.Lver the version label.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/catalogue.h"
#include "loader_fixture.h"

namespace isp::test {
namespace {

// Finds the type by a piece of its caption so that a test need not fix its number. The lowest
// match wins and 0 means none, which callers have to rule out before using the result.
uint16_t TypeWithCaptionContaining(const std::string& part) {
    for (uint16_t t = 1; t <= kMaxDeviceType; ++t)
        if (const char* c = TableCaption(t); c && std::string(c).find(part) != std::string::npos) return t;
    return 0;
}

TEST_F(LoaderTest, ASizedBlockOfNoKnownLengthFailsBeforeItsPayloadIsRead) {
    // 1000 is not the length of a size class, and a sized block is accepted just with such a
    // length.
    exe.Add(kKindSized, std::vector<uint8_t>(1000, 1));
    exe.Save();
    run.CatalogueIndex = 1;
    EXPECT_FALSE(Loader().OpenFile("", 0, 0, 0));
    EXPECT_EQ(window.Lver, "File read error");
    // A failed load also resets the selection, so the index of a refused block doesn't stay
    // behind.
    EXPECT_EQ(run.CatalogueIndex, 0);
    EXPECT_TRUE(run.ImageSourcePath.empty());
}

TEST_F(LoaderTest, NoBlockMeansNothingLoadedAndNoMessage) {
    exe.AddRecorded(159);
    exe.Save();
    // One block exists and the second is asked for. Unlike a refused block this counts as success,
    // and the label set below must keep its text.
    run.CatalogueIndex = 2;
    window.Lver = "before";
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 0));
    EXPECT_EQ(run.CatalogueIndex, 0);
    EXPECT_EQ(window.Lver, "before");
    EXPECT_TRUE(run.ImageSourcePath.empty());
}

TEST_F(LoaderTest, ARequestedTypeWithoutSlot) {
    exe.AddRecorded(159);
    exe.AddRecorded(189);
    StartUp();
    // CatalogueIndex 0: the empty block 0 fails its size test.
    run.CatalogueIndex = 0;
    // 146 has no slot, so the request falls back to the block that CatalogueIndex names.
    EXPECT_FALSE(Loader().OpenFile("", 0, 0, 146));
    EXPECT_EQ(window.Lver, "File read error");
    // CatalogueIndex beyond the slot count: nothing is loaded, even for a type
    // that has a slot.
    run.CatalogueIndex = 3;
    run.DeviceType = 189;
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 159));
    EXPECT_EQ(run.CatalogueIndex, 0);
    EXPECT_EQ(run.DeviceType, 189);
    // Within the slot count the slot is loaded.
    run.CatalogueIndex = 2;
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 159));
    EXPECT_EQ(run.DeviceType, 159);
    // Compares the first 512 bytes of the loaded image with the stored payload, so the generated
    // payload has to be at least that long.
    EXPECT_EQ(0, std::memcmp(store.Image.Data(), store.Cat.SlotOf(159)->Payload.data(), 512));
    EXPECT_EQ(window.Lver, std::string(TableCaption(159)) + "\r\n v1.00 2012-03-01");
}

TEST_F(LoaderTest, EmptyPayloadsOfTheRecordKindsLoadAndAreUnknown) {
    exe.Add(kKindRecordAtEnd, {});
    exe.Add(kKindRecordAtStart, {});
    exe.Save();
    // One answer for each of the two blocks, since an empty payload can't name a device and each
    // block asks by itself.
    host.choiceAnswers = {159, 189};
    Loader().ReadFiles();
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Choose device", "Choose device"}));
    ASSERT_EQ(ChoiceLines().size(), 2u);
    ASSERT_EQ(store.Cat.Captions.size(), 2u);
    // Neither payload holds the bytes of a tag.
    for (const auto& c : store.Cat.Captions) EXPECT_EQ(c.Tag, "");
    EXPECT_TRUE(store.Cat.Slots.empty());  // filed under type 0: never stored
}

TEST_F(LoaderTest, AnUnknownImageAsksForItsDevice) {
    ImageSpec spec;
    spec.Class(0x194B);
    exe.Add(kKindSized, MakeImage(spec));
    exe.Save();
    host.choiceAnswers.push_back(189);
    run.CatalogueIndex = 1;
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 0));
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Choose device"}));
    // Every type with a caption of its own, sorted as the drop-down shows them.
    EXPECT_EQ(host.lastChoices.size(), kCaptionCount);
    EXPECT_TRUE(std::is_sorted(host.lastChoices.begin(), host.lastChoices.end(),
                               [](auto& a, auto& b) { return a.text < b.text; }));
    EXPECT_EQ(run.DeviceType, 189);
    EXPECT_EQ(store.Loaded.LastChosenType, 189);
    // The record named no type, so CatalogueType stays 0 while the user's choice goes to
    // DeviceType and LastChosenType. The two must not be mixed: one describes the image, the other
    // the device.
    EXPECT_EQ(store.Loaded.CatalogueType, 0);
    EXPECT_EQ(store.Loaded.VersionText, " ???");
    EXPECT_EQ(store.Loaded.SizeClass, 0x194Bu);
    EXPECT_EQ(window.Lver, std::string(TableCaption(189)) + "\r\n ???");
    EXPECT_EQ(run.ImageSourcePath, exe.Path());
}

TEST_F(LoaderTest, ACancelledDeviceChoiceFilesAndShowsNothing) {
    ImageSpec spec;
    spec.Class(0x214B);
    exe.Add(kKindSized, MakeImage(spec));
    exe.AddRecorded(159, "1.00");
    exe.Save();
    run.ImageSourcePath = "earlier";
    Loader().ReadFiles();  // no answer queued: the choice is cancelled
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Choose device"}));
    // The cancelled block keeps its line and its number, so the following image is still number 2.
    // It is left out of the captions and the slots.
    EXPECT_EQ(ChoiceLines(), (std::vector<std::string>{" 1: ??? ???",
                                                        " 2: " + std::string(TableCaption(159)) + " v1.00 2012-03-01"}));
    EXPECT_EQ(store.Cat.Captions.size(), 1u);
    EXPECT_EQ(SlotTypes(), (std::vector<uint16_t>{159}));
}

TEST_F(LoaderTest, AFingerprintedImageShowsItsVersionAndAsksForItsDevice) {
    auto fp = FingerprintOfBuild(0x8201);
    ASSERT_TRUE(fp);
    // 32768 bytes are the payload of class 0x8004, whose length counts 4 more.
    exe.Add(kKindSized, MakeFingerprintedImage(32768, *fp));
    exe.Save();
    host.choiceAnswers.push_back(19);
    run.CatalogueIndex = 1;
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 0));
    // The version itself reads "2.01 24MHz"; the label text drops the crystal, which is kept in
    // Crystal24MHz instead.
    EXPECT_EQ(store.Loaded.VersionText, " v2.01");
    EXPECT_EQ(store.Loaded.Id.Version.Kind(), VersionKind::Fingerprinted);
    EXPECT_TRUE(store.Loaded.Crystal24MHz);
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Choose device"}));
    EXPECT_EQ(run.DeviceType, 19);
    EXPECT_EQ(window.Lver, std::string(TableCaption(19)) + "\r\n v2.01");
}

TEST_F(LoaderTest, FactoryModeNeedsTheExactAccessCode) {
    struct Case {
        const char* what;
        // An absent value means that no file is written, which is a different case from the empty
        // file in the last row.
        std::optional<std::string> marker;
        std::optional<std::string> code;
        bool factory;
    } cases[] = {
        {"the code", "TESTCODE9", "TESTCODE9", true},
        {"ten bytes", "TESTCODE9\n", "TESTCODE9", false},
        {"nine other bytes", "TESTCODE8", "TESTCODE9", false},
        {"no marker file", std::nullopt, "TESTCODE9", false},
        {"no access code setting", "TESTCODE9", std::nullopt, false},
        {"an empty marker file", "", "TESTCODE9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the marker file and the settings are reset on each turn, because otherwise a row
        // without one of them would inherit it from the row before. Removing a file that isn't
        // there is no error.
        std::filesystem::remove(dir.File("factory.cfg"));
        if (c.marker) dir.Write("factory.cfg", *c.marker);
        settings = Settings();
        LoadSettings(c.code);
        EXPECT_EQ(FactoryMode(settings), c.factory);
    }
    // An access code of any other length than the marker file's 9 bytes could
    // never match: the settings file is refused as it is read.
    std::string error;
    EXPECT_FALSE(Settings().LoadText("[factory]\naccess_code = \"\"\n", "test", error));
    EXPECT_EQ(error, "test:2: [factory] access_code must be a quoted text of 9 characters");
}

TEST_F(LoaderTest, OverwriteWithoutTheMarkerFileChangesNothing) {
    exe.AddRecorded(159);
    exe.AddRecorded(189);
    app.arguments = {"overwrite"};
    StartUp();
    EXPECT_TRUE(host.questions.empty());
    EXPECT_FALSE(store.Loaded.OverwriteMode);
    EXPECT_EQ(SlotTypes(), (std::vector<uint16_t>{159, 189}));
    // After a normal start the last filled slot is the one loaded, here 189 and not 159.
    EXPECT_EQ(run.DeviceType, 189);
}

TEST_F(LoaderTest, OverwriteInFactoryModeProgramsAnyImageIntoTheChosenDevice) {
    dir.Write("factory.cfg", "TESTCODE9");
    exe.AddRecorded(159);
    exe.AddRecorded(189);
    // The mixed case is deliberate: the argument is matched without regard to case.
    app.arguments = {"OverWrite"};
    host.choiceAnswers.push_back(19);
    StartUp();
    // Only the first image asks; every later load reuses the choice.
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Choose device"}));
    EXPECT_TRUE(store.Loaded.OverwriteMode);
    EXPECT_EQ(store.Loaded.LastChosenType, 19);
    EXPECT_EQ(run.DeviceType, 19);
    // Filed under the types their records name.
    EXPECT_EQ(SlotTypes(), (std::vector<uint16_t>{159, 189}));
    // While OverwriteMode stands, any requested type loads the last filled slot.
    run.CatalogueIndex = 1;
    // The request for 159 is not followed: the image comes from slot 189, while the device to be
    // programmed remains the chosen 19.
    EXPECT_TRUE(Loader().OpenFile("", 0, 0, 159));
    EXPECT_EQ(store.Loaded.CatalogueType, 189);
    EXPECT_EQ(run.DeviceType, 19);
}

// A recorded version from 1.13 dated 2012-03-01 onwards keeps both modem names. The version is
// compared before the date: 1.12 stays old in spite of its 2013 date, and 1.14 is new in spite of
// its 2011 date. Fingerprinted versions are exempt, and a text too short to compare, such as "1",
// counts as old.
TEST(ModemRule, OldFirmwareDrivesOnlyTheOlderModem) {
    struct Case {
        const char* text;
        VersionKind kind;
        bool both;
    } cases[] = {
        {"1.12 2013-01-01", VersionKind::Recorded, false},
        {"1.13 2012-03-01", VersionKind::Recorded, true},
        {"1.13 2012-02-29", VersionKind::Recorded, false},
        {"1.14 2011-01-01", VersionKind::Recorded, true},
        {"1.12 2013-01-01", VersionKind::Fingerprinted, true},
        {"1", VersionKind::Recorded, false},
    };
    // Text follows the modem names so that the result shows just "/SIM900" being cut out and the
    // version line kept.
    const std::string caption = "GSM communicator X SIM300/SIM900\r\n v1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = ApplyModemRule(caption, VersionInfo(0, c.kind, c.text));
        EXPECT_EQ(out, c.both ? caption : "GSM communicator X SIM300\r\n v1");
    }
    EXPECT_EQ(ApplyModemRule("Keypad", VersionInfo(0, VersionKind::Recorded, "1.00 2000-01-01")), "Keypad");
}

TEST_F(LoaderTest, TheModemRuleAppliesToTheImageCaption) {
    uint16_t modem = TypeWithCaptionContaining("SIM300/SIM900");
    ASSERT_NE(modem, 0);
    RecordSpec r;
    r.Format(5).Type(modem).Version("1.12").Date("2013-01-01");
    ImageSpec s;
    s.Kind(kKindRecordAtEnd).Length(256).Record(r);
    exe.Add(kKindRecordAtEnd, MakeImage(s));
    exe.Save();
    run.CatalogueIndex = 1;
    ASSERT_TRUE(Loader().OpenFile("", 0, 0, 0));
    // Looks for the line break directly after SIM300, so a leftover slash or blank would be
    // noticed.
    EXPECT_NE(store.Loaded.ImageCaption.find("SIM300\r\n"), std::string::npos) << store.Loaded.ImageCaption;
    EXPECT_EQ(store.Loaded.ImageCaption.find("SIM900"), std::string::npos);
}

struct LabelCase {
    const char* what;
    std::vector<uint16_t> types;
    std::string label;  // "$" stands for CR LF and the version text
    // Whether Iinfo is expected to be visible after the files have been read.
    bool info;
    // A locked label keeps its group caption when another image is loaded later, as a test further
    // down shows.
    bool locked;
};

// LoaderTest is already a test class, so just the parameter interface is added. TestWithParam
// would bring in the test base class a second time.
class VersionLabel : public LoaderTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(VersionLabel, ShowsTheGroupOfTheCarriedImages) {
    const LabelCase& c = GetParam();
    for (uint16_t t : c.types) exe.AddRecorded(t, "3.00");
    exe.Save();
    Loader().ReadFiles();
    std::string expected = c.label;
    // Labels without "$" are compared as they stand, which means that those groups show no version
    // line.
    if (auto at = expected.find('$'); at != std::string::npos) expected.replace(at, 1, "\r\n v3.00 2012-03-01");
    EXPECT_EQ(window.Lver, expected);
    EXPECT_EQ(window.Iinfo.visible, c.info);
    EXPECT_EQ(store.Loaded.VersionLabelLocked, c.locked);
}

const std::string kV = " v3.00 2012-03-01";
// The two expander rows differ in type 159, which gets a slot: the caption is the same, but Iinfo
// becomes visible. The last row shows the ordinary case, a type outside the groups with its own
// table caption and an unlocked label.
INSTANTIATE_TEST_SUITE_P(
    Rows, VersionLabel,
    ::testing::Values(
        LabelCase{"expanders_without_slots", {193}, "VALTRIX expanders (RS-485)", false, false},
        LabelCase{"expanders_with_a_slot", {159, 193}, "VALTRIX expanders (RS-485)", true, false},
        LabelCase{"large_panels", {146, 147, 148, 152, 153, 169, 170, 171, 172, 173, 241, 243, 263, 264, 265, 266},
                  "QUANDERO$", true, true},
        LabelCase{"timba", {131, 154, 191}, "TIMBA Plus$", false, true},
        LabelCase{"wireless_915", {218, 219, 258, 259}, "ARVEN (915 MHz)$", true, true},
        LabelCase{"receivers", {210, 211, 212, 213, 214, 249, 250, 251, 252, 253}, "MERAN", true, true},
        LabelCase{"no_group", {159}, std::string("") + TableCaption(159) + "$", false, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LoaderTest, ALockedLabelKeepsItsGroupCaption) {
    exe.AddRecorded(131);
    exe.AddRecorded(154);
    exe.AddRecorded(191);
    StartUp();
    EXPECT_EQ(run.DeviceType, 191);  // the last of 131, 154, 191 in the default order
    EXPECT_EQ(window.Lver, "TIMBA Plus\r\n v1.00 2012-03-01");
    run.CatalogueIndex = 1;
    // Without the lock this load would replace the group name with the caption of type 131. The
    // device does change, as the last check shows.
    Loader().OpenFile("", 0, 0, 131);
    EXPECT_EQ(window.Lver, "TIMBA Plus\r\n v1.00 2012-03-01");
    EXPECT_EQ(run.DeviceType, 131);
}

TEST_F(LoaderTest, ResourceImagesComeFromBesideTheProgram) {
    auto fp = FingerprintOfBuild(0x0537);
    ASSERT_TRUE(fp);
    auto payload = MakeFingerprintedImage(32768, *fp);
    dir.Write("MODULE.data", BuildResourceImage(payload.data(), payload.size()));
    exe.AddRecorded(159);
    StartUp();
    // The path has to be set at this point, or finding it empty after the resource load would
    // prove nothing.
    ASSERT_EQ(run.ImageSourcePath, exe.Path());
    host.choiceAnswers.push_back(40);
    // 32772 is 0x8004: the 32768 payload bytes plus 4. The image names no device, so the queued
    // answer 40 is used.
    EXPECT_TRUE(Loader().OpenFile("module", 32772, 0, 0));
    EXPECT_TRUE(run.ImageSourcePath.empty());
    EXPECT_EQ(store.Loaded.SizeClass, 0x8004u);
    EXPECT_EQ(store.Loaded.VersionText, " v5.37");
    // The top bit of 0x0537 is clear, which means 12 MHz.
    EXPECT_FALSE(store.Loaded.Crystal24MHz);
    EXPECT_EQ(run.DeviceType, 40);

    // One more than a valid class is refused although the file exists, while the next call has a
    // valid length but no file of that name.
    EXPECT_FALSE(Loader().OpenFile("module", 32773, 0, 0));  // no size class
    EXPECT_FALSE(Loader().OpenFile("other", 32772, 0, 0));
    EXPECT_EQ(window.Lver, "File read error");
}

}  // namespace
}  // namespace isp::test
