// The isp executable as a user runs it: a real process, its own output and exit
// status, without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wireless_records.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status; -1 killed or did not end
    std::string out, err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A scratch directory as HOME and XDG_CONFIG_HOME, so that no settings of the
// machine's user are read.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts `exe` with `args` and the extra environment `env` ("NAME=value"),
    // standard input from /dev/null, output into files of the scratch directory.
    pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("HOME=" + dir_.string());
        env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Waits for `pid`; one that has not ended after two minutes is killed and fails.
    Outcome Wait(pid_t pid) {
        Outcome r;
        int ws = 0;
        for (int i = 0; i < 1200; ++i) {
            pid_t w = ::waitpid(pid, &ws, WNOHANG);
            if (w == pid) {
                if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (i == 1199) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &ws, 0);
                ADD_FAILURE() << "the program did not end";
            }
        }
        r.out = Slurp(dir_ / "out.txt");
        r.err = Slurp(dir_ / "err.txt");
        // Into the test log, which the test command searches for shared values.
        std::printf("--- exit %d\n%s%s", r.status, r.out.c_str(), r.err.c_str());
        return r;
    }

    Outcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        return Wait(Spawn(std::string(ISP_BIN_DIR) + "/isp", args, std::move(env)));
    }

    std::string LastLine(const std::string& s) {
        std::string t = s;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        size_t nl = t.rfind('\n');
        return nl == std::string::npos ? t : t.substr(nl + 1);
    }

    fs::path dir_;
};

TEST_F(Program, FullAutoWithoutFirmwareEndsAtOnceWithOne) {
    Outcome r = Run({"--console", "3", "FULLAUTO"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.out), "exit code 0x0001");
    EXPECT_NE(r.out.find("No firmware"), std::string::npos) << r.out;
}

TEST_F(Program, WithoutADisplayTheConsoleIsChosen) {
    // No DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM in the environment.
    for (const auto& words : {std::vector<std::string>{"3", "AUTO"}, std::vector<std::string>{}}) {
        Outcome r = Run(words);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(LastLine(r.out), "exit code 0x0001");
    }
}

TEST_F(Program, HelpAndVersionAnswer) {
    Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: isp", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("FULLAUTO"), std::string::npos);
    Outcome version = Run({"3", "FULLAUTO", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("isp ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.find("exit code"), std::string::npos);  // answered, nothing run
}

TEST_F(Program, UnknownOptionIsRefused) {
    Outcome r = Run({"--consol", "3"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--consol"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST_F(Program, MalformedSettingsFileNamesItsLineNotItsValues) {
    fs::path bad = dir_ / "bad.toml";
    std::ofstream(bad) << "[peer]\nseed_state = 0x5EC2E7\n[ports\nCOM3 = \"/dev/null\"\n";
    for (const auto& how : {std::vector<std::string>{"--settings=" + bad.string(), "--console"},
                            std::vector<std::string>{"--console", "--settings", bad.string(), "3", "AUTO"}}) {
        Outcome r = Run(how);
        EXPECT_EQ(r.status, 78);
        EXPECT_NE(r.err.find(bad.string() + ":3"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("5EC2E7"), std::string::npos);
        EXPECT_EQ(r.err.find("5ec2e7"), std::string::npos);
        EXPECT_EQ(r.out.find("exit code"), std::string::npos);
    }
    // The same through $ISP_SETTINGS.
    Outcome r = Run({"--console"}, {"ISP_SETTINGS=" + bad.string()});
    EXPECT_EQ(r.status, 78);
    EXPECT_NE(r.err.find(":3"), std::string::npos) << r.err;
}

TEST_F(Program, MissingSettingsFileGivenByOptionIsAnError) {
    Outcome r = Run({"--console", "--settings=" + (dir_ / "none.toml").string()});
    EXPECT_EQ(r.status, 78);
    EXPECT_NE(r.err.find("none.toml"), std::string::npos) << r.err;
}

}  // namespace

// A bundle that carries one firmware image, on a pseudo-terminal where no device
// answers: the run waits in the loader entry, and Ctrl+C stops it.
class StopSignal : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        std::string slave = ::ptsname(master_);
        // The invented test values, with COM3 on the pseudo-terminal.
        std::string settings = Slurp(ISP_TEST_SETTINGS);
        size_t ports = settings.find("[ports]\n");
        ASSERT_NE(ports, std::string::npos);
        settings.insert(ports + 8, "COM3 = \"" + slave + "\"\n");
        settings_ = dir_ / "settings.toml";
        std::ofstream(settings_) << settings;
        // It holds [peer] values: only its owner may read it.
        fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write);

        std::string bin = ISP_BIN_DIR;
        fs::path image = dir_ / "image.bin";
        bundle_ = dir_ / "isp-bundle";
        Outcome made = Wait(Spawn(bin + "/isp-mkimage", {"--type=1", "--version=1.05", "--out", image.string()}));
        ASSERT_EQ(made.status, 0) << made.err;
        Outcome packed = Wait(Spawn(bin + "/isp-pack", {"build", "--base", bin + "/isp", "--out", bundle_.string(),
                                                        image.string()}));
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        Program::TearDown();
    }

    // Starts the bundle unattended on COM3 and returns once the run has sent its
    // first bytes to the (silent) device.
    pid_t StartWaitingRun() {
        pid_t pid = Spawn(bundle_.string(), {"--console", "--settings=" + settings_.string(), "3", "AUTO"});
        pollfd p{master_, POLLIN, 0};
        bool sent = ::poll(&p, 1, 60000) == 1;
        EXPECT_TRUE(sent) << "the run sent nothing to the device";
        return pid;
    }

    int master_ = -1;
    fs::path settings_, bundle_;
};

TEST_F(StopSignal, CtrlCStopsTheRunWhichEndsNormally) {
    pid_t pid = StartWaitingRun();
    ::kill(pid, SIGINT);
    Outcome r = Wait(pid);
    EXPECT_NE(r.out.find("\nStop\n"), std::string::npos) << r.out;
    std::string last = LastLine(r.out);
    ASSERT_EQ(last.rfind("exit code 0x", 0), 0u) << r.out;
    unsigned code = static_cast<unsigned>(std::stoul(last.substr(12), nullptr, 16));
    EXPECT_EQ(r.status, static_cast<int>(code & 0xFF));
    EXPECT_NE(r.status, 5);
    EXPECT_NE(r.status, 6);
}

TEST_F(StopSignal, ASecondSignalEndsAtOnce) {
    pid_t pid = StartWaitingRun();
    // Two different signals: two of one kind sent at once may arrive as one.
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
    Outcome r = Wait(pid);
    EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 128 + SIGINT) << r.status;
    EXPECT_EQ(r.out.find("exit code"), std::string::npos) << r.out;
}

// --info: the bundle's start without a run, then the Info command's lines on
// standard output.
class InfoOption : public Program {
protected:
    // Makes an image with isp-mkimage; `extra` are further options.
    std::string Image(const std::string& name, std::vector<std::string> options) {
        fs::path out = dir_ / name;
        options.push_back("--out");
        options.push_back(out.string());
        Outcome made = Wait(Spawn(std::string(ISP_BIN_DIR) + "/isp-mkimage", options));
        EXPECT_EQ(made.status, 0) << made.err;
        return out.string();
    }
    // Packs the images into a bundle of isp and runs it with --info.
    Outcome RunInfo(const std::vector<std::string>& images) {
        std::string bin = ISP_BIN_DIR;
        fs::path bundle = dir_ / "isp-bundle";
        std::vector<std::string> args{"build", "--base", bin + "/isp", "--out", bundle.string()};
        args.insert(args.end(), images.begin(), images.end());
        Outcome packed = Wait(Spawn(bin + "/isp-pack", args));
        EXPECT_EQ(packed.status, 0) << packed.err;
        return Wait(Spawn(bundle.string(), {"--info"}));
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
        return lines;
    }
    // The column of a line's version: the position of its first " v".
    static size_t Column(const std::string& line) { return line.find(" v"); }
    static std::string Trimmed(const std::string& s) { return s.substr(std::min(s.find_first_not_of(' '), s.size())); }
};

TEST_F(InfoOption, SeveralImagesAreListedWithTheirVersionsInOneColumn) {
    // Captions of different lengths: a control panel, a keypad, a bus converter.
    Outcome r = RunInfo({Image("a.bin", {"--type=1", "--version=1.05"}), Image("b.bin", {"--type=4", "--version=1.00"}),
                         Image("c.bin", {"--type=189", "--version=2.34"})});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::string versions;
    int moved = 0;
    for (const std::string& l : lines) {
        ASSERT_NE(Column(l), std::string::npos) << l;
        EXPECT_EQ(Column(l), Column(lines[0])) << l;
        if (l[Column(l) - 1] == ' ') ++moved;
        versions += l.substr(Column(l) + 1, l.find(' ', Column(l) + 1) - Column(l) - 1) + ";";
    }
    // The keypad's short caption had its version moved into the column.
    EXPECT_EQ(moved, 1) << r.out;
    EXPECT_NE(versions.find("v1.05;"), std::string::npos) << r.out;
    EXPECT_NE(versions.find("v1.00;"), std::string::npos) << r.out;
    EXPECT_NE(versions.find("v2.34;"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("exit code"), std::string::npos);
}

TEST_F(InfoOption, WirelessControllersAddTheirDevicesRecordsSorted) {
    std::vector<std::string> controller{"--type=158", "--version=2.00", "--kind=end",
                                        "--length=" + std::to_string(isp::test::kWirelessImageLength)};
    for (const auto& [at, bytes] : isp::test::WirelessRecordPatches({12})) {
        std::string hex;
        char d[3];
        for (unsigned char c : bytes) {
            std::snprintf(d, sizeof d, "%02X", c);
            hex += d;
        }
        controller.push_back("--patch=" + std::to_string(at) + ":" + hex);
    }
    Outcome r = RunInfo({Image("wc8.bin", {"--type=157", "--version=2.00"}), Image("wc32.bin", controller),
                         Image("kp.bin", {"--type=256", "--version=1.10"}), Image("sr.bin", {"--type=257", "--version=1.03"})});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u + 1 + 39) << r.out;
    EXPECT_EQ(lines[4], "");
    const std::vector<std::string> records(lines.begin() + 5, lines.end());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(Column(records[i]), Column(lines[0])) << records[i];
        if (i > 0) {
            EXPECT_LE(Trimmed(records[i - 1]), Trimmed(records[i]));
        }
    }
    // Every record shows its version and date; the one whose code does not
    // match its place is named "???" and sorts first.
    for (size_t e = 0; e < 39; ++e) {
        const std::string text = " " + isp::test::WirelessVersionText(e);
        size_t found = 0;
        for (const std::string& l : records)
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++found;
        EXPECT_EQ(found, 1u) << text;
    }
    EXPECT_EQ(Trimmed(records[0]), "???" " " + isp::test::WirelessVersionText(12));
    EXPECT_NE(Trimmed(records[1]).rfind("???", 0), 0u);
}
