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
    sim::ClassicLoader& Prepare(const sim::FaultPlan& plan) {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(0x8004);
        file = sim::MakeClassicFirmware(l, 1, "1.07", 255, 7);
        Carry(file);
        return Attach({}, sim::MakeClassicFirmware(l, 1, "1.05", 255, 3), plan);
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

}  // namespace
}  // namespace isp::test
