/*
 * Checks the random line damage of ByteFaults, first on its own and then built into the virtual
 * line. Through passes a known stream byte by byte, and the tests compare what comes out with the
 * input and with the object's own counters. Seeds are fixed, so a run can be repeated exactly, and
 * the statistical limits are wide enough for the spread of chance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/faults.h"
#include "sim/virtual_line.h"

namespace isp::sim {
namespace {

std::vector<uint8_t> Through(ByteFaults& f, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    // Two places are enough: a byte comes out as nothing when dropped, as one byte, or with an
    // inserted one beside it.
    uint8_t buf[2];
    for (uint8_t b : in) {
        size_t n = f.Pass(b, buf);
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    // Counts in steps of 7 modulo 256 (3, 10, 17, ...). As 7 is odd, all 256 values occur before
    // the sequence repeats.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST(ByteFaults, RatesAreMetOverALongStream) {
    struct Case {
        ByteFaultRates rates;
        double dropped, corrupted, inserted;  // expected shares of the bytes sent
    };
    const Case cases[] = {
        {{0.10, 0, 0}, 0.10, 0, 0},
        {{0, 0.05, 0}, 0, 0.05, 0},
        {{0, 0, 0.02}, 0, 0, 0.02},
        // Only bytes that survive the drop can be corrupted.
        {{0.10, 0.05, 0.02}, 0.10, 0.9 * 0.05, 0.02},
    };
    const size_t n = 200000;
    for (const Case& c : cases) {
        ByteFaults f(c.rates, 42);
        std::vector<uint8_t> out = Through(f, Counting(n));
        const auto& s = f.Stats();
        EXPECT_EQ(s.sent, n);
        // Within 5 standard deviations of the binomial expectation.
        auto near = [&](uint64_t got, double share) {
            // For a share of 0.10 the mean is 20000 and the deviation about 134, so roughly 672
            // either way passes. A share of 0 leaves a tolerance of 1.
            double mean = share * n, sd = std::sqrt(n * share * (1 - share));
            EXPECT_NEAR(static_cast<double>(got), mean, 5 * sd + 1) << "share " << share;
        };
        near(s.dropped, c.dropped);
        near(s.corrupted, c.corrupted);
        near(s.inserted, c.inserted);
        // Corruption changes a byte in place, so only drops and insertions alter the length.
        EXPECT_EQ(out.size(), n - s.dropped + s.inserted);
    }
}

TEST(ByteFaults, SameSeedSameDamageOtherSeedOtherDamage) {
    ByteFaultRates r{0.05, 0.05, 0.05};
    ByteFaults a(r, 7), b(r, 7), c(r, 8);
    auto in = Counting(5000);
    auto outA = Through(a, in);
    EXPECT_EQ(outA, Through(b, in));
    EXPECT_NE(outA, Through(c, in));
}

TEST(ByteFaults, CorruptedBytesAlwaysDifferAndCleanLinesPassEverything) {
    ByteFaults corrupting({0, 1.0, 0}, 3);
    auto in = Counting(2000);
    auto out = Through(corrupting, in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NE(out[i], in[i]) << i;

    ByteFaults clean;
    EXPECT_FALSE(clean.Active());
    EXPECT_EQ(Through(clean, in), in);
}

TEST(ByteFaults, FaultsOnTheVirtualLineApplyPerDirection) {
    VirtualClock clock;
    VirtualLine line(clock);
    struct Echo : SimDevice {
        void OnByte(uint8_t b, DeviceLink& link) override {
            heard.push_back(b);
            link.Send(&b, 1, 0);
        }
        std::vector<uint8_t> heard;
    } dev;
    line.Attach(dev);
    FaultPlan plan;
    plan.toDevice.corrupt = 1.0;  // everything the device hears is damaged
    plan.toProgram.drop = 0.5;    // half of what it says is lost
    line.SetFaults(plan);
    line.ProgramEnd().Open(VirtualLine::kDefaultPath, 115200);
    auto in = Counting(1000);
    line.ProgramEnd().Write(in.data(), in.size());
    // 1000 characters of 10 bits take about 87 ms at 115200 baud, so 200 ms lets the echoes arrive
    // too.
    clock.Advance(200);
    ASSERT_EQ(dev.heard.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NE(dev.heard[i], in[i]);
    EXPECT_EQ(line.ToDeviceFaultCounts().corrupted, 1000u);
    EXPECT_EQ(line.ProgramEnd().BytesWaiting(), 1000u - line.ToProgramFaultCounts().dropped);
    // The deviation is about 16 for 1000 bytes at one half, so 80 is some five deviations.
    EXPECT_NEAR(static_cast<double>(line.ToProgramFaultCounts().dropped), 500, 80);
}

}  // namespace
}  // namespace isp::sim
