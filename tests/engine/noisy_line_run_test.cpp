// Runs over a line that damages bytes both ways: the damaged frames are sent
// again, and the device is updated with a flash equal to the image; a command
// the loader cannot have heard is sent again long before the whole time-out.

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

// A write the loader drops for its damaged check is answered by nothing. Once
// the writes have been answered alike many times, the program sends it again
// after a fraction of the time-out (1200 ms for this device): the run takes
// little longer than a clean one.
TEST_F(NoisyLineRun, AWriteTheLoaderDidNotHearIsSentAgainSoon) {
    uint32_t cleanMs = 0;
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        TearDown();
        SetUp();
        sim::ClassicLoader& d = Prepare({});
        uint32_t damageFrom = 0;
        if (damaged) {
            d.onWrite = [&](uint32_t) {
                // The frame after the 40th write is damaged all through its first
                // milliseconds; the loader drops it.
                if (d.writes == 39) {
                    sim::FaultPlan p;
                    p.toDevice.corrupt = 1.0;
                    line.SetFaults(p);
                    damageFrom = clock.NowMs();
                }
            };
            host.onPump = [&] {
                if (damageFrom != 0 && clock.NowMs() >= damageFrom + 20) {
                    line.SetFaults({});
                    damageFrom = 0;
                }
            };
        }
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
        if (!damaged) {
            cleanMs = endMs - startMs;
            continue;
        }
        EXPECT_GT(endMs - startMs, cleanMs);
        EXPECT_LT(endMs - startMs, cleanMs + 400) << "clean: " << cleanMs << " ms";
    }
}

}  // namespace
}  // namespace isp::test
