// The flash layouts as the loader sees them: which blocks are asked for, which
// are written, and with which command codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/size_classes.h"
#include "engine/run_fixture.h"

namespace isp::test {
namespace {

class LayoutRun : public RunFixture {
protected:
    // The blocks the loader was asked to check, in the order asked.
    std::vector<uint32_t> CheckedBlocks() const {
        std::vector<uint32_t> q;
        const sim::LoaderLayout& l = device->Layout();
        for (const sim::Request& r : device->Log()) {
            if ((r.Command() == 'L' || r.Command() == 'C') && r.body.size() == 1 + l.AddressLength()) {
                uint32_t block = 0;
                if (l.BlockOfAddress(l.DecodeAddress(r.body.data() + 1), block)) q.push_back(block);
            }
        }
        return q;
    }
    std::vector<uint8_t> Commands() const {
        std::vector<uint8_t> c;
        for (const sim::Request& r : device->Log()) c.push_back(r.Command());
        return c;
    }
    std::vector<uint8_t> Firmware(uint32_t sizeClass, const std::string& version, uint32_t seed) {
        return sim::MakeClassicFirmware(*sim::LoaderLayoutFor(sizeClass), 13, version, 255, seed);
    }
};

TEST_F(LayoutRun, BlankBlocksOfTheClassicLayoutAreNotSentAndTheEraseRunsTwice) {
    auto file = ClassicImage(1, "1.07", 7);
    std::fill(file.end() - 100 * 128, file.end() - 64, 0xFF);  // the record stays
    // The last block still holds the version record: 99 blank blocks.
    Carry(file);
    Attach({}, ClassicImage(1, "1.05", 3));
    FullAuto();
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    int blank = 0;
    for (size_t q = 0; q < 256; ++q) {
        bool all = true;
        for (size_t i = 0; i < 128; ++i) all = all && file[128 * q + i] == 0xFF;
        blank += all;
    }
    EXPECT_EQ(device->writes, 256 - blank);
    EXPECT_EQ(device->erases, 2);
    EXPECT_TRUE(FlashHolds(file));
}

TEST_F(LayoutRun, LoadersFrom500TakeTheNewCommandCodes) {
    for (const char* version : {"4.99", "5.00"}) {
        SCOPED_TRACE(version);
        TearDown();
        SetUp();
        Carry(ClassicImage(1, "1.07", 7));
        sim::ClassicConfig c;
        c.loaderVersion = version;
        Attach(c, ClassicImage(1, "1.05", 3));
        FullAuto();
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        const auto cmds = Commands();
        const bool v500 = std::string(version) == "5.00";
        auto has = [&](uint8_t x) { return std::find(cmds.begin(), cmds.end(), x) != cmds.end(); };
        EXPECT_EQ(has(0x8B), v500);
        EXPECT_EQ(has(0x83), v500);
        EXPECT_EQ(has('k'), !v500);
        EXPECT_EQ(has('#'), !v500);
        EXPECT_EQ(has(0xDD), v500) << "only new loaders are asked for their region";
    }
}

TEST_F(LayoutRun, Class3FFC8ComparesBlocksItDoesNotVerify) {
    // The same firmware: a comparison of every block, nothing written.
    const auto same = Firmware(0x3FFC8, "1.07", 7);
    Carry(same);
    sim::ClassicConfig c;
    c.type = 13;
    c.sizeClass = 0x3FFC8;
    Attach(c, same);
    line.SetCapture(false);
    FullAuto();
    Run();
    ASSERT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
    EXPECT_EQ(Result(), kExitSame) << Dump();
    EXPECT_EQ(CheckedBlocks().size(), 1984u);

    // New firmware: the verification asks for one block more.
    TearDown();
    SetUp();
    Carry(Firmware(0x3FFC8, "1.07", 7));
    Attach(c, Firmware(0x3FFC8, "1.05", 3));
    line.SetCapture(false);
    FullAuto();
    Run();
    ASSERT_GE(Find("Verifying"), 0) << Dump();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_EQ(device->erases, 1) << "one attempt: the verification passed";
    EXPECT_EQ(CheckedBlocks().size(), 1985u);
}

// The check table of this layout at 0xF9000 holds 7936 entries before the
// version record at 0x100C00: the verification asks for those 7936 blocks and
// passes at the first attempt.
TEST_F(LayoutRun, Class100C44VerifiesTheBlocksItsTableHolds) {
    const auto file = Firmware(0x100C44, "1.07", 7);
    Carry(file);
    sim::ClassicConfig c;
    c.type = 13;
    c.sizeClass = 0x100C44;
    Attach(c, Firmware(0x100C44, "1.05", 3));
    line.SetCapture(false);
    FullAuto();
    Run();
    ASSERT_GE(Find("Verifying"), 0) << Dump();
    EXPECT_EQ(device->erases, 1) << "one attempt: the verification passed\n" << Dump();
    const auto blocks = CheckedBlocks();
    EXPECT_EQ(blocks.size(), 7936u);
    EXPECT_EQ(*std::max_element(blocks.begin(), blocks.end()), 7935u);
    // The 7968 blocks written (those below the table) hold the file.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 7968 * 128, device->flash.begin()));
    EXPECT_EQ(device->restarts, 1);
    // Its protection flag is set as the firmware needs it.
    EXPECT_TRUE(LineEndsWith("Option registers", "ok")) << Dump();
    EXPECT_EQ(Result(), kExitUpdated);
}

TEST_F(LayoutRun, Class17ECA8NeverComparesTheLoadersOwnBlocks) {
    const auto same = Firmware(0x17ECA8, "1.07", 7);
    Carry(same);
    sim::ClassicConfig c;
    c.type = 13;
    c.sizeClass = 0x17ECA8;
    Attach(c, same);
    line.SetCapture(false);
    FullAuto();
    Run();
    ASSERT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
    const auto blocks = CheckedBlocks();
    const std::set<uint32_t> asked(blocks.begin(), blocks.end());
    EXPECT_EQ(asked.size(), 12187u - 32u);
    for (uint32_t q = 1984; q <= 2015; ++q) EXPECT_EQ(asked.count(q), 0u) << q;
}

TEST_F(LayoutRun, AddressesOfTheSplitLayouts) {
    // Blocks beyond the first window of these devices lie at 0x4000 upward.
    const BlockAddress a = AddressOfBlock(WriteLayoutFor(0x2188B).addr, 1030);
    EXPECT_EQ(a.address, 128u * 6 + 0x4000);
    // The second unit of 0x143E44 takes its blocks from address 0, behind route 1.
    const BlockAddress b = AddressOfBlock(WriteLayoutFor(0x143E44).addr, 1985);
    EXPECT_EQ(b.address, 0u);
    EXPECT_EQ(b.route, 1);
    const BlockAddress c = AddressOfBlock(CompareLayoutFor(0x143E44).addr, 1984);
    EXPECT_EQ(c.address, 0u);
    EXPECT_EQ(c.route, 1);
    std::string body;
    AppendAddress(body, AddrBytes::High3, 0x123456);
    AppendAddress(body, AddrBytes::Low3, 0x123456);
    AppendAddress(body, AddrBytes::Low2, 0x123456);
    EXPECT_EQ(body, std::string("\x12\x34\x56\x56\x34\x12\x56\x34"));
}

}  // namespace
}  // namespace isp::test
