// Programming runs of the real executables: a bundle of isp carrying firmware
// made by isp-mkimage and packed by isp-pack, run in the console against
// isp-devsim playing a classic loader device on a pseudo-terminal, as COM3.
// isp-devsim writes its flash to a file when it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Outcome {
    int status = -1;  // exit status; -1 killed or did not end
    std::string out, err;
};

class ClassicRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-classic-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = ISP_BIN_DIR;
        // The firmware the program carries, and an older build of it.
        ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=1", "--version=1.07", "--seed=7",
                                       "--out=" + (dir_ / "new.bin").string()}),
                  0);
        ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=1", "--version=1.05", "--seed=3",
                                       "--out=" + (dir_ / "old.bin").string()}),
                  0);
        bundle_ = dir_ / "isp-bundle";
        ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", bundle_.string(),
                                    (dir_ / "new.bin").string()}),
                  0);
    }
    void TearDown() override {
        StopDevice();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts `exe` with `args`; standard input from `in` (or /dev/null),
    // output to files (or a pipe for standard output when `outPipe` is given).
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
            // No display, no user settings: the console and our own file only.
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

    // Waits for a process to end (two minutes at most).
    int Wait(pid_t pid) {
        int ws = 0;
        for (int i = 0; i < 1200; ++i) {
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

    // isp-devsim playing a type-1 device whose flash holds `flash`; its flash is
    // written to flash.bin when it ends. COM3 of the settings is its terminal.
    void StartDevice(const fs::path& flash, const std::vector<std::string>& more = {}) {
        fs::copy_file(flash, dir_ / "flash.bin", fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"--settings=" + std::string(ISP_TEST_SETTINGS),
                                         "--device=classic", "--type=1",
                                         "--flash=" + (dir_ / "flash.bin").string(),
                                         "--flash-out=" + (dir_ / "flash.bin").string()};
        args.insert(args.end(), more.begin(), more.end());
        // Its standard input is a pipe: closing our end ends it.
        int stdinPipe[2];
        ASSERT_EQ(::pipe2(stdinPipe, O_CLOEXEC), 0);  // no child keeps the write end open
        int out = -1;
        devsim_ = Spawn(bin_ + "/isp-devsim", args, {}, dir_ / "devsim.err", stdinPipe[0], &out);
        ::close(stdinPipe[0]);
        devsimIn_ = stdinPipe[1];
        ASSERT_GT(devsim_, 0);
        // The first line of its output is the terminal's path.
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
        // It holds [peer] values: only its owner may read it.
        fs::permissions(dir_ / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);
    }
    // The device's side of the line goes away at once (isp-devsim killed);
    // waits for `isp` and prints how long it took to end after that.
    struct LostLine {
        int status = 0;
        double seconds = 0;
        std::string out;
    };
    LostLine LoseTheLineAndWait(pid_t isp) {
        const auto killedAt = std::chrono::steady_clock::now();
        ::kill(devsim_, SIGKILL);
        int ws = 0;
        ::waitpid(devsim_, &ws, 0);
        devsim_ = -1;
        ::close(devsimIn_);
        LostLine r;
        r.status = Wait(isp);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
        r.out = Slurp(dir_ / "isp.out");
        std::printf("--- isp: exit %d, %.2f s after the line was lost\n%s%s", r.status, r.seconds, r.out.c_str(),
                    Slurp(dir_ / "isp.err").c_str());
        return r;
    }

    // Ends isp-devsim, which writes its flash file.
    void StopDevice() {
        if (devsim_ <= 0) return;
        ::close(devsimIn_);
        EXPECT_EQ(Wait(devsim_), 0) << Slurp(dir_ / "devsim.err");
        std::printf("--- isp-devsim\n%s", Slurp(dir_ / "devsim.err").c_str());
        devsim_ = -1;
    }

    Outcome Isp(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"--console", "--settings=" + (dir_ / "settings.toml").string()};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = Wait(Spawn(bundle_.string(), args, dir_ / "isp.out", dir_ / "isp.err"));
        r.out = Slurp(dir_ / "isp.out");
        r.err = Slurp(dir_ / "isp.err");
        // Into the test log, which the test command searches for shared values.
        std::printf("--- isp: exit %d\n%s%s", r.status, r.out.c_str(), r.err.c_str());
        return r;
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

TEST_F(ClassicRun, OlderFirmwareInTheDeviceIsReplacedInFullAuto) {
    StartDevice(dir_ / "old.bin");
    Outcome r = Isp({"3", "FULLAUTO"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ISP module version", "Firmware version in hardware",
                                "Firmware version in file", "Erasing", "Blank checking", "Programming", "Verifying",
                                "Restarting", "firmware successfully updated", "exit code 0x0006"}))
        << r.out;
    EXPECT_NE(r.out.find("1.05 2012-03-01"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Comparing"), std::string::npos) << "different versions are new without comparing";
    StopDevice();
    EXPECT_EQ(Slurp(dir_ / "flash.bin"), Slurp(dir_ / "new.bin")) << "the simulated flash holds the image";
}

TEST_F(ClassicRun, TheSameFirmwareIsComparedAndLeftAlone) {
    StartDevice(dir_ / "new.bin");
    Outcome r = Isp({"3", "FULLAUTO"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Firmware version in hardware", "Comparing", "Restarting", "exit code 0x0005"}))
        << r.out;
    EXPECT_NE(r.out.find("the same"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos);
    EXPECT_EQ(r.out.find("Programming"), std::string::npos);
    StopDevice();
    EXPECT_EQ(Slurp(dir_ / "flash.bin"), Slurp(dir_ / "new.bin"));
}

TEST_F(ClassicRun, ADeviceThatRefusesEveryBlankCheckEndsTheRunWithFour) {
    StartDevice(dir_ / "old.bin", {"--blank-refusals=100"});
    Outcome r = Isp({"3", "FULLAUTO"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(r.out.find("firmware successfully updated"), std::string::npos);
    EXPECT_EQ(r.out.find("Programming"), std::string::npos) << r.out;
}

// One family of each entry routine that tries its settings in turn, end to end:
// the cycling phrase (12), a production tester (17) and a table phrase family
// (35). The address-scan modules talk with even parity, which a pseudo-terminal
// cannot carry; their runs are in-process, where the line models parity.
TEST_F(ClassicRun, OneFamilyOfEachTryingEntryIsUpdatedInFullAuto) {
    for (int type : {12, 17, 35}) {
        SCOPED_TRACE(type);
        const std::string t = std::to_string(type);
        const fs::path fresh = dir_ / ("new" + t + ".bin"), old = dir_ / ("old" + t + ".bin");
        ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=" + t, "--version=1.07", "--seed=7",
                                       "--out=" + fresh.string()}),
                  0);
        ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=" + t, "--version=1.05", "--seed=3",
                                       "--out=" + old.string()}),
                  0);
        bundle_ = dir_ / ("isp-bundle-" + t);
        ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", bundle_.string(), fresh.string()}), 0);
        StartDevice(old, {"--type=" + t});
        Outcome r = Isp({"3", "FULLAUTO"});
        EXPECT_EQ(r.status, 6) << r.out << r.err;
        EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ISP module version", "Firmware version in hardware",
                                    "Programming", "Verifying", "Restarting", "firmware successfully updated",
                                    "exit code 0x0006"}))
            << r.out;
        StopDevice();
        EXPECT_EQ(Slurp(dir_ / "flash.bin"), Slurp(fresh)) << "the simulated flash holds the image";
    }
}

// AUTODEFAULT on a device whose firmware restores its default settings: the
// firmware is written, the device restarted, and its running firmware is found
// at its own speed (4800, the third tried) and restores its defaults; no
// question is asked.
TEST_F(ClassicRun, AutoDefaultRestoresTheDefaultsOfTheWrittenFirmware) {
    const fs::path fresh = dir_ / "new12.bin", old = dir_ / "old12.bin";
    ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=12", "--version=1.09", "--seed=7",
                                   "--out=" + fresh.string()}),
              0);
    ASSERT_EQ(Tool("isp-mkimage", {"--size-class=0x8004", "--type=12", "--version=1.05", "--seed=3",
                                   "--out=" + old.string()}),
              0);
    bundle_ = dir_ / "isp-bundle-12";
    ASSERT_EQ(Tool("isp-pack", {"build", "--base", bin_ + "/isp", "--out", bundle_.string(), fresh.string()}), 0);
    StartDevice(old, {"--type=12", "--phrase-baud=4800", "--running-firmware=4800"});
    Outcome r = Isp({"3", "AUTODEFAULT"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "ISP module version", "Programming", "Verifying", "Restarting",
                                "firmware successfully updated", "Restoring default settings", "exit code 0x0006"}))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Restoring default settings +ok\\n"))) << r.out;
    EXPECT_EQ(r.out.find("Restore default settings ?"), std::string::npos) << r.out;
    StopDevice();
    EXPECT_EQ(Slurp(dir_ / "flash.bin"), Slurp(fresh)) << "the simulated flash holds the image";
    EXPECT_NE(Slurp(dir_ / "devsim.err").find("1 restore(s) of the defaults"), std::string::npos)
        << Slurp(dir_ / "devsim.err");
}

// The device's side of the line goes away while it writes (isp-devsim killed, its
// pseudo-terminal hung up): the run says so, naming the port, and ends with 4
// within moments instead of waiting out its time-outs and asking to try again.
TEST_F(ClassicRun, ALostLineEndsTheRunAtOnceNamingThePort) {
    StartDevice(dir_ / "old.bin");
    std::vector<std::string> args = {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3",
                                     "FULLAUTO"};
    const pid_t isp = Spawn(bundle_.string(), args, dir_ / "isp.out", dir_ / "isp.err");
    ASSERT_GT(isp, 0);
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
        writing = Slurp(dir_ / "isp.out").find("Programming") != std::string::npos;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing) << Slurp(dir_ / "isp.out");
    const auto [status, seconds, out] = LoseTheLineAndWait(isp);
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find("Connection to the device lost: COM3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error - try again ?"), std::string::npos) << out;
    // Generous for a loaded machine; the figure itself is printed above.
    EXPECT_LT(seconds, 5.0);
}

// The same while the program enters the loader: the device's side goes away
// while the program waits for the loader to answer its entry phrase (the
// device is busy and misses it). The run says so at once, naming the port, and
// ends with 3: no loader was reached.
TEST_F(ClassicRun, ALineLostDuringTheEntryEndsTheRunAtOnceWithThree) {
    StartDevice(dir_ / "old.bin", {"--ignored-phrases=100", "--record=" + (dir_ / "device.rec").string()});
    std::vector<std::string> args = {"--console", "--settings=" + (dir_ / "settings.toml").string(), "3",
                                     "FULLAUTO"};
    const pid_t isp = Spawn(bundle_.string(), args, dir_ / "isp.out", dir_ / "isp.err");
    ASSERT_GT(isp, 0);
    // The first bytes the device hears are the entry's wake-up bytes; the
    // phrase follows 200 ms later, then the wait for the loader's answer.
    bool heard = false;
    for (int i = 0; i < 3000 && !heard; ++i) {
        heard = Slurp(dir_ / "device.rec").rfind("in ", 0) == 0;
        if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(heard) << Slurp(dir_ / "isp.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto [status, seconds, out] = LoseTheLineAndWait(isp);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("Connection to the device lost: COM3"), std::string::npos) << out;
    EXPECT_EQ(out.find("ISP module version"), std::string::npos) << out;
    EXPECT_EQ(out.find("Device already in ISP mode"), std::string::npos) << out;
    // Generous for a loaded machine; the figure itself is printed above.
    EXPECT_LT(seconds, 5.0);
}

// isp killed while the device writes leaves the device in its loader with half
// its flash; the next unattended run finds the loader, which no longer hears
// the entry phrase, and completes the update.
TEST_F(ClassicRun, AKilledRunIsFinishedByTheNext) {
    StartDevice(dir_ / "old.bin", {"--write-ms=30"});
    // The JSON events tell at once that a step began (the text lines only once it ended).
    std::vector<std::string> args = {"--console", "--json", "--settings=" + (dir_ / "settings.toml").string(), "3",
                                     "FULLAUTO"};
    const pid_t isp = Spawn(bundle_.string(), args, dir_ / "isp.out", dir_ / "isp.err");
    ASSERT_GT(isp, 0);
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
        writing = Slurp(dir_ / "isp.out").find("\"text\":\"Programming") != std::string::npos;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing) << Slurp(dir_ / "isp.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(isp, SIGKILL);
    int ws = 0;
    ::waitpid(isp, &ws, 0);
    std::printf("--- isp: killed while writing\n%s", Slurp(dir_ / "isp.err").c_str());
    EXPECT_EQ(Slurp(dir_ / "isp.err").find("Verifying"), std::string::npos) << "killed before the write ended";

    Outcome r = Isp({"3", "FULLAUTO"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Starting ISP mode", "Device already in ISP mode", "ISP module version", "Programming",
                                "Verifying", "Restarting", "firmware successfully updated", "exit code 0x0006"}))
        << r.out;
    StopDevice();
    EXPECT_EQ(Slurp(dir_ / "flash.bin"), Slurp(dir_ / "new.bin")) << "the simulated flash holds the image";
}

// With --json, standard output holds one JSON object per line: the steps in
// order, their status words and percentages, and the result with the full exit
// code; the console's text goes to standard error.
TEST_F(ClassicRun, JsonEventsFollowTheWholeRunOnStandardOutput) {
    StartDevice(dir_ / "old.bin");
    Outcome r = Isp({"--json", "3", "FULLAUTO"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.err.find("exit code 0x0006"), std::string::npos) << r.err;

    std::vector<QJsonObject> events;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        ASSERT_TRUE(doc.isObject()) << line;
        ASSERT_TRUE(doc.object().value("event").isString()) << line;
        ASSERT_TRUE(doc.object().value("time_ms").isDouble()) << line;
        if (!events.empty()) {
            EXPECT_GE(doc.object().value("time_ms").toDouble(), events.back().value("time_ms").toDouble());
        }
        events.push_back(doc.object());
    }
    ASSERT_GE(events.size(), 3u) << r.out;
    EXPECT_EQ(events.front().value("event").toString(), "start");

    // The step lines in the order of the run.
    std::string steps;
    for (const QJsonObject& e : events)
        if (e.value("event") == "line" && e.value("op") == "add") steps += e.value("text").toString().toStdString() + "\n";
    EXPECT_TRUE(InOrder(steps, {"Starting ISP mode", "ISP module version", "Firmware version in hardware",
                                "Firmware version in file", "Erasing", "Blank checking", "Programming", "Verifying",
                                "Restarting"}))
        << steps;

    int percents = 0;
    bool success = false;
    for (const QJsonObject& e : events) {
        if (e.value("event") == "progress") {
            ++percents;
            EXPECT_GE(e.value("percent").toInt(), 0);
            EXPECT_LE(e.value("percent").toInt(), 100);
        }
        if (e.value("event") == "status" && e.value("word") == "firmware successfully updated")
            success = e.value("attribute").toInt() == 10 && !e.value("error").toBool();
    }
    EXPECT_GT(percents, 10) << "programming and verifying report their progress";
    EXPECT_TRUE(success) << r.out;

    const QJsonObject& result = events.back();
    EXPECT_EQ(result.value("event").toString(), "result");
    EXPECT_EQ(result.value("exit_code").toInt(), 6);
    EXPECT_EQ(result.value("exit_code_hex").toString(), "0x0006");
    EXPECT_EQ(result.value("result").toInt(), 6);
    EXPECT_EQ(result.value("region").toInt(), 0);
    EXPECT_EQ(result.value("exit_status").toInt(), 6);
}

// ---- the traffic log against what the device saw ----

// One side of the traffic: the bytes in order; a byte the log shows only by the
// name of the value it carries is unknown (nullopt).
using Traffic = std::vector<std::optional<uint8_t>>;

struct LogTraffic {
    Traffic sent, received;
    // Where in `sent` each hidden value begins, by the key the log names.
    std::vector<std::pair<std::string, size_t>> hidden;
};

// "<time> <direction> <port> <speed> <kind> <bytes>": the bytes are the two-digit
// hex words and the "<key: N bytes>" stand-ins after the kind.
LogTraffic ParseLog(const std::string& log) {
    LogTraffic t;
    static const std::regex word(R"(<([^>]*): (\d+) bytes>|(\S+))");
    static const std::regex hexByte("[0-9A-F]{2}");
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream head(line);
        std::string time, dir, port, speed;
        head >> time >> dir >> port >> speed;
        if (dir != ">" && dir != "<") continue;
        Traffic& side = dir == ">" ? t.sent : t.received;
        std::string rest = line.substr(static_cast<size_t>(head.tellg()));
        if (speed != "-") rest = rest.substr(rest.find_first_not_of(' ')).substr(3);  // "8N1"
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), word); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            if (m[1].matched) {
                if (dir == ">") t.hidden.push_back({m[1].str(), side.size()});
                side.insert(side.end(), std::stoul(m[2].str()), std::nullopt);
            } else if (std::regex_match(m[3].str(), hexByte)) {
                side.push_back(static_cast<uint8_t>(std::stoul(m[3].str(), nullptr, 16)));
            }
        }
    }
    return t;
}

// isp-devsim's record: the bytes that came in from the program and went out to it.
void ParseRecord(const std::string& record, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    std::istringstream lines(record);
    std::string line, dir, hex;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        words >> dir;
        std::vector<uint8_t>& side = dir == "in" ? in : out;
        while (words >> hex) side.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
    }
}

bool Matches(const Traffic& logged, const std::vector<uint8_t>& seen, size_t n) {
    if (logged.size() < n || seen.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (logged[i] && *logged[i] != seen[i]) return false;
    return true;
}

std::string HexWords(const std::vector<uint8_t>& v, const char* format, const char* gap) {
    std::string r;
    char b[4];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, format, v[i]);
        r += (i ? gap : "") + std::string(b);
    }
    return r;
}

// A value of the test settings that must never show in a log: its key and every
// form it could take there (the bytes in hex, with and without blanks, in both
// cases; for numbers both byte orders; the text itself).
struct SharedValue {
    std::string key;
    std::vector<uint8_t> bytes;  // as sent, for phrases
    std::vector<std::string> forms;
};

// The shared values of data/test-settings.toml, read straight from the file:
// [factory] access_code, every [peer] number and text, every [peer.phrase] and
// [peer.reply] entry. One-byte numbers are left out: every byte value occurs in
// a log of firmware data, so their absence cannot be shown.
std::vector<SharedValue> SharedValues(const std::string& toml) {
    std::vector<SharedValue> values;
    std::istringstream lines(toml);
    std::string line, section;
    static const std::regex entry(R"re(^\s*"?([A-Za-z0-9_.]+)"?\s*=\s*(0x[0-9A-Fa-f]+|"[^"]*"))re");
    while (std::getline(lines, line)) {
        if (line.rfind("[", 0) == 0) {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        const std::string key = m[1].str(), value = m[2].str();
        const bool quoted = value[0] == '"';
        const std::string text = quoted ? value.substr(1, value.size() - 2) : value.substr(2);
        SharedValue v{"[" + section + "] " + key, {}, {}};
        std::vector<std::vector<uint8_t>> byteForms;
        if (section == "peer.phrase" || section == "peer.reply" || (section == "peer" && quoted)) {
            std::istringstream hex(text);
            std::string digits, all;
            while (hex >> digits) all += digits;
            for (size_t i = 0; i + 1 < all.size(); i += 2)
                v.bytes.push_back(static_cast<uint8_t>(std::stoul(all.substr(i, 2), nullptr, 16)));
            byteForms.push_back(v.bytes);
            v.forms.push_back(text);
        } else if (section == "peer") {
            const uint64_t n = std::stoull(text, nullptr, 16);
            if (n <= 0xFF) continue;
            std::vector<uint8_t> le;
            for (int i = 0; i < 4; ++i) le.push_back(static_cast<uint8_t>(n >> (8 * i)));
            byteForms.push_back(le);
            byteForms.push_back(std::vector<uint8_t>(le.rbegin(), le.rend()));
            v.forms.push_back(text);
        } else if (section == "factory" && key == "access_code") {
            v.bytes.assign(text.begin(), text.end());
            byteForms.push_back(v.bytes);
            v.forms.push_back(text);
        } else {
            continue;
        }
        for (const auto& b : byteForms)
            for (const char* format : {"%02X", "%02x"})
                for (const char* gap : {" ", ""}) v.forms.push_back(HexWords(b, format, gap));
        values.push_back(v);
    }
    return values;
}

TEST_F(ClassicRun, TheTrafficLogHoldsEveryByteTheDeviceSawAndNoSharedValue) {
    StartDevice(dir_ / "old.bin", {"--record=" + (dir_ / "device.rec").string()});
    Outcome r = Isp({"--log=" + (dir_ / "traffic.log").string(), "3", "FULLAUTO"});
    ASSERT_EQ(r.status, 6) << r.out << r.err;
    StopDevice();
    const std::string log = Slurp(dir_ / "traffic.log");

    // Every byte the device received is on the log, in order, and nothing else
    // was sent; what the device sent is what the program read (up to where it
    // stopped reading).
    const LogTraffic logged = ParseLog(log);
    std::vector<uint8_t> in, out;
    ParseRecord(Slurp(dir_ / "device.rec"), in, out);
    ASSERT_GT(in.size(), 32768u) << "the whole image went to the device";
    EXPECT_EQ(logged.sent.size(), in.size());
    EXPECT_TRUE(Matches(logged.sent, in, in.size())) << log.substr(0, 4000);
    EXPECT_LE(logged.received.size(), out.size());
    EXPECT_TRUE(Matches(logged.received, out, logged.received.size()));
    EXPECT_GT(logged.received.size(), 0u);

    const std::vector<SharedValue> values = SharedValues(Slurp(fs::path(ISP_SOURCE_DIR) / "data/test-settings.toml"));
    ASSERT_GT(values.size(), 100u);
    // No shared value in any form, anywhere in the log.
    for (const SharedValue& v : values)
        for (const std::string& form : v.forms) EXPECT_EQ(log.find(form), std::string::npos) << v.key << ": " << form;

    // Where the device heard the entry phrase, the log names its key; the state
    // of each scrambler announcement, made with the advance, is hidden too.
    const SharedValue* phrase = nullptr;
    for (const SharedValue& v : values)
        if (v.key == "[peer.phrase] 1") phrase = &v;
    ASSERT_NE(phrase, nullptr);
    int phrases = 0, announcements = 0;
    for (const auto& [key, at] : logged.hidden) {
        if (key == "[peer.phrase] 1") {
            ++phrases;
            ASSERT_LE(at + phrase->bytes.size(), in.size());
            EXPECT_TRUE(std::equal(phrase->bytes.begin(), phrase->bytes.end(), in.begin() + static_cast<long>(at)));
        }
        if (key == "[peer] scrambler_advance") ++announcements;
    }
    EXPECT_EQ(phrases, 1) << log.substr(0, 2000);
    EXPECT_GE(announcements, 1);
}

}  // namespace

// ---- interrupted runs, finished by the next one ----

namespace {

// How a run is interrupted. The console's Stop is its first SIGINT (or
// SIGTERM): the run unwinds through its normal end. A second signal ends the
// program at once; SIGKILL gives it no say at all; a power cut restarts the
// device (isp-devsim's SIGUSR1) with its flash as it was, while the run goes on.
enum class Interruption { Stop, Term, SecondSignal, Kill, PowerCut };

const char* NameOf(Interruption i) {
    switch (i) {
        case Interruption::Stop: return "Stop";
        case Interruption::Term: return "Sigterm";
        case Interruption::SecondSignal: return "SecondSignal";
        case Interruption::Kill: return "Sigkill";
        case Interruption::PowerCut: return "PowerCut";
    }
    return "?";
}

// When: as the run's JSON events show a step line beginning (`line`), a status
// word (`status`), or the written part reaching `percent`, or after the
// `event`-th event of the run; then `delayMs` more.
struct Moment {
    std::string name;
    std::string line, status;
    int percent = -1;
    int event = 0;
    int delayMs = 0;
};

struct InterruptionCase {
    Interruption how;
    Moment when;
};

// The boundaries between the steps of a type-1 run.
std::vector<Moment> StepBoundaries() {
    return {
        {"EntryBegins", "Starting ISP mode", "", -1, 0, 0},
        {"AfterEntry", "ISP module version", "", -1, 0, 0},
        {"AfterIdentification", "Firmware version in hardware", "", -1, 0, 0},
        {"AfterVersion", "Increase RS speed", "", -1, 0, 0},
        // The loader took its higher speed; the line settles before the erase.
        {"WhileTheHigherSpeedSettles", "Increase RS speed", "", -1, 0, 1000},
        {"AfterSpeedIncrease", "Erasing", "", -1, 0, 0},
        {"AfterErase", "Blank checking", "", -1, 0, 0},
        {"AfterBlankCheck", "Programming", "", -1, 0, 0},
        {"DuringWrite", "Programming", "", 50, 0, 0},
        {"AfterWrite", "Verifying", "", -1, 0, 0},
        {"AfterVerify", "Restarting", "", -1, 0, 0},
        {"AfterRestart", "", "firmware successfully updated", -1, 0, 0},
    };
}

// Points drawn from a fixed seed (splitmix64, the same on every machine): an
// event among the ~330 of a clean run and up to 20 ms after it.
constexpr uint64_t kInterruptionSeed = 0x1A7E5EED;

std::vector<Moment> RandomPoints() {
    uint64_t state = kInterruptionSeed;
    auto next = [&state] {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::vector<Moment> points;
    for (int i = 0; i < 20; ++i) {
        Moment m;
        m.event = 1 + static_cast<int>(next() % 320);
        m.delayMs = static_cast<int>(next() % 21);
        m.name = "Event" + std::to_string(m.event) + "Plus" + std::to_string(m.delayMs) + "ms";
        points.push_back(m);
    }
    return points;
}

// Every interruption at every boundary; the random points take the
// interruptions in turn.
std::vector<InterruptionCase> InterruptionCases() {
    const Interruption all[] = {Interruption::Stop, Interruption::Term, Interruption::SecondSignal, Interruption::Kill,
                                Interruption::PowerCut};
    std::vector<InterruptionCase> cases;
    for (Interruption how : all)
        for (const Moment& m : StepBoundaries()) cases.push_back({how, m});
    size_t turn = 0;
    for (const Moment& m : RandomPoints()) cases.push_back({all[turn++ % std::size(all)], m});
    return cases;
}

// One JSON event line, as far as the moments need it.
struct Event {
    std::string kind, text;
    int percent = -1;
};

std::string JsonString(const std::string& line, const std::string& key) {
    const std::string head = "\"" + key + "\":\"";
    size_t at = line.find(head);
    if (at == std::string::npos) return {};
    at += head.size();
    return line.substr(at, line.find('"', at) - at);
}

Event ParseEvent(const std::string& line) {
    Event e;
    e.kind = JsonString(line, "event");
    if (e.kind == "line") e.text = JsonString(line, "text");
    if (e.kind == "status") e.text = JsonString(line, "word");
    if (e.kind == "progress") {
        e.text = JsonString(line, "line");
        size_t at = line.find("\"percent\":");
        if (at != std::string::npos) e.percent = std::atoi(line.c_str() + at + 10);
    }
    return e;
}

class InterruptedRun : public ClassicRun, public ::testing::WithParamInterface<InterruptionCase> {
protected:
    // Reads the run's events from `fd` until `when` comes (true) or the run
    // ends (false); every line read is kept in `events_`.
    bool ReadUntil(int fd, const Moment& when) {
        std::string pending;
        int count = 0;
        for (;;) {
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                events_ += line + "\n";
                ++count;
                const Event e = ParseEvent(line);
                const bool now =
                    (when.event > 0 && count >= when.event) ||
                    (!when.line.empty() && e.kind == "line" && e.text == when.line && when.percent < 0) ||
                    (!when.line.empty() && e.kind == "progress" && e.text == when.line && when.percent >= 0 &&
                     e.percent >= when.percent) ||
                    (!when.status.empty() && e.kind == "status" && e.text == when.status);
                if (now) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(when.delayMs));
                    // What the run told meanwhile.
                    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
                        char buf[4096];
                        const ssize_t n = ::read(fd, buf, sizeof buf);
                        if (n <= 0) break;
                        events_.append(buf, static_cast<size_t>(n));
                    }
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // The rest of the run's events, to its end.
    void Drain(int fd) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 120000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            events_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    bool Saw(const std::string& text) const { return events_.find(text) != std::string::npos; }

    std::string events_;
};

TEST_P(InterruptedRun, TheNextUnattendedRunCompletesTheUpdate) {
    const InterruptionCase& c = GetParam();
    std::printf("--- %s at %s (seed 0x%llX for the random points)\n", NameOf(c.how), c.when.name.c_str(),
                static_cast<unsigned long long>(kInterruptionSeed));
    StartDevice(dir_ / "old.bin");
    std::vector<std::string> args = {"--console", "--json", "--settings=" + (dir_ / "settings.toml").string(), "3",
                                     "FULLAUTO"};
    int events = -1;
    const pid_t isp = Spawn(bundle_.string(), args, {}, dir_ / "isp.err", -1, &events);
    ASSERT_GT(isp, 0);
    const bool reached = ReadUntil(events, c.when);
    // The device held the whole image before the interruption once the run
    // said it was verified.
    const char* const kVerified = "\"word\":\"ok\",\"attribute\":0,\"error\":false,\"line\":\"Verifying\"";
    const bool verifiedBefore = Saw(kVerified);
    const auto interruptedAt = std::chrono::steady_clock::now();
    switch (c.how) {
        case Interruption::Stop: ::kill(isp, SIGINT); break;
        case Interruption::Term: ::kill(isp, SIGTERM); break;
        case Interruption::SecondSignal:
            ::kill(isp, SIGINT);
            ::kill(isp, SIGTERM);
            break;
        case Interruption::Kill: ::kill(isp, SIGKILL); break;
        case Interruption::PowerCut: ::kill(devsim_, SIGUSR1); break;
    }
    Drain(events);
    const int interrupted = Wait(isp);
    std::printf("--- interrupted run: exit %d\n%s", interrupted, Slurp(dir_ / "isp.err").c_str());
    ASSERT_TRUE(reached) << "the run ended before the moment came\n" << events_;

    const bool verified = Saw(kVerified);
    const bool verifying = Saw("\"text\":\"Verifying\"");
    if (interrupted == 6) {
        EXPECT_TRUE(verified) << "updated without a verified flash\n" << events_;
    }
    switch (c.how) {
        case Interruption::Stop:
        case Interruption::Term:
            // The run unwinds and reports how it ended; stopped before its
            // end it does not report the device updated.
            EXPECT_NE(Slurp(dir_ / "isp.err").find("exit code 0x"), std::string::npos);
            EXPECT_NE(interrupted, -1);
            if (!verifiedBefore) {
                EXPECT_NE(interrupted, 6) << "stopped, yet updated\n" << Slurp(dir_ / "isp.err");
            }
            break;
        case Interruption::SecondSignal:
            if (!Saw("\"event\":\"result\"")) {
                EXPECT_TRUE(interrupted == 128 + SIGINT || interrupted == 128 + SIGTERM) << interrupted;
            }
            break;
        case Interruption::Kill: break;
        case Interruption::PowerCut:
            // The device starts again after its power came back: its loader
            // waits a moment for a program before it starts the firmware.
            std::this_thread::sleep_until(interruptedAt + std::chrono::milliseconds(1500));
            break;
    }

    Outcome r = Isp({"--log=" + (dir_ / "traffic.log").string(), "3", "FULLAUTO"});
    if (verified) {
        EXPECT_EQ(r.status, 5) << r.out << r.err;
    } else if (verifying) {
        EXPECT_TRUE(r.status == 5 || r.status == 6) << r.out << r.err;
    } else {
        EXPECT_EQ(r.status, 6) << r.out << r.err;
    }
    // The traffic log names shared values instead of showing them.
    if (r.status != 5 && r.status != 6) std::printf("--- traffic of the next run\n%s", Slurp(dir_ / "traffic.log").c_str());
    StopDevice();
    EXPECT_TRUE(Slurp(dir_ / "flash.bin") == Slurp(dir_ / "new.bin")) << "the simulated flash holds the image";
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedRun, ::testing::ValuesIn(InterruptionCases()),
                         [](const ::testing::TestParamInfo<InterruptionCase>& info) {
                             return std::string(NameOf(info.param.how)) + "_" + info.param.when.name;
                         });

}  // namespace
