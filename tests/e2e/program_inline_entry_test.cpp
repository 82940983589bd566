// Inline loader entries run by the real executables: a bundle of isp carrying
// the firmware, in FULLAUTO, against isp-devsim playing the device on a
// pseudo-terminal as COM3. Type 7 lets the program in only after a genuine
// reply to its request phrase and a checked speed frame, whose check byte both
// executables compute from the shared values of the settings file; type 4 is
// entered while the user runs its service function.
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

class InlineEntryProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-inline-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The program carries firmware 1.07 of `type`; the device holds 1.05.
    void Make(int type) {
        type_ = std::to_string(type);
        for (auto [version, seed, name] : {std::tuple{"1.07", "7", "new.bin"}, std::tuple{"1.05", "3", "old.bin"}}) {
            ChildProcess made(bin_ + "/isp-mkimage",
                              {"--size-class=0x8004", "--type=" + type_, std::string("--version=") + version,
                               std::string("--seed=") + seed, "--out=" + (dir_ / name).string()},
                              dir_, "mkimage");
            ASSERT_EQ(made.Wait().status, 0);
        }
        ChildProcess packed(bin_ + "/isp-pack", {"build", "--base", bin_ + "/isp", "--out",
                                                 (dir_ / "isp-bundle").string(), (dir_ / "new.bin").string()},
                            dir_, "pack");
        ASSERT_EQ(packed.Wait().status, 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // isp-devsim plays the device, its flash holding the older image; the
    // settings the program reads name its terminal COM3.
    void StartDevice(const std::vector<std::string>& more = {}) {
        fs::copy_file(dir_ / "old.bin", dir_ / "flash.bin", fs::copy_options::overwrite_existing);
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        std::vector<std::string> args = {"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=classic",
                                         "--type=" + type_, "--flash=" + (dir_ / "flash.bin").string(),
                                         "--flash-out=" + (dir_ / "flash.bin").string()};
        args.insert(args.end(), more.begin(), more.end());
        devsim_ = std::make_unique<ChildProcess>(bin_ + "/isp-devsim", args, dir_, "devsim",
                                                 std::vector<std::string>{}, in[0]);
        ::close(in[0]);
        devsimIn_ = in[1];
        std::string pty;
        for (int i = 0; i < 1000 && pty.empty(); ++i) {
            const std::string out = SlurpFile(dir_ / "devsim.out");
            const size_t end = out.find('\n');
            if (end != std::string::npos) pty = out.substr(0, end);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty << SlurpFile(dir_ / "devsim.err");
        std::string settings = SlurpFile(ISP_TEST_SETTINGS);
        const size_t ports = settings.find("[ports]\n");
        ASSERT_NE(ports, std::string::npos);
        settings.insert(ports + 8, "COM3 = \"" + pty + "\"\n");
        std::ofstream(dir_ / "settings.toml") << settings;
        // It holds [peer] values: only its owner may read it.
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);
    }
    // The end of its input ends the simulator, which writes its flash file.
    ChildOutcome StopDevice() {
        ::close(devsimIn_);
        return devsim_->Wait();
    }

    ChildOutcome Isp() {
        ChildProcess isp((dir_ / "isp-bundle").string(),
                         {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3", "FULLAUTO"}, dir_,
                         "isp");
        return isp.Wait();
    }

    // The texts come in this order in `out`.
    static bool InOrder(const std::string& out, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& t : texts) {
            at = out.find(t, at);
            if (at == std::string::npos) return false;
            at += t.size();
        }
        return true;
    }

    const std::string bin_ = ISP_BIN_DIR;
    std::string type_;
    fs::path dir_;
    std::unique_ptr<ChildProcess> devsim_;
    int devsimIn_ = -1;
};

TEST_F(InlineEntryProgram, TheChallengeFamilyIsEnteredAndUpdatedInFullAuto) {
    Make(7);
    StartDevice();
    const ChildOutcome r = Isp();
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ok", "ISP module version", "Firmware version in hardware",
                                "1.05 2012-03-01", "Increase RS speed", "ok", "Erasing", "Restarting",
                                "firmware successfully updated"}))
        << r.out;
    const ChildOutcome sim = StopDevice();
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(SlurpFile(dir_ / "flash.bin"), SlurpFile(dir_ / "new.bin")) << "the simulated flash holds the image";
}

}  // namespace
}  // namespace isp::test

namespace isp::test {
namespace {

// Service mode: nothing is sent; the user runs the service function on the
// device half a second after the program listens at 9600, and the loader it
// starts announces itself there.
TEST_F(InlineEntryProgram, ServiceModeIsEnteredWhenTheUserRunsTheServiceFunction) {
    Make(4);
    StartDevice({"--service-after-ms=500"});
    const ChildOutcome r = Isp();
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Enter service mode and run service function 244", "Starting ISP mode", "ok",
                                "ISP module version", "Erasing", "Restarting", "firmware successfully updated"}))
        << r.out;
    const ChildOutcome sim = StopDevice();
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(SlurpFile(dir_ / "flash.bin"), SlurpFile(dir_ / "new.bin")) << "the simulated flash holds the image";
}

}  // namespace
}  // namespace isp::test
