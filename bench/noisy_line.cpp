// Prints what a damaged line costs a programming run: a type-1 device (32 KiB,
// 4800 baud for the entry, 38400 after the speed increase; firmware 1.05 in
// the device, 1.07 in the program, FULLAUTO) updated over the virtual line
// with a share of the bytes damaged in both directions, 30 seeds per share.
// For each share: how many runs updated the device, how many of those left a
// flash other than the image (must be none), how many ended otherwise, and
// their time on the virtual clock against the clean run's (goal at 1e-3: every
// run updates, in at most 1.5 times the clean time).
//
//   noisy_line [--settings=FILE] [--runs=N]
//
// The settings default to data/test-settings.toml of the build directory (the
// private copy the build makes of the source tree's file).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/container_format.h"
#include "firmware/image_loading.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "sim/classic_loader.h"
#include "sim/virtual_line.h"
#include "../tests/support/firmware_fixture.h"
#include "../tests/support/scripted_host.h"

namespace {

using namespace isp;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kType = 1;
constexpr uint32_t kSizeClass = 0x8004;

struct Outcome {
    uint8_t result = 0;
    uint32_t ms = 0;
    bool flashOk = false;
};

Outcome OneRun(const Settings& settings, double rate, uint64_t seed, const std::string& scratch) {
    VirtualClock clock(1000);
    test::ScriptedHost host(&clock);
    sim::VirtualLine line(clock);
    line.SetCapture(false);
    sim::FaultPlan plan;
    plan.seed = seed;
    plan.toDevice.corrupt = rate;
    plan.toProgram.corrupt = rate;

    const sim::LoaderLayout& layout = *sim::LoaderLayoutFor(kSizeClass);
    const Bytes image = sim::MakeClassicFirmware(layout, kType, "1.07", 255, 7);
    sim::ClassicConfig config;
    config.type = kType;
    config.sizeClass = kSizeClass;
    std::string error;
    auto device = sim::ClassicLoader::Make(config, settings, error, plan);
    if (!device) {
        std::fprintf(stderr, "noisy_line: %s\n", error.c_str());
        std::exit(1);
    }
    device->SetLogging(false);
    device->Load(sim::MakeClassicFirmware(layout, kType, "1.05", 255, 3));
    line.Attach(*device);
    line.SetFaults(plan);

    Session session;
    TAMRS rs(line.ProgramEnd(), clock, host, settings);
    test::BundleFile exe(scratch + "/isp.bin");
    exe.Add(kKindSized, image);
    exe.Save();
    FirmwareLoader loader(session.firmware, session.run, session.options, session.window, session.app, host,
                          settings, exe);
    loader.ReadFiles();
    session.run.CatalogueIndex = 1;
    loader.OpenFile("", 0, 0, 0);
    Context ctx{session, host, clock, settings, rs, nullptr, exe};
    session.run.AutoMode = true;
    session.run.ExitWhenDone = true;
    rs.PortName = sim::VirtualLine::kDefaultPath;

    Outcome o;
    const uint32_t start = clock.NowMs();
    Programowanie(ctx);
    o.ms = clock.NowMs() - start;
    rs.RSdone();
    line.Detach(*device);
    o.result = session.run.Result();
    o.flashOk = std::equal(image.begin(), image.end(), device->flash.begin());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::string settingsPath = ISP_TEST_SETTINGS;
    int runs = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--settings=", 0) == 0)
            settingsPath = a.substr(11);
        else if (a.rfind("--runs=", 0) == 0)
            runs = std::max(1, std::atoi(a.c_str() + 7));
    }
    Settings settings;
    std::string error;
    if (!settings.LoadFile(settingsPath, error)) {
        std::fprintf(stderr, "noisy_line: %s\n", error.c_str());
        return 1;
    }
    char scratchTemplate[] = "/tmp/isp-bench-noisy-XXXXXX";
    const char* scratch = ::mkdtemp(scratchTemplate);
    if (!scratch) return 1;

    const Outcome clean = OneRun(settings, 0, 1, scratch);
    std::printf("type %u, 32 KiB, FULLAUTO on the virtual line; clean run: exit code %u in %.2f s\n", kType,
                clean.result, clean.ms / 1000.0);
    std::printf("%-8s %8s %8s %8s %10s %10s %10s\n", "damaged", "updated", "wrong", "failed", "median", "slowest",
                "slowest/clean");
    for (double rate : {1e-4, 1e-3, 1e-2}) {
        int updated = 0, wrong = 0, failed = 0;
        std::vector<uint32_t> times;
        for (int seed = 1; seed <= runs; ++seed) {
            const Outcome o = OneRun(settings, rate, static_cast<uint64_t>(seed), scratch);
            if (o.result == 6) {
                ++updated;
                if (!o.flashOk) ++wrong;
                times.push_back(o.ms);
            } else {
                ++failed;
            }
        }
        std::sort(times.begin(), times.end());
        const double median = times.empty() ? 0 : times[times.size() / 2] / 1000.0;
        const double slowest = times.empty() ? 0 : times.back() / 1000.0;
        std::printf("%-8g %5d/%-2d %8d %8d %8.2f s %8.2f s %10.2f\n", rate, updated, runs, wrong, failed, median,
                    slowest, slowest * 1000.0 / clean.ms);
    }
    std::string rm = std::string("rm -rf ") + scratch;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
