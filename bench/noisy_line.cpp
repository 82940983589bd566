// Prints what a damaged line costs a programming run: a type-1 device (32 KiB,
// 4800 baud for the entry, 38400 after the speed increase; firmware 1.05 in
// the device, 1.07 in the program, FULLAUTO) updated over the virtual line
// with a share of the bytes damaged in both directions, 30 seeds per share.
//
// For each share: how many runs updated the device with a flash equal to the
// image, how many reported an update with any other flash (must be none), how
// many ended otherwise (and with which exit codes), and their time on the
// virtual clock against the clean run's. Then where the extra time went, as
// a mean per run: the requests the loader dropped for a damaged check, the
// exchange attempts that waited out their whole time-out for a "+" that never
// came, the scrambler restarts, the waits for a quiet line, and the rest.
//
// The time-outs of the exchange and the quiet wait are fixed numbers of the
// protocol: a request the loader drops is answered by nothing, and only the
// end of the time-out tells. So no run can be faster than its clean time
// plus those waits; that lower bound is printed against the clean time, for
// the reader to see what a goal such as 1.5 times the clean time means.
//
//   noisy_line [--settings=FILE] [--runs=N]
//
// The settings default to data/test-settings.toml of the build directory (the
// private copy the build makes of the source tree's file).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_run.h"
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
    uint64_t dropped = 0;  // requests the loader dropped for a damaged check
    LinkTally tally;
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
    Outcome o;
    o.ms = isp::bench::RunEngineOnce(session, line.ProgramEnd(), clock, host, settings, sim::VirtualLine::kDefaultPath,
                                     image, scratch);
    line.Detach(*device);
    o.result = session.run.Result();
    o.flashOk = std::equal(image.begin(), image.end(), device->flash.begin());
    o.dropped = device->Reader().Rejected();
    o.tally = session.link.Tally;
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
    const double cleanS = clean.ms / 1000.0;
    std::printf("type %u, 32 KiB, FULLAUTO on the virtual line, %d seeds per share; clean run: exit code %u in %.2f s\n",
                kType, runs, clean.result, cleanS);
    std::printf("\n%-8s %9s %9s %-22s %8s %8s %10s %10s\n", "damaged", "updated", "false ok", "failed (exit: runs)",
                "median", "worst", "bound med", "bound worst");
    struct Spent {
        int runs = 0;
        double dropped = 0, missed = 0, missedS = 0, replies = 0, repliesS = 0, starts = 0, startsS = 0, quiet = 0,
               quietS = 0, questions = 0, otherS = 0;
    };
    std::vector<std::pair<double, Spent>> spent;
    struct Loss {
        double rate, attempt, allFour, run;
    };
    std::vector<Loss> losses;
    for (double rate : {1e-4, 1e-3, 1e-2}) {
        int updated = 0, falseOk = 0;
        std::map<int, int> failed;
        std::vector<double> ratios, bounds;
        Spent sp;
        double attempts = 0, missedAcks = 0;
        for (int seed = 1; seed <= runs; ++seed) {
            const Outcome o = OneRun(settings, rate, static_cast<uint64_t>(seed), scratch);
            if (o.result == 6 && o.flashOk)
                ++updated;
            else if (o.result == 6)
                ++falseOk;
            else
                ++failed[o.result];
            const LinkTally& t = o.tally;
            const LinkTally& c = clean.tally;
            auto more = [](uint64_t a, uint64_t b) { return static_cast<double>(a) - static_cast<double>(b); };
            const double missedS = more(t.missedAckMs, c.missedAckMs) / 1000.0;
            const double repliesS = more(t.missedReplyMs, c.missedReplyMs) / 1000.0;
            const double quietS = more(t.quietWaitMs, c.quietWaitMs) / 1000.0;
            const double startsS = more(t.scramblerStartMs, c.scramblerStartMs) / 1000.0;
            // What the protocol's fixed waits alone add to the clean run.
            const double fixedS = missedS + repliesS + quietS;
            if (o.result == 6) {
                ratios.push_back(o.ms / 1000.0 / cleanS);
                bounds.push_back((cleanS + fixedS) / cleanS);
            }
            attempts += t.exchangeAttempts;
            missedAcks += t.missedAcks;
            // The time of a run that ended early says nothing of what a loss costs.
            if (o.result != 6) continue;
            ++sp.runs;
            sp.dropped += static_cast<double>(o.dropped);
            sp.missed += more(t.missedAcks, c.missedAcks);
            sp.missedS += missedS;
            sp.replies += more(t.missedReplies, c.missedReplies);
            sp.repliesS += repliesS;
            sp.starts += more(t.scramblerStarts, c.scramblerStarts);
            sp.startsS += startsS;
            sp.quiet += more(t.quietWaits, c.quietWaits);
            sp.quietS += quietS;
            sp.questions += t.retryQuestions;
            sp.otherS += o.ms / 1000.0 - cleanS - missedS - repliesS - quietS - startsS;
        }
        for (double* v : {&sp.dropped, &sp.missed, &sp.missedS, &sp.replies, &sp.repliesS, &sp.starts, &sp.startsS,
                          &sp.quiet, &sp.quietS, &sp.questions, &sp.otherS})
            *v /= std::max(sp.runs, 1);
        spent.emplace_back(rate, sp);
        // The exchange gives a command four attempts, then asks "Error - try
        // again ?", which an unattended run answers No.
        const double p = attempts > 0 ? missedAcks / attempts : 0;
        const double exchanges = clean.tally.exchanges;
        losses.push_back({rate, p, std::pow(p, 4), 1 - std::pow(1 - std::pow(p, 4), exchanges)});
        std::sort(ratios.begin(), ratios.end());
        std::sort(bounds.begin(), bounds.end());
        auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
        auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
        std::string fails;
        for (const auto& [code, n] : failed) fails += std::to_string(code) + ": " + std::to_string(n) + "  ";
        if (fails.empty()) fails = "none";
        char updatedText[32];
        std::snprintf(updatedText, sizeof updatedText, "%d/%d", updated, runs);
        std::printf("%-8g %9s %9d %-22s %7.2fx %7.2fx %9.2fx %10.2fx\n", rate, updatedText, falseOk, fails.c_str(),
                    median(ratios), worst(ratios), median(bounds), worst(bounds));
    }
    std::printf("\n(median and worst: run time of the runs that ended 6, against the clean run; bound: the clean\n"
                " time plus only the protocol's fixed waits those runs met, against the clean run)\n");
    std::printf("\nwhere the extra time went, mean per run that ended 6:\n");
    std::printf("%-8s %8s %18s %18s %18s %18s %9s %9s\n", "damaged", "dropped", "missed \"+\"",
                "missed replies", "scrambler starts", "quiet waits", "questions", "other");
    for (const auto& [rate, sp] : spent)
        if (sp.runs == 0)
            std::printf("%-8g (no run completed)\n", rate);
        else
            std::printf("%-8g %8.1f %6.1f = %6.1f s %6.1f = %6.1f s %6.1f = %6.2f s %6.1f = %6.1f s %9.2f %7.1f s\n", rate,
                    sp.dropped, sp.missed, sp.missedS, sp.replies, sp.repliesS, sp.starts, sp.startsS, sp.quiet,
                    sp.quietS, sp.questions, sp.otherS);
    std::printf("\n(dropped: requests the loader dropped for a damaged check; missed \"+\": exchange attempts that\n"
                " waited out their whole time-out; missed replies: block checks, identifications and other replies\n"
                " waited for until their time-out; these, the scrambler starts and the quiet waits are counted beyond\n"
                " the clean run's; other: the rest of the extra time, chiefly the requests sent again)\n");
    std::printf("\nexchanges that lose all four attempts (a clean run makes %u exchanges):\n", clean.tally.exchanges);
    std::printf("%-8s %16s %16s %24s\n", "damaged", "attempt lost", "all four lost", "a run meets one (est.)");
    for (const Loss& l : losses)
        std::printf("%-8g %15.2f%% %15.4f%% %23.1f%%\n", l.rate, 100 * l.attempt, 100 * l.allFour, 100 * l.run);
    std::printf("\n(attempt lost: exchange attempts without \"+\" of all attempts made; a run that meets such an\n"
                " exchange asks \"Error - try again ?\", which an unattended run answers No, and ends with 4)\n");
    std::string rm = std::string("rm -rf ") + scratch;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
