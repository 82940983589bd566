// Two programs started on one port: the port stays with the one that opened it
// first for its whole run, through every re-open at another speed, and the other
// ends at once with 2, naming the process that holds the port. Against
// isp-devsim playing a type-1 panel on a pseudo-terminal, with the second
// program started at many offsets into the first one's run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_process.h"

namespace isp::test {
namespace {

namespace fs = std::filesystem;

struct PairOutcome {
    int offsetMs = 0;
    pid_t pid[2] = {-1, -1};
    ChildOutcome run[2];
    bool flashUpdated = false;
    std::string devsimError;
};

// One test station: its own simulated panel (older firmware in its flash) and
// its own settings naming the panel's terminal COM3.
class Station {
public:
    Station(const fs::path& dir, const fs::path& bundle, const fs::path& oldImage)
        : dir_(dir), bundle_(bundle), oldImage_(oldImage) {
        fs::create_directories(dir_);
    }

    PairOutcome Pair(int offsetMs) {
        ++pair_;
        PairOutcome r;
        r.offsetMs = offsetMs;
        fs::copy_file(oldImage_, dir_ / "flash.bin", fs::copy_options::overwrite_existing);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return r;
        const std::string bin = ISP_BIN_DIR;
        auto devsim = std::make_unique<ChildProcess>(
            bin + "/isp-devsim",
            std::vector<std::string>{"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=classic", "--type=1",
                                     "--flash=" + (dir_ / "flash.bin").string(),
                                     "--flash-out=" + (dir_ / "flash.bin").string()},
            dir_, Label("devsim"), std::vector<std::string>{}, in[0]);
        ::close(in[0]);
        std::string pty;
        for (int i = 0; i < 500 && pty.empty(); ++i) {
            std::string out = SlurpFile(dir_ / (Label("devsim") + ".out"));
            if (out.find('\n') != std::string::npos) pty = FirstLine(out);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string settings = SlurpFile(ISP_TEST_SETTINGS);
        settings.insert(settings.find("[ports]\n") + 8, "COM3 = \"" + pty + "\"\n");
        std::ofstream(dir_ / "settings.toml") << settings;
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);

        const std::vector<std::string> args = {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3",
                                               "FULLAUTO"};
        ChildProcess first(bundle_.string(), args, dir_, Label("first"));
        std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
        ChildProcess second(bundle_.string(), args, dir_, Label("second"));
        r.pid[0] = first.Pid();
        r.pid[1] = second.Pid();
        r.run[1] = second.Wait();
        r.run[0] = first.Wait();

        ::close(in[1]);  // the end of its input ends the simulator, which writes its flash
        ChildOutcome sim = devsim->Wait();
        r.devsimError = sim.status == 0 ? "" : sim.err;
        r.flashUpdated = SlurpFile(dir_ / "flash.bin") == SlurpFile(dir_.parent_path() / "new.bin");
        return r;
    }

private:
    // Output files of their own for every pair: a file of the last pair must
    // never be read for this one's.
    std::string Label(const std::string& what) const { return what + std::to_string(pair_); }

    int pair_ = 0;
    fs::path dir_, bundle_, oldImage_;
};

TEST(PortLock, ASecondProgramOnTheSamePortEndsAtOnceNamingTheHolder) {
    char tmpl[] = "/tmp/isp-e2e-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string bin = ISP_BIN_DIR;
    for (auto [version, seed, name] : {std::tuple{"1.07", "7", "new.bin"}, std::tuple{"1.05", "3", "old.bin"}}) {
        ChildProcess made(bin + "/isp-mkimage", {"--size-class=0x8004", "--type=1", std::string("--version=") + version,
                                                 std::string("--seed=") + seed, "--out=" + (dir / name).string()},
                          dir, "mkimage");
        ASSERT_EQ(made.Wait().status, 0);
    }
    ChildProcess packed(bin + "/isp-pack", {"build", "--base", bin + "/isp", "--out", (dir / "isp-bundle").string(),
                                            (dir / "new.bin").string()},
                        dir, "pack");
    ASSERT_EQ(packed.Wait().status, 0);

    // 30 offsets from 0 to 1.45 s, well inside a run of about 2 s; three
    // stations take ten each at the same time.
    constexpr int kStations = 3, kPerStation = 10, kStepMs = 50;
    std::vector<PairOutcome> outcomes(kStations * kPerStation);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStations; ++s) {
        threads.emplace_back([&, s] {
            Station station(dir / ("station" + std::to_string(s)), dir / "isp-bundle", dir / "old.bin");
            for (int k = 0; k < kPerStation; ++k) {
                const int index = k * kStations + s;
                outcomes[index] = station.Pair(index * kStepMs);
            }
        });
    }
    for (auto& t : threads) t.join();

    for (const PairOutcome& o : outcomes) {
        SCOPED_TRACE("second program started " + std::to_string(o.offsetMs) + " ms after the first");
        EXPECT_EQ(o.devsimError, "");
        const int s0 = o.run[0].status, s1 = o.run[1].status;
        // Never both failing: one completes (the panel had older firmware), the other ends with 2.
        ASSERT_TRUE((s0 == 6 && s1 == 2) || (s0 == 2 && s1 == 6)) << s0 << " " << s1 << "\n"
                                                                   << o.run[0].out << o.run[1].out;
        const int loser = s0 == 2 ? 0 : 1;
        const std::string line = LineStartingWith(o.run[loser].out, "cannot open COM3 (");
        EXPECT_NE(line.find("): in use by process " + std::to_string(o.pid[1 - loser]) + " (isp-bundle)"),
                  std::string::npos)
            << o.run[loser].out;
        // It ended before it sent anything: the winner's run was not disturbed.
        EXPECT_EQ(o.run[loser].out.find("Starting ISP mode"), std::string::npos);
        EXPECT_TRUE(o.flashUpdated);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace isp::test
