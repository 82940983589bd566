// Bus expanders end to end: a bundle of isp carrying expander firmware made by
// isp-mkimage, run in the console against isp-devsim playing an RS-485 bus of
// summed-frame expanders on a pseudo-terminal (COM3), one of which reports a
// wrong firmware check after the update; addressed expanders; and the module
// alone at address 127 behind a panel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ExpanderBusRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-expanders-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = ISP_BIN_DIR;
    }
    // A bundle carrying firmware 1.07 for the expanders of `type` (32 blocks
    // with their check before the record, in the language the simulated
    // expanders run), and a bus of them.
    void Prepare(const std::string& type, const std::vector<std::string>& expanders) {
        ASSERT_EQ(Tool("isp-mkimage", {"--type=" + type, "--version=1.07", "--language=1", "--blocks=32", "--seed=7",
                                       "--out=" + (dir_ / "expander.bin").string()}),
                  0);
        bundle_ = dir_ / "isp-bundle";
        ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", bundle_.string(),
                                    (dir_ / "expander.bin").string()}),
                  0);
        StartBus(type, expanders);
    }
    // Three summed-frame expanders running 1.05; the one at 9 answers its check wrongly.
    void PrepareMixedBus() {
        Prepare("159", {"--expander=3,1.05", "--expander=5,1.05", "--expander=9,1.05,fails-verify"});
    }
    void TearDown() override {
        StopBus();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const fs::path& out,
                const fs::path& err, int in = -1, int* outPipe = nullptr) {
        int pipeFds[2] = {-1, -1};
        if (outPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            int i = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
            int o = outPipe ? pipeFds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(i, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (outPipe) ::close(pipeFds[0]);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::string home = "HOME=" + dir_.string(), xdg = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
            std::vector<char*> envp{home.data(), xdg.data(), nullptr};
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (outPipe) {
            ::close(pipeFds[1]);
            *outPipe = pipeFds[0];
        }
        return pid;
    }

    // Waits for a process to end (three minutes at most).
    int Wait(pid_t pid) {
        int ws = 0;
        for (int i = 0; i < 1800; ++i) {
            if (::waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        ADD_FAILURE() << "a process did not end";
        return -1;
    }

    int Tool(const std::string& name, const std::vector<std::string>& args) {
        int status = Wait(Spawn(bin_ + "/" + name, args, dir_ / "tool.out", dir_ / "tool.err"));
        EXPECT_EQ(status, 0) << name << ": " << Slurp(dir_ / "tool.err");
        return status;
    }

    void StartBus(const std::string& type, const std::vector<std::string>& expanders) {
        std::vector<std::string> args = {"--settings=" + std::string(ISP_TEST_SETTINGS), "--device=expanders",
                                         "--type=" + type};
        args.insert(args.end(), expanders.begin(), expanders.end());
        int stdinPipe[2];
        ASSERT_EQ(::pipe2(stdinPipe, O_CLOEXEC), 0);
        int out = -1;
        devsim_ = Spawn(bin_ + "/isp-devsim", args, {}, dir_ / "devsim.err", stdinPipe[0], &out);
        ::close(stdinPipe[0]);
        devsimIn_ = stdinPipe[1];
        ASSERT_GT(devsim_, 0);
        std::string path;
        char c;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') path.push_back(c);
        ::close(out);
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path << Slurp(dir_ / "devsim.err");

        std::string settings = Slurp(ISP_TEST_SETTINGS);
        size_t ports = settings.find("[ports]\n");
        ASSERT_NE(ports, std::string::npos);
        settings.insert(ports + 8, "COM3 = \"" + path + "\"\n");
        std::ofstream(dir_ / "settings.toml") << settings;
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);
    }
    void StopBus() {
        if (devsim_ <= 0) return;
        ::close(devsimIn_);
        EXPECT_EQ(Wait(devsim_), 0) << Slurp(dir_ / "devsim.err");
        devsim_ = -1;
    }

    std::vector<std::string> IspArgs(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"--console", "--settings=" + (dir_ / "settings.toml").string()};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    // The texts come in this order in `out`, each on a line of its own.
    static bool InOrder(const std::string& out, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& t : texts) {
            at = out.find(t, at);
            if (at == std::string::npos) return false;
            at = out.find('\n', at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    fs::path dir_;
    std::string bin_;
    fs::path bundle_;
    pid_t devsim_ = -1;
    int devsimIn_ = -1;
};

// Unattended: no list, no boxes; the failed expander makes the exit code 4.
TEST_F(ExpanderBusRun, AFailedExpanderEndsAnUnattendedRunWithFour) {
    PrepareMixedBus();
    const int status = Wait(Spawn(bundle_.string(), IspArgs({"3", "FULLAUTO"}), dir_ / "isp.out", dir_ / "isp.err"));
    const std::string out = Slurp(dir_ / "isp.out") + Slurp(dir_ / "isp.err");
    std::printf("--- isp: exit %d\n%s", status, out.c_str());
    EXPECT_EQ(status, 4) << out;
    EXPECT_TRUE(InOrder(out, {"Identification", "Reading versions", "Preparing", "Erasing", "Writing to memory",
                              "Restarting", "Verifying", "exit code 0x0004"}))
        << out;
    EXPECT_EQ(out.find("Choose which ones you want to update"), std::string::npos);
    EXPECT_EQ(out.find("error, not updated"), std::string::npos) << "no report boxes in the automatic modes";
}

// Asked as a user: the check list on the terminal (Enter keeps the ticks), then
// the report: one line per ticked expander, the failed one among the errors.
TEST_F(ExpanderBusRun, TheReportNamesEachExpanderAndTheFailedOneEndsTheRunWithFour) {
    PrepareMixedBus();
    isp::test::PtyPair terminal;
    ASSERT_TRUE(terminal.Ok());
    const int in = ::open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(in, 0);
    const pid_t isp = Spawn(bundle_.string(), IspArgs({"3"}), dir_ / "isp.out", dir_ / "isp.err", in);
    ::close(in);
    bool asked = false;
    for (int i = 0; i < 3000 && !asked; ++i) {
        terminal.ReadOnce(10);  // the terminal's echo and prompts
        asked = (Slurp(dir_ / "isp.out") + Slurp(dir_ / "isp.err")).find("Numbers to tick") != std::string::npos;
    }
    ASSERT_TRUE(asked) << Slurp(dir_ / "isp.out") << Slurp(dir_ / "isp.err");
    ASSERT_TRUE(terminal.Send("\n"));
    int status = -1;
    for (int i = 0; i < 18000; ++i) {
        terminal.ReadOnce(10);
        int ws = 0;
        if (::waitpid(isp, &ws, WNOHANG) == isp) {
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            break;
        }
    }
    if (status == -1) {
        ::kill(isp, SIGKILL);
        ::waitpid(isp, nullptr, 0);
    }
    const std::string out = Slurp(dir_ / "isp.out") + Slurp(dir_ / "isp.err");
    std::printf("--- isp: exit %d\n%s", status, out.c_str());
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find("0x0009: Bus converter BC-159 - error, not updated"), std::string::npos) << out;
    EXPECT_NE(out.find("0x0003: Bus converter BC-159 - updated"), std::string::npos) << out;
    EXPECT_NE(out.find("0x0005: Bus converter BC-159 - updated"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x0003: Bus converter BC-159 - error"), std::string::npos) << out;
    EXPECT_TRUE(InOrder(out, {"Choose which ones you want to update", "Preparing", "Verifying", "error, not updated",
                              "exit code 0x0004"}))
        << out;
}

// Addressed expanders, one pass per address: the first run updates them (one
// of them missed the broadcast start of ISP mode and is started on its own),
// the second finds each of them the same.
TEST_F(ExpanderBusRun, AddressedExpandersAreUpdatedOnePassEachAndThenFoundTheSame) {
    Prepare("194", {"--expander=3,1.05", "--expander=700,1.05,misses-start"});
    for (int expected : {6, 5}) {
        const int status =
            Wait(Spawn(bundle_.string(), IspArgs({"3", "FULLAUTO"}), dir_ / "isp.out", dir_ / "isp.err"));
        const std::string out = Slurp(dir_ / "isp.out") + Slurp(dir_ / "isp.err");
        std::printf("--- isp: exit %d\n%s", status, out.c_str());
        EXPECT_EQ(status, expected) << out;
        EXPECT_TRUE(InOrder(out, {"Identification 1/2", "Starting ISP mode", "Identification 2/2", "Reading versions",
                                  "0x0003: ", "ISP module version", "Firmware version in hardware", "0x02BC: ",
                                  "ISP module version", "Restarting"}))
            << out;
        if (expected == 6) {
            EXPECT_TRUE(InOrder(out, {"0x0003: ", "Programming", "Verifying", "0x02BC: ", "Programming", "Verifying"}))
                << out;
        } else {
            EXPECT_EQ(out.find("Programming"), std::string::npos) << out;
        }
    }
}

// The module alone at address 127 behind a panel (type 225): never scanned,
// identified and compared by its version and check value; the first run writes
// and verifies it, the second finds it the same and writes nothing.
TEST_F(ExpanderBusRun, TheLoneModuleAt127IsUpdatedAndThenFoundTheSame) {
    Prepare("225", {"--expander=127,1.05"});
    struct Case {
        int status;
        const char* compared;            // the status word of "Comparing"
        std::vector<std::string> lines;  // in this order
    };
    const Case cases[] = {
        {6, "new",
         {"ISP module version", "Firmware version in hardware", "Firmware version in file", "Comparing", "Erasing",
          "Writing to memory", "Restarting", "Verifying", "firmware successfully updated", "exit code 0x0006"}},
        {5, "the same",
         {"ISP module version", "Firmware version in hardware", "Firmware version in file", "Comparing",
          "exit code 0x0005"}},
    };
    for (const Case& c : cases) {
        const int status =
            Wait(Spawn(bundle_.string(), IspArgs({"3", "FULLAUTO"}), dir_ / "isp.out", dir_ / "isp.err"));
        const std::string out = Slurp(dir_ / "isp.out") + Slurp(dir_ / "isp.err");
        std::printf("--- isp: exit %d\n%s", status, out.c_str());
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(InOrder(out, c.lines)) << out;
        const size_t comparing = out.find("Comparing");
        ASSERT_NE(comparing, std::string::npos) << out;
        EXPECT_NE(out.substr(comparing, out.find('\n', comparing) - comparing).find(c.compared), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Identification"), std::string::npos) << "never scanned\n" << out;
        if (c.status == 5) {
            EXPECT_EQ(out.find("Erasing"), std::string::npos) << out;
        }
    }
}

}  // namespace
