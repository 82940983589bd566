// Runs over a line that damages bytes both ways: the damaged frames are sent
// again, and the device is updated with a flash equal to the image.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run_fixture.h"

namespace isp::test {
namespace {

class NoisyLineRun : public RunFixture {
protected:
    sim::ClassicLoader& Prepare(const sim::FaultPlan& plan, const std::string& loaderVersion = "1.07") {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(0x8004);
        file = sim::MakeClassicFirmware(l, 1, "1.07", 255, 7);
        Carry(file);
        sim::ClassicConfig config;
        config.loaderVersion = loaderVersion;
        return Attach(config, sim::MakeClassicFirmware(l, 1, "1.05", 255, 3), plan);
    }
    std::vector<uint8_t> file;
};

TEST_F(NoisyLineRun, OneByteInTenThousandDamagedEveryRunEndsUpdated) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        line.ClearCapture();
        line.SetCapture(false);
        sim::FaultPlan plan;
        plan.seed = seed;
        plan.toDevice.corrupt = 1e-4;
        plan.toProgram.corrupt = 1e-4;
        sim::ClassicLoader& d = Prepare(plan);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
    }
}

// The loader descrambles every byte it reads, so one request that reaches it
// damaged leaves it with another scrambler state than the program's: none of
// the requests after it reads right until the scrambler is started afresh.
// Whichever request of a run is damaged, the run still updates the device.
TEST_F(NoisyLineRun, OneDamagedRequestAnywhereInTheRunIsRecovered) {
    struct Case {
        const char* step;
        uint8_t command;
        uint32_t nth;
        const char* loader = "1.07";
    };
    const Case cases[] = {
        {"first identification request", 'Y', 1},
        {"second identification request", 'Y', 2},
        {"speed word", ':', 1},
        {"version record request", 'W', 1},
        {"random check block", '(', 1},
        {"its complement", 'T', 1},
        {"erase", 'k', 1},
        {"blank check", 0x95, 1},
        {"tenth block written", '#', 10},
        {"fifth block check of the verify", 'L', 5},
        {"restart", 0xF4, 1},
        {"region request of a loader that reports its region", 0xDD, 1, "5.01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TearDown();
        SetUp();
        sim::FaultPlan plan;
        plan.damage = {c.command, c.nth};
        sim::ClassicLoader& d = Prepare(plan, c.loader);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        EXPECT_GE(d.Reader().Rejected(), 1u) << "the damaged request was taken";
    }
}

// The device's version is asked for again at once after a damaged request:
// its answer is short and has come or not when the wait for it ends, so no
// quiet line is waited for, as a clean run waits for none.
TEST_F(NoisyLineRun, VersionAskedAgainWithoutWaitingForAQuietLine) {
    struct Case {
        const char* read;
        uint8_t command;
        const char* loader;
    };
    const Case cases[] = {
        {"version record", 'W', "1.07"},
        {"fingerprint of a loader without records", 'L', "1.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        TearDown();
        SetUp();
        Prepare({}, c.loader);
        FullAuto();
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        const uint32_t cleanQuietWaits = session->link.Tally.quietWaits;

        TearDown();
        SetUp();
        sim::FaultPlan plan;
        plan.damage = {c.command, 1};
        sim::ClassicLoader& d = Prepare(plan, c.loader);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        EXPECT_EQ(d.Reader().Rejected(), 1u);
        EXPECT_EQ(session->link.Tally.quietWaits, cleanQuietWaits);
    }
}

}  // namespace
}  // namespace isp::test
