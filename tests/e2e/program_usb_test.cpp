// A USB device programmed by the real executables: a bundle of isp carrying
// firmware of a USB module (type 105), run in the console with the socket
// backend against isp-devsim playing the module on its device socket. The
// module's application jumps to its loader on 0xA4 and comes back under a new
// path; after the write it completes its firmware and comes back again.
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

class UsbProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-usb-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (auto [version, seed, name] : {std::tuple{"1.07", "7", "new.bin"}, std::tuple{"1.05", "3", "old.bin"}}) {
            ChildProcess made(bin_ + "/isp-mkimage",
                              {"--size-class=0x8004", "--type=105", std::string("--version=") + version,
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
        StopDevice();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // isp-devsim playing the module with `flash` in its flash; the settings
    // reach it through its socket.
    void StartDevice(const fs::path& flash) {
        fs::copy_file(flash, dir_ / "flash.bin", fs::copy_options::overwrite_existing);
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        devsim_ = std::make_unique<ChildProcess>(
            bin_ + "/isp-devsim",
            std::vector<std::string>{"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=usb-loader",
                                     "--type=105", "--serial=E2E-105", "--absent-ms=400",
                                     "--flash=" + (dir_ / "flash.bin").string(),
                                     "--flash-out=" + (dir_ / "flash.bin").string(),
                                     "--socket=" + (dir_ / "devsim.sock").string()},
            dir_, "devsim", std::vector<std::string>{}, in[0]);
        ::close(in[0]);
        devsimIn_ = in[1];
        std::string socket;
        for (int i = 0; i < 500 && socket.empty(); ++i) {
            std::string out = SlurpFile(dir_ / "devsim.out");
            if (out.find('\n') != std::string::npos) socket = FirstLine(out);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(socket, (dir_ / "devsim.sock").string()) << SlurpFile(dir_ / "devsim.err");

        std::string settings = SlurpFile(ISP_TEST_SETTINGS);
        const size_t usb = settings.find("[usb]\n");
        ASSERT_NE(usb, std::string::npos);
        settings.insert(usb + 6, "backend = \"socket:" + socket + "\"\n");
        std::ofstream(dir_ / "settings.toml") << settings;
        // It holds [peer] values: only its owner may read it.
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);
    }
    // Ends isp-devsim, which writes its flash file.
    void StopDevice() {
        if (!devsim_) return;
        ::close(devsimIn_);
        EXPECT_EQ(devsim_->Wait().status, 0);
        devsim_.reset();
    }

    ChildOutcome Isp(const std::string& label) {
        ChildProcess isp((dir_ / "isp-bundle").string(),
                         {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3", "FULLAUTO"}, dir_,
                         label);
        return isp.Wait(180000);
    }

    // The texts come in this order in `out`.
    static bool InOrder(const std::string& out, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& t : texts) {
            at = out.find(t, at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    const std::string bin_ = ISP_BIN_DIR;
    fs::path dir_;
    std::unique_ptr<ChildProcess> devsim_;
    int devsimIn_ = -1;
};

TEST_F(UsbProgram, AUsbModuleIsUpdatedThroughTheSocketThenFoundTheSame) {
    StartDevice(dir_ / "old.bin");
    ChildOutcome r = Isp("first");
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ISP module version", "Firmware version in hardware", "Erasing",
                                "Blank checking", "Writing to memory", "Restarting", "Waiting for end of programming",
                                "Starting ISP mode", "the same", "firmware successfully updated",
                                "exit code 0x0006"}))
        << r.out;

    // Some time later (the module is back in its application).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r = Isp("second");
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << r.out;

    StopDevice();
    EXPECT_EQ(SlurpFile(dir_ / "flash.bin"), SlurpFile(dir_ / "new.bin")) << "the simulated flash holds the image";
}

}  // namespace
}  // namespace isp::test
