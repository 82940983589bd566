// A panel of two units that re-enumerates: isp-devsim plays it on a
// pseudo-terminal reached through a stable name (a symlink, as udev gives a
// USB serial device under /dev/serial/by-id), which the settings alias as COM3.
// Its application answers the identification short; the guarded reset request
// sends it to its loader, its terminal disappears and a new one appears behind
// the same name; the program follows it, writes both units, and finds them the
// same in a second run.
#include <gtest/gtest.h>

#include <fcntl.h>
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

class ReconnectRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-reconnect-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(Tool("isp-mkimage", {"--type=166", "--version=1.07", "--units=2", "--blocks=24", "--seed=7",
                                       "--out=" + (dir_ / "panel.bin").string()}),
                  0);
        bundle_ = dir_ / "isp-bundle";
        ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", bundle_.string(), "--kind=start",
                                    (dir_ / "panel.bin").string()}),
                  0);
    }
    void TearDown() override {
        if (devsimIn_ >= 0) ::close(devsimIn_);
        if (devsim_) devsim_->Wait(10000);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int Tool(const std::string& name, const std::vector<std::string>& args) {
        ChildProcess p(bin_ + "/" + name, args, dir_, name);
        const ChildOutcome r = p.Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status;
    }

    // The panel, its flash holding older firmware in both units, behind the
    // stable name `link`; COM3 of the settings is that name.
    void StartPanel() {
        link_ = dir_ / "serial-by-id-usb-panel-if00";
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        devsim_ = std::make_unique<ChildProcess>(
            bin_ + "/isp-devsim",
            std::vector<std::string>{"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=record", "--type=166",
                                     "--units=2", "--unit-blocks=24", "--firmware-version=1.05",
                                     "--link=" + link_.string()},
            dir_, "devsim", std::vector<std::string>{}, in[0]);
        ::close(in[0]);
        devsimIn_ = in[1];
        std::string printed;
        for (int i = 0; i < 500 && printed.empty(); ++i) {
            std::string out = SlurpFile(dir_ / "devsim.out");
            if (out.find('\n') != std::string::npos) printed = FirstLine(out);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(printed, link_.string()) << SlurpFile(dir_ / "devsim.err");
        ASSERT_TRUE(fs::is_symlink(link_));

        std::string settings = SlurpFile(ISP_TEST_SETTINGS);
        settings.insert(settings.find("[ports]\n") + 8, "COM3 = \"" + link_.string() + "\"\n");
        std::ofstream(dir_ / "settings.toml") << settings;
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);
    }

    ChildOutcome Isp() {
        ChildProcess p(bundle_.string(),
                       {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3", "FULLAUTO"}, dir_, "isp");
        return p.Wait(240000);
    }

    static bool InOrder(const std::string& out, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& t : texts) {
            at = out.find(t, at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    fs::path dir_, bundle_, link_;
    std::string bin_ = ISP_BIN_DIR;
    std::unique_ptr<ChildProcess> devsim_;
    int devsimIn_ = -1;
};

TEST_F(ReconnectRun, APanelThatReEnumeratesIsFollowedThroughItsStableName) {
    StartPanel();
    ChildOutcome r = Isp();
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ISP module version", "Erasing 1/2", "Programming 1/2",
                                "Verifying 1/2", "ISP module version", "Erasing 2/2", "Programming 2/2",
                                "Verifying 2/2", "Restarting", "firmware successfully updated", "exit code 0x0006"}))
        << r.out;
    // The device left the bus and came back behind the same name.
    EXPECT_TRUE(fs::is_symlink(link_));
    EXPECT_TRUE(fs::exists(link_));

    r = Isp();
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("the same"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace isp::test
