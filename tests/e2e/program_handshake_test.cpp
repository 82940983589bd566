// One device of each hand-shake routine programmed by the real executables: a
// bundle of isp carrying firmware 1.07 made by isp-mkimage, run in the console
// (AUTO) against isp-devsim playing the device (firmware 1.05 in its flash) on
// a pseudo-terminal named COM3. The seed hand-shake after a phrase, the
// counting hand-shake of a device switched off and on while the program waits,
// a group H entry at 4800 baud, the enciphered request, and the dual loader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace isp::test {
namespace {

namespace fs = std::filesystem;

struct Routine {
    const char* name;
    int type;
    bool powerCycle;  // the device is switched off and on when the program asks for it
    const char* sign; // a line only this routine's run shows
};

class HandshakeE2e : public ::testing::TestWithParam<Routine> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-handshake-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int Tool(const std::string& name, const std::vector<std::string>& args) {
        ChildProcess p(bin_ + "/" + name, args, dir_, name);
        return p.Wait().status;
    }

    fs::path dir_;
    const std::string bin_ = ISP_BIN_DIR;
};

TEST_P(HandshakeE2e, OlderFirmwareIsReplaced) {
    const Routine r = GetParam();
    const std::string type = "--type=" + std::to_string(r.type);
    ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", type, "--version=1.07", "--seed=7",
                                   "--out=" + (dir_ / "new.bin").string()}),
              0);
    ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", type, "--version=1.05", "--seed=3",
                                   "--out=" + (dir_ / "flash.bin").string()}),
              0);
    ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", (dir_ / "isp-bundle").string(),
                                (dir_ / "new.bin").string()}),
              0);

    // The device; the end of its standard input ends it, and it writes its flash.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    auto devsim = std::make_unique<ChildProcess>(
        bin_ + "/isp-devsim",
        std::vector<std::string>{"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=handshake", type,
                                 "--flash=" + (dir_ / "flash.bin").string(),
                                 "--flash-out=" + (dir_ / "flash.bin").string()},
        dir_, "devsim", std::vector<std::string>{}, in[0]);
    ::close(in[0]);
    std::string pty;
    for (int i = 0; i < 1000 && pty.empty(); ++i) {
        const std::string out = SlurpFile(dir_ / "devsim.out");
        if (out.find('\n') != std::string::npos) pty = FirstLine(out);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << SlurpFile(dir_ / "devsim.err");
    std::string settings = SlurpFile(ISP_TEST_SETTINGS);
    settings.insert(settings.find("[ports]\n") + 8, "COM3 = \"" + pty + "\"\n");
    std::ofstream(dir_ / "settings.toml") << settings;
    fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);

    ChildProcess isp((dir_ / "isp-bundle").string(),
                     {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3", "AUTO"}, dir_, "isp");
    if (r.powerCycle) {
        // The user switches the device off and on once the program asks for it.
        for (int i = 0; i < 3000; ++i) {
            if (SlurpFile(dir_ / "isp.out").find("Power off and next power on the device") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(devsim->Pid(), SIGUSR1);
    }
    const ChildOutcome run = isp.Wait(240000);
    ::close(in[1]);
    const ChildOutcome sim = devsim->Wait();
    EXPECT_EQ(sim.status, 0) << sim.err;

    EXPECT_NE(run.out.find(r.sign), std::string::npos) << run.out;
    // A device that completes its firmware by itself after the restart is
    // watched until it is done, then found the same: updated.
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    EXPECT_NE(run.out.find("firmware successfully updated"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("exit code 0x0006"), std::string::npos) << run.out;
    EXPECT_EQ(SlurpFile(dir_ / "flash.bin"), SlurpFile(dir_ / "new.bin")) << "the simulated flash holds the image";
}

INSTANTIATE_TEST_SUITE_P(
    OnePerRoutine, HandshakeE2e,
    ::testing::Values(Routine{"SeedHandshake", 178, false, "Starting ISP mode"},
                      Routine{"CountingHandshake", 109, true, "Power off and next power on the device"},
                      Routine{"GroupH", 90, false, "Setting up RS 115200 bps"},
                      Routine{"EncipheredRequest", 146, false, "Writing to memory"},
                      Routine{"DualLoader", 135, false, "Increase RS speed"}),
    [](const ::testing::TestParamInfo<Routine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace isp::test
