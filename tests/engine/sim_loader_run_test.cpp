// Whole programming runs in-process against the simulator's classic loader
// (sim/classic_loader.h) on the virtual line and the virtual clock: every
// phrase family, every flash layout, every identification reply, the loader's
// own faults, power lost while writing, Stop, and a noisy line.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/size_classes.h"
#include "engine/run_fixture.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

class SimLoaderRun : public RunFixture {
protected:
    // A device of `c` holding version `inDevice`, the program carrying `inFile`.
    sim::ClassicLoader& Prepare(const sim::ClassicConfig& c, const std::string& inDevice, const std::string& inFile) {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = sim::MakeClassicFirmware(l, c.type, inFile, 255, 7);
        Carry(file);
        return Attach(c, sim::MakeClassicFirmware(l, c.type, inDevice, 255, 3));
    }

    // The index of the first line from `at` that contains `text`, or -1.
    int FindText(const std::string& text, int at = 0) const {
        auto lines = Lines();
        for (int i = at; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return -1;
    }
    // The lines containing these texts come in this order.
    bool InOrder(const std::vector<std::string>& texts) const {
        int at = 0;
        for (const auto& t : texts) {
            int i = FindText(t, at);
            if (i < 0) return false;
            at = i;
        }
        return true;
    }
    // The blocks the program writes hold the image.
    bool WrittenBlocksHold(const Bytes& image) const {
        const WriteLayout& w = WriteLayoutFor(session->firmware.Image.BlockLength);
        for (uint32_t q = w.firstBlock; q < w.blocks; ++q)
            for (size_t i = 0; i < 128; ++i) {
                const size_t at = 128 * size_t{q} + i;
                const uint8_t want = at < image.size() ? image[at] : 0xFF;
                if (device->flash[at] != want) return false;
            }
        return true;
    }

    Bytes file;
};

// ---------------------------------------------------------------- families

TEST_F(SimLoaderRun, EveryPhraseFamilyIsUpdatedThenFoundTheSame) {
    for (uint16_t kind : {1, 58, 9, 13, 66}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = kind;
        sim::ClassicLoader& d = Prepare(c, "1.05", "1.07");
        FullAuto();
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        EXPECT_TRUE(InOrder({"Starting ISP mode", "ISP module version", "Firmware version in hardware",
                             "Firmware version in file", "Erasing", "Blank checking", "Programming", "Verifying",
                             "Restarting", "firmware successfully updated"}))
            << Dump();
        // Only types 1 and 58 are told a higher speed, and it is 38400.
        EXPECT_EQ(FindText("Increase RS speed") >= 0, kind == 1 || kind == 58) << Dump();
        EXPECT_EQ(d.speedChanges, kind == 1 || kind == 58 ? 1 : 0);
        EXPECT_EQ(d.erases, 2);
        EXPECT_EQ(d.restarts, 1);
        EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);

        // The same firmware again: compared, not written.
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_GE(FindText("the same"), 0) << Dump();
        EXPECT_EQ(FindText("Erasing"), -1);
        EXPECT_EQ(d.erases, 2);
        EXPECT_EQ(d.restarts, 2);
    }
}

TEST_F(SimLoaderRun, EveryIdentificationReplyKindLeadsToAnUpdate) {
    struct Case {
        char kind;
        const char* loader;
    };
    for (const Case k : {Case{'v', "1.07"}, Case{'Y', "1.07"}, Case{'L', "1.07"}, Case{'V', "1.07"},
                         Case{'o', "1.03"}}) {
        SCOPED_TRACE(k.kind);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.replyKind = k.kind;
        c.loaderVersion = k.loader;
        sim::ClassicLoader& d = Prepare(c, "1.05", "1.07");
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        EXPECT_GE(d.identifications, 3) << "three equal replies are needed";
    }
}

// Each layout of the loader, reached through type 13 (19200 baud): a device
// holding the file's firmware is compared block by block and found the same;
// one changed block makes it new, and the firmware is written, verified and
// restarted; then firmware of another version is written over it. The layouts
// whose processor has option registers show them checked (the simulated
// processor's registers are as the firmware needs them) and end as the others.
TEST_F(SimLoaderRun, EveryFlashLayoutIsComparedAndWritten) {
    const uint32_t classes[] = {0x8004,   0x10004,  0x7004,   0xE004,   0x1E004, 0x80004,  0x63C8,  0x73C4,
                                0xD6C4,   0xE744,   0xF7C4,   0x1CE44,  0x1D684, 0x3DE44,  0x3FF44, 0x3FFC8,
                                0x194B,   0x214B,   0x886B,   0x19CCB,  0x203EB, 0x2188B,  0x844B,  0x1084B,
                                0x2104B,  0x7FE44,  0x81F44,  0xE80C4,  0x100C44, 0x100CC4, 0x103E44, 0x104EC4,
                                0x1354B4, 0x17ECA8, 0x20BE44};
    const std::set<uint32_t> withOptionRegisters = {
        0x194B, 0x214B, 0x886B,   0x19CCB,  0x203EB,  0x2188B,  0x844B,   0x1084B,  0x2104B, 0xD6C4,
        0x3FF44, 0x3FFC8, 0x143E44, 0x17ECA8, 0xE80C4, 0x100C44, 0x103E44, 0x104EC4, 0x20BE44};
    for (uint32_t cls : classes) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%X", cls);
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        const bool options = withOptionRegisters.count(cls) != 0;
        sim::ClassicConfig c;
        c.type = 13;
        c.sizeClass = cls;
        line.SetCapture(false);
        sim::ClassicLoader& d = Prepare(c, "1.07", "1.07");
        d.SetLogging(false);
        d.Load(file);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_GE(FindText("the same"), 0) << Dump();
        EXPECT_EQ(FindText("Erasing"), -1);
        // (The layouts whose loader reads the option bytes as it is identified
        // show that line as well.)
        if (options) { EXPECT_TRUE(LineEndsWith("Option registers", "ok")) << Dump(); }

        // A block in the middle of what is compared differs: new.
        const CompareLayout& cmp = CompareLayoutFor(cls);
        const uint32_t q = cmp.firstBlock + (cmp.blocks - cmp.firstBlock) / 2;
        d.flash[128 * size_t{q} + 5] ^= 0x40;
        Run();
        EXPECT_GE(FindText("new"), 0) << Dump();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_GE(FindText("Verifying"), 0) << Dump();
        EXPECT_GE(FindText("firmware successfully updated"), 0) << Dump();
        EXPECT_TRUE(WrittenBlocksHold(file));

        const Bytes older = sim::MakeClassicFirmware(d.Layout(), 13, "1.05", 255, 3);
        d.Load(older);
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(WrittenBlocksHold(file));
    }
}

// ---------------------------------------------------------------- faults

TEST_F(SimLoaderRun, BlankAndVerifyFaultsOfTheLoaderCostAnAttemptEach) {
    struct Case {
        const char* name;
        int blankRefusals;
        int corruptWrites;
        uint8_t result;
        int blankChecks;
    };
    const Case cases[] = {
        {"blank refused once", 1, 0, kExitUpdated, 2},
        {"blank refused always", 1000, 0, kExitError, 3},
        {"one write damaged", 0, 1, kExitUpdated, 2},
        {"every write damaged", 0, 1000000, kExitError, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.blankRefusals = k.blankRefusals;
        c.corruptWrites = k.corruptWrites;
        sim::ClassicLoader& d = Prepare(c, "1.05", "1.07");
        FullAuto();
        Run();
        EXPECT_EQ(Result(), k.result) << Dump();
        EXPECT_EQ(d.blankChecks, k.blankChecks);
        if (k.result == kExitUpdated) {
            EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        } else {
            EXPECT_EQ(d.restarts, 0) << "a failed write leaves the device in its loader";
        }
    }
}

TEST_F(SimLoaderRun, PowerLostWhileWritingThenRestartEntryCompletes) {
    sim::ClassicConfig c;
    c.powerOffAtWrite = 40;
    sim::ClassicLoader& d = Prepare(c, "1.05", "1.07");
    host.boxAnswers = {BoxAnswer::Yes, BoxAnswer::No};  // "Continue ?", then "Error - try again ?"
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    ASSERT_EQ(host.questions.size(), 2u) << Dump();
    EXPECT_EQ(host.questions[1], "Error - try again ?");
    EXPECT_FALSE(d.Powered());

    // The next run listens for the loader while the device is switched on: the
    // port's modem lines bring its power back, and with its application erased
    // the loader keeps announcing itself.
    host.questions.clear();
    host.boxAnswers = {BoxAnswer::Yes};
    session->port.CBrst.checked = true;
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
    EXPECT_TRUE(d.Powered());
}

TEST_F(SimLoaderRun, StopWhileWritingThenAPowerCycledDeviceIsUpdated) {
    sim::ClassicLoader& d = Prepare({}, "1.05", "1.07");
    FullAuto();
    StopAtWrite(d, 30);
    Run();
    ASSERT_NE(stopAt, 0u);
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_LT(endMs - stopAt, 1000u);
    EXPECT_FALSE(line.ProgramOpen());
    EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Ready) << "the device stays in its loader";

    // Restart entry: the user switches the device off and on while the program listens.
    d.onWrite = nullptr;
    session->port.CBrst.checked = true;
    const uint32_t switchAt = clock.NowMs() + 2500;
    bool cycled = false;
    host.onPump = [&] {
        if (!cycled && clock.NowMs() >= switchAt) {
            cycled = true;
            d.PowerCycle(*line.LinkOf(d));
        }
    };
    Run();
    EXPECT_TRUE(cycled);
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
}

// The line goes away under the run (the adapter pulled, the far end hung up)
// while the device writes, and while the program waits for identification: the
// run says so within a second, naming the port, asks nothing, and ends with an
// error, not with "updated".
struct LostLineCase {
    const char* what;
    bool atWrite;  // the line goes while the device writes; else as the loader is entered
};

class SimLoaderLostLine : public SimLoaderRun, public ::testing::WithParamInterface<LostLineCase> {};

TEST_P(SimLoaderLostLine, EndsTheRunWithinASecond) {
    sim::ClassicLoader& d = Prepare({}, "1.05", "1.07");
    FullAuto();
    uint32_t lostAt = 0;
    auto loseLine = [&] {
        if (lostAt == 0) {
            lostAt = clock.NowMs();
            line.Disappear();
        }
    };
    if (GetParam().atWrite) {
        d.onWrite = [&](uint32_t written) {
            if (written == 30) loseLine();
        };
    } else {
        host.onPump = [&] {
            if (session->run.LoaderEntered) loseLine();
        };
    }
    Run();
    ASSERT_NE(lostAt, 0u) << Dump();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_LT(endMs - lostAt, 1000u) << Dump();
    EXPECT_GE(FindText("Connection to the device lost: " + std::string(sim::VirtualLine::kDefaultPath)), 0) << Dump();
    EXPECT_TRUE(host.questions.empty()) << Dump();
    EXPECT_TRUE(session->app.terminationRequested);
}

INSTANTIATE_TEST_SUITE_P(Moments, SimLoaderLostLine,
                         ::testing::Values(LostLineCase{"writing", true}, LostLineCase{"identification", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The device loses its power between the erase and the blank check and comes
// back in its loader, which announces itself every second at its own speed
// (the program hears garbled bytes) and answers nothing else. The check does
// not pass for blank, and the run ends with an error instead of waiting for
// the check's answer for ever.
TEST_F(SimLoaderRun, APowerCutBeforeTheBlankCheckEndsTheRun) {
    sim::ClassicLoader& d = Prepare({}, "1.05", "1.07");
    FullAuto();
    bool cut = false, endless = false;
    const uint32_t start = clock.NowMs();
    host.onPump = [&] {
        if (!cut && d.erases == 2) {
            cut = true;
            d.PowerCycle(*line.LinkOf(d));
        }
        // A run that does not end by itself is stopped here, and fails below.
        if (!endless && clock.NowMs() - start > 600000) {
            endless = true;
            session->run.Stop();
        }
    };
    Run();
    host.onPump = nullptr;
    ASSERT_TRUE(cut) << Dump();
    EXPECT_FALSE(endless) << "the run did not end by itself\n" << Dump();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(d.writes, 0) << Dump();
    EXPECT_GE(d.announcements, 3);
}

// The line goes away while the program enters the loader, as soon as the
// device has heard the first bytes of the entry: the run ends within a second,
// naming the port, with 3 (the device was not reached) instead of waiting out
// the entry's time-outs and the questions for a running loader. One family of
// each entry that opens its port again on the way: the phrase at its own speed
// (1), six attempts over three speeds (12), attempts of their own speeds and
// parities (35).
TEST_F(SimLoaderRun, ALineLostDuringTheEntryEndsTheRunWithinASecond) {
    for (uint16_t type : {1, 12, 35}) {
        SCOPED_TRACE(type);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = type;
        Prepare(c, "1.05", "1.07");
        FullAuto();
        if (!line.Present()) line.Reappear();
        const size_t heard = line.ReceivedByDevice().size();
        uint32_t lostAt = 0;
        host.onPump = [&] {
            if (lostAt == 0 && line.ReceivedByDevice().size() > heard) {
                lostAt = clock.NowMs();
                line.Disappear();
            }
        };
        Run();
        host.onPump = nullptr;
        ASSERT_NE(lostAt, 0u) << Dump();
        EXPECT_FALSE(session->run.LoaderEntered);
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_LT(endMs - lostAt, 1000u) << Dump();
        EXPECT_GE(FindText("Connection to the device lost: " + std::string(sim::VirtualLine::kDefaultPath)), 0)
            << Dump();
        EXPECT_EQ(FindText("ISP module version"), -1) << Dump();
        EXPECT_TRUE(host.questions.empty()) << Dump();
        EXPECT_TRUE(session->app.terminationRequested);
    }
}

// Bytes damaged both ways (one in a hundred, and one in five hundred): a run
// ends with the device updated and a correct flash, or with an honest failure;
// never with success over a wrong flash.
TEST_F(SimLoaderRun, NoisyLineNeverPassesForSuccess) {
    for (double rate : {0.01, 0.002}) {
        int updated = 0;
        const uint64_t runs = 6;
        for (uint64_t seed = 1; seed <= runs; ++seed) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " seed " << seed);
            TearDown();
            SetUp();
            sim::FaultPlan plan;
            plan.seed = seed;
            plan.toDevice.corrupt = rate;
            plan.toProgram.corrupt = rate;
            const sim::LoaderLayout& l = *sim::LoaderLayoutFor(0x8004);
            file = sim::MakeClassicFirmware(l, 1, "1.07", 255, 7);
            Carry(file);
            line.SetCapture(false);
            sim::ClassicLoader& d = Attach({}, sim::MakeClassicFirmware(l, 1, "1.05", 255, 3), plan);
            FullAuto();
            Run();
            const uint8_t r = Result();
            if (r == kExitUpdated) {
                ++updated;
                EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin())) << Dump();
            } else {
                EXPECT_TRUE(r == kExitNoDevice || r == kExitError) << int(r) << "\n" << Dump();
            }
        }
        std::printf("noisy line, %g of the bytes damaged: %d of %d runs updated the device\n", rate, updated,
                    static_cast<int>(runs));
    }
}

}  // namespace
}  // namespace isp::test
