/*
 * Builds bundles, which are executables with firmware images appended as blocks, and reads them
 * back to check that writer and reader agree. A fixture makes three small images in a temporary
 * directory; the tests hand them to BuildBundle and compare its report with what ListBundle, and
 * in one test FirmwareLoader, finds in the output. In each block twenty bytes come before a
 * payload four bytes longer than its image, so the expected lengths and offsets count both. Other
 * tests rebuild from a finished bundle, damage a block, or expect a refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/run_control.h"
#include "core/settings.h"
#include "core/window_state.h"
#include "firmware/bundle.h"
#include "firmware/image_loading.h"
#include "platform/own_executable.h"
#include "support/firmware_fixture.h"
#include "support/scripted_host.h"

namespace isp::test {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Iterators do not convert to uint8_t, so these braces pick the vector's range constructor,
    // not a two-element list. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The kind here only shapes the image; the kind a block is filed under is passed to BuildBundle
// separately, or left empty to be worked out.
std::vector<uint8_t> Recorded(uint16_t type, const std::string& version, uint8_t kind, size_t length) {
    ImageSpec s;
    s.Kind(kind).Length(length).Record(RecordSpec().Format(5).Type(type).Version(version));
    return MakeImage(s);
}

class Packer : public ::testing::Test {
protected:
    Packer() : dir("pack") {
        // A real, small ELF program as the base.
        base = dir.File("base");
        std::filesystem::copy_file("/bin/true", base);
        a = dir.Write("a.bin", Recorded(159, "1.01", kKindRecordAtEnd, 600));
        b = dir.Write("b.bin", Recorded(189, "1.02", kKindRecordAtStart, 700));
        ImageSpec sized;
        // The length follows from the size class, where Recorded() sets it explicitly.
        sized.Class(0x214B).Record(RecordSpec().Format(5).Type(146).Version("1.03"));
        c = dir.Write("c.bin", MakeImage(sized));
    }
    TempDir dir;
    std::string base, a, b, c;
};

TEST_F(Packer, BuildsABundleTheProgramReads) {
    // The later expectations on knownFormat and on the container's offset need a base whose end
    // can be determined; 0 would mean it cannot.
    ASSERT_NE(ExecutableImageEnd(base), 0u);
    std::string out = dir.File("bundle"), error;
    PackReport report;
    ASSERT_TRUE(BuildBundle(base, out, {{a, {}}, {b, kKindRecordAtStart}, {c, {}}}, report, error)) << error;
    EXPECT_TRUE(report.knownFormat);
    EXPECT_EQ(report.droppedBytes, 0u);
    ASSERT_EQ(report.blocks.size(), 3u);
    EXPECT_EQ(report.blocks[0].kind, kKindRecordAtEnd);  // 604 is no size class
    EXPECT_EQ(report.blocks[2].kind, kKindSized);        // 0x214B is
    // The output has to stay as executable as its base.
    EXPECT_TRUE(std::filesystem::status(out).permissions() == std::filesystem::status(base).permissions());

    // The program finds its container behind its own executable image.
    FileExecutable exe(out);
    Settings settings;
    FirmwareStore store;
    RunControl run;
    MainOptions options;
    WindowState window;
    AppState app;
    ScriptedHost host;
    FirmwareLoader(store, run, options, window, app, host, settings, exe).ReadFiles();
    ASSERT_EQ(store.Cat.FirmwareChoiceList.size(), 3u);
    EXPECT_EQ(store.Cat.Slots.size(), 3u);
    EXPECT_TRUE(store.Cat.Presence.Has(146));

    auto list = ListBundle(out, static_cast<int64_t>(ExecutableImageEnd(out)), error);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].kind, kKindRecordAtStart);
    // 700 image bytes plus 4.
    EXPECT_EQ(list[1].blockLength, 704);
    EXPECT_TRUE(list[1].checkHolds);
    EXPECT_EQ(list[1].deviceType, 189);
    EXPECT_EQ(list[1].caption, TableCaption(189));
    EXPECT_EQ(list[1].versionText, " v1.02 2012-03-01");
    EXPECT_EQ(list[2].deviceType, 146);
}

TEST_F(Packer, RebuildingCutsTheEarlierContainer) {
    std::string first = dir.File("first"), second = dir.File("second"), error;
    PackReport r1, r2;
    ASSERT_TRUE(BuildBundle(base, first, {{a, {}}, {b, {}}}, r1, error));
    ASSERT_TRUE(BuildBundle(first, second, {{c, {}}}, r2, error));
    // The container of the first bundle is not taken for program bytes, so repeated builds do not
    // pile up containers.
    EXPECT_EQ(r2.programBytes, r1.programBytes);
    // The two images alone are 600 + 700 bytes; with their overhead the blocks take 624 + 724 =
    // 1348.
    EXPECT_GT(r2.droppedBytes, 1300u);
    auto list = ListBundle(second, static_cast<int64_t>(r2.programBytes), error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].deviceType, 146);
}

// The program stops reading at a block it cannot load: what follows is listed,
// but as never read, not as checked.
TEST_F(Packer, ListsTheBlocksAfterADamagedOneAsNeverRead) {
    std::string out = dir.File("bundle"), error;
    PackReport report;
    ASSERT_TRUE(BuildBundle(base, out, {{a, {}}, {b, {}}, {c, {}}}, report, error));
    auto bytes = ReadAll(out);
    // Counted from the program's end, block 2's payload covers offsets 644 to 1347, and this flips
    // one bit at 944. No length changes, so block 3 can still be located and listed.
    bytes[report.programBytes + 20 + 604 + 20 + 300] ^= 1;  // inside block 2's payload
    dir.Write("bundle", bytes);
    auto list = ListBundle(out, static_cast<int64_t>(report.programBytes), error);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].checkHolds);
    EXPECT_FALSE(list[0].neverRead);
    EXPECT_FALSE(list[1].checkHolds);
    EXPECT_FALSE(list[1].neverRead);
    EXPECT_EQ(list[1].caption, "???");
    EXPECT_TRUE(list[2].neverRead);
    EXPECT_FALSE(list[2].checkHolds);
    EXPECT_EQ(list[2].deviceType, 0);
}

TEST_F(Packer, AnUnmarkedImageIsFiledWhereItsRecordIs) {
    std::string out = dir.File("bundle"), error;
    PackReport report;
    ASSERT_TRUE(BuildBundle(base, out, {{a, {}}, {b, {}}}, report, error)) << error;
    ASSERT_EQ(report.blocks.size(), 2u);
    EXPECT_EQ(report.blocks[0].kind, kKindRecordAtEnd);
    EXPECT_EQ(report.blocks[1].kind, kKindRecordAtStart);
    auto list = ListBundle(out, static_cast<int64_t>(report.programBytes), error);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].deviceType, 159);
    EXPECT_EQ(list[1].deviceType, 189);
    // Without a record anywhere it is filed at the end, where the program asks for its device.
    EXPECT_EQ(RecordKindOf(std::vector<uint8_t>(700, 0x41)), kKindRecordAtEnd);
}

TEST_F(Packer, RefusesWhatTheProgramCouldNotCarry) {
    std::string error;
    EXPECT_FALSE(KindForImage(kWorkingImageSize + 1, {}, error));
    EXPECT_NE(error.find("16 MiB"), std::string::npos);
    // The limit itself is still accepted; one byte more is not.
    EXPECT_EQ(KindForImage(kWorkingImageSize, {}, error), kKindRecordAtEnd);
    EXPECT_FALSE(KindForImage(600, kKindSized, error));
    // The size class counts the 4 extra bytes, so the image must be that much shorter. The next
    // check shows that a fitting size does not override a kind asked for explicitly.
    EXPECT_EQ(KindForImage(0x214B - 4, kKindSized, error), kKindSized);
    EXPECT_EQ(KindForImage(0x214B - 4, kKindRecordAtStart, error), kKindRecordAtStart);

    // Growing a one-byte file on disk avoids building an image of over 16 MiB in memory.
    std::filesystem::resize_file(dir.Write("big.bin", std::vector<uint8_t>{1}), kWorkingImageSize + 1);
    PackReport report;
    std::string out = dir.File("bundle");
    EXPECT_FALSE(BuildBundle(base, out, {{a, {}}, {dir.File("big.bin"), {}}}, report, error));
    EXPECT_NE(error.find("big.bin"), std::string::npos);
    // The first image was acceptable, yet the refusal of the second must leave no partial output.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(BuildBundle(base, base, {{a, {}}}, report, error));
    EXPECT_FALSE(BuildBundle(base, out, {{dir.File("missing.bin"), {}}}, report, error));
}

// With no executable header to give the program's end, the first build takes all 300 bytes as
// program, and the second finds the end where the first container starts.
TEST_F(Packer, ABaseOfUnknownFormatIsCutAtItsFirstMarker) {
    std::string plain = dir.Write("plain", std::vector<uint8_t>(300, 0x41));
    std::string first = dir.File("first"), second = dir.File("second"), error;
    PackReport r1, r2;
    ASSERT_TRUE(BuildBundle(plain, first, {{a, {}}}, r1, error));
    EXPECT_FALSE(r1.knownFormat);
    EXPECT_EQ(r1.programBytes, 300u);
    ASSERT_TRUE(BuildBundle(first, second, {{b, {}}}, r2, error));
    EXPECT_EQ(r2.programBytes, 300u);
    // Listing from offset 0 has to get past the 300 filler bytes to reach the one block.
    EXPECT_EQ(ListBundle(second, 0, error).size(), 1u);
}

}  // namespace
}  // namespace isp::test
