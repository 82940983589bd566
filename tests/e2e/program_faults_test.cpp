// What the isp executable says, and the exit status it ends with, for a command
// line it cannot take, a settings file it must not use and a port or device
// that fails: the exact line of each, and never a shared value of the settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pty_pair.h"

namespace isp::test {
namespace {

namespace fs = std::filesystem;

// Runs of blanks (the status panel pads a line up to its status word) become one.
std::string Squeezed(std::string line) {
    std::string out;
    for (char c : line)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// What the console printed of the run: its output without the first line,
// which names the firmware the program carries.
std::string RunOutput(const std::string& out) {
    EXPECT_EQ(out.rfind("Firmware: ", 0), 0u) << out;
    return out.substr(out.find('\n') + 1);
}

// The shared values of the test settings as they could show in a message.
const char* const kSecretTexts[] = {"0F1E2D3C4B5A69788796A5B4C3D2E1F0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                    "5A3C96E1", "5a3c96e1", "1513920225", "TESTCODE9", "demo-entry"};

void ExpectNoSecret(const ChildOutcome& r) {
    for (const char* s : kSecretTexts) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << s;
        EXPECT_EQ(r.err.find(s), std::string::npos) << s;
    }
}

// A scratch directory per test; a bundle of isp carrying one type-1 image,
// made once for all tests.
class Faults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/isp-e2e-faults-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        suiteDir_ = tmpl;
        const std::string bin = ISP_BIN_DIR;
        const fs::path image = suiteDir_ / "image.bin";
        bundle_ = suiteDir_ / "isp-bundle";
        ChildProcess made(bin + "/isp-mkimage", {"--type=1", "--version=1.05", "--out", image.string()}, suiteDir_,
                          "mkimage");
        ASSERT_EQ(made.Wait().status, 0);
        ChildProcess packed(bin + "/isp-pack", {"build", "--base", bin + "/isp", "--out", bundle_.string(),
                                                image.string()},
                            suiteDir_, "pack");
        ASSERT_EQ(packed.Wait().status, 0);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(suiteDir_, ec);
    }
    void SetUp() override {
        char tmpl[] = "/tmp/isp-e2e-fault-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A settings file of `text` with the given mode.
    fs::path Settings(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                          fs::perms::owner_write) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        fs::permissions(p, mode);
        return p;
    }
    // The test settings with COM3 on `port` (and `drop`, a line of the file, left out).
    fs::path TestSettings(const std::string& port, const std::string& drop = "") {
        std::string text = SlurpFile(ISP_TEST_SETTINGS);
        if (!drop.empty()) {
            size_t at = text.find(drop);
            EXPECT_NE(at, std::string::npos) << drop;
            if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
        }
        text.insert(text.find("[ports]\n") + 8, "COM3 = \"" + port + "\"\n");
        return Settings("settings.toml", text);
    }

    ChildOutcome Isp(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
        ChildProcess p(exe, args, dir_, "isp", env);
        return p.Wait();
    }
    ChildOutcome Plain(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return Isp(std::string(ISP_BIN_DIR) + "/isp", args, env);
    }
    // The bundle, unattended on COM3 as the settings file names it.
    ChildOutcome Bundle(const fs::path& settings) {
        return Isp(bundle_.string(), {"--console", "--settings=" + settings.string(), "3", "FULLAUTO"});
    }

    static inline fs::path suiteDir_, bundle_;
    fs::path dir_;
};

TEST_F(Faults, CommandLinesThatStartNothing) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* firstLine;  // of standard error
    } cases[] = {
        {{"--console", "--consol", "3"}, {}, "isp: unknown option --consol"},
        {{"--settings"}, {}, "isp: --settings needs a file name"},
        {{"--console", "257", "FULLAUTO"}, {}, "isp: 257 is not a port number from 1 to 256"},
        {{"--console", "0", "FULLAUTO"}, {}, "isp: 0 is not a port number from 1 to 256"},
        {{"--console", "-1"}, {}, "isp: -1 is not a port number from 1 to 256"},
        {{"--console", "COM3", "FULLAUTO"}, {}, "isp: COM3 is not a port number from 1 to 256"},
        {{"--console", "FULLAUTO"}, {}, "isp: FULLAUTO is not a port number from 1 to 256"},
        // The window front end starts nothing either.
        {{"257", "AUTO"}, {"QT_QPA_PLATFORM=offscreen"}, "isp: 257 is not a port number from 1 to 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        ChildOutcome r = Plain(c.args, c.env);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(FirstLine(r.err), c.firstLine) << r.err;
        EXPECT_EQ(r.out, "") << "no port list, no run";
    }
    // The words the run reads in place of a port are no mistake.
    for (const char* word : {"overwrite", "REG=W=", "SetSN=12"}) {
        ChildOutcome r = Plain({"--console", word});
        EXPECT_EQ(r.status, 1) << word << r.err;  // the plain program carries no firmware
        EXPECT_EQ(r.err.find("port number"), std::string::npos) << word;
    }
}

TEST_F(Faults, HostileSettingsFilesAreRefusedByFileLineAndKey) {
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    fs::create_directory(dir_ / "dir");
    struct Case {
        std::string name;
        std::string text;       // written to a file `name` unless empty
        fs::perms mode;
        std::string firstLine;  // of standard error; {F} stands for the file
    } cases[] = {
        {"type.toml", "[peer]\nscramble_addend = true\n", owner,
         "isp: {F}:2: [peer] scramble_addend must be a whole number from 0 to 0xFFFFFFFF"},
        {"wide.toml", "[peer]\nscramble_addend = 0x1FFFFFFFF\n", owner,
         "isp: {F}:2: [peer] scramble_addend must be a whole number from 0 to 0xFFFFFFFF"},
        {"byte.toml", "[peer]\nrandom_check_start_8004 = 256\n", owner,
         "isp: {F}:2: [peer] random_check_start_8004 must be a whole number from 0 to 0xFF"},
        {"huge.toml", "[peer]\n\nscramble_addend = 151392022515139202251513920225\n", owner,
         "isp: {F}:3: [peer] scramble_addend is not valid TOML (texts must be quoted, numbers must fit in 64 bits)"},
        {"unquoted.toml", "[peer]\ntransfer_key = 0x0F1E2D3C4B5A69788796A5B4C3D2E1F0\n", owner,
         "isp: {F}:2: [peer] transfer_key is not valid TOML (texts must be quoted, numbers must fit in 64 bits)"},
        {"code.toml", "[factory]\naccess_code = TESTCODE9\n", owner,
         "isp: {F}:2: [factory] access_code is not valid TOML (texts must be quoted, numbers must fit in 64 bits)"},
        {"short.toml", "[factory]\naccess_code = \"TESTCODE\"\n", owner,
         "isp: {F}:2: [factory] access_code must be a quoted text of 9 characters"},
        {"key.toml", "[peer]\ntransfer_key = \"0F1E2D3C4B5A69788796A5B4C3D2E1FX\"\n", owner,
         "isp: {F}:2: [peer] transfer_key must be a quoted text of hex digits, at least one byte"},
        {"empty.toml", "[peer.phrase]\n\"1\" = \"\"\n", owner,
         "isp: {F}:2: [peer.phrase] 1 must be a quoted text of hex digits, at least one byte"},
        {"header.toml", "[peer]\nseed_state = 1\n[ports\n", owner, "isp: {F}:3: a table header that is not valid TOML"},
        {"world.toml", "[peer]\nseed_state = 1\n", fs::perms(0644),
         "isp: settings file {F} holds [peer] or [factory] values, but others can read it; make it private: "
         "chmod 600 {F} (or 640 to share it with a group)"},
        {"open.toml", "[factory]\nmarker_file = \"/tmp/m\"\n", fs::perms(0666),
         "isp: settings file {F} holds [peer] or [factory] values, but others can read it and its group can write "
         "it and others can write it; make it private: chmod 600 {F} (or 640 to share it with a group)"},
        {"group.toml", "[peer]\nseed_state = 1\n", fs::perms(0620),
         "isp: settings file {F} holds [peer] or [factory] values, but its group can write it; make it private: "
         "chmod 600 {F} (or 640 to share it with a group)"},
        {"dir", "", owner, "isp: settings file {F} is a directory"},
        {"fifo", "", owner, "isp: settings file {F} is not a regular file"},
        {"/dev/zero", "", owner, "isp: settings file {F} is not a regular file"},
        {"/proc/self/mem", "", owner, "isp: settings file {F} cannot be read: Input/output error"},
        {"none.toml", "", owner, "isp: settings file {F} cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = c.name[0] == '/' ? fs::path(c.name) : dir_ / c.name;
        if (!c.text.empty()) Settings(c.name, c.text, c.mode);
        std::string expected = c.firstLine;
        for (size_t at; (at = expected.find("{F}")) != std::string::npos;) expected.replace(at, 3, file.string());
        ChildOutcome r = Plain({"--console", "--settings=" + file.string(), "3", "FULLAUTO"});
        EXPECT_EQ(r.status, 78);
        EXPECT_EQ(FirstLine(r.err), expected);
        EXPECT_EQ(r.out, "");
        ExpectNoSecret(r);
    }
    // The simulator reads its settings the same way.
    for (const Case& c : cases) {
        if (c.name != "unquoted.toml" && c.name != "world.toml") continue;
        SCOPED_TRACE("isp-devsim " + c.name);
        fs::path file = dir_ / c.name;
        std::string expected = "isp-devsim: " + c.firstLine.substr(5);
        for (size_t at; (at = expected.find("{F}")) != std::string::npos;) expected.replace(at, 3, file.string());
        ChildProcess sim(std::string(ISP_BIN_DIR) + "/isp-devsim", {"--settings=" + file.string()}, dir_, "devsim");
        ChildOutcome r = sim.Wait();
        EXPECT_EQ(r.status, 78);
        EXPECT_EQ(FirstLine(r.err), expected);
        ExpectNoSecret(r);
    }

    // Readable by its group is allowed, for shared installations.
    fs::path shared = Settings("shared.toml", "[peer]\nseed_state = 1\n", fs::perms(0640));
    ChildOutcome r = Plain({"--console", "--settings=" + shared.string()});
    EXPECT_EQ(r.status, 1) << r.err;  // no firmware: the settings were taken
    EXPECT_EQ(r.err.find("settings"), std::string::npos) << r.err;
}

// A shared value the run needs is checked before the port is opened: nothing
// reaches the device.
TEST_F(Faults, AMissingKeyEndsTheRunBeforeAnythingIsSent) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    for (const char* drop : {"\"1\" = ", "scrambler_advance "}) {
        SCOPED_TRACE(drop);
        ChildOutcome r = Bundle(TestSettings(pty.SlavePath(), drop));
        EXPECT_EQ(r.status, 78);
        const std::string key = drop[0] == '"' ? "Setting [peer.phrase] 1 missing" : "Setting [peer] scrambler_advance missing";
        EXPECT_EQ(Squeezed(FirstLine(RunOutput(r.out))), key + " ERROR") << r.out;
        EXPECT_EQ(pty.ReadOnce(200), "") << "bytes were sent";
        ExpectNoSecret(r);
    }
}

TEST_F(Faults, PortsThatCannotBeOpenedAndDevicesThatDoNotAnswer) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const fs::path none = dir_ / "ttyNONE";
    const fs::path plain = dir_ / "plain-file";
    std::ofstream(plain) << "not a line";

    struct Case {
        std::string what;
        std::string port;
        int status;
        std::vector<std::string> lines;  // the first lines of standard output, squeezed
    };
    std::vector<Case> cases = {
        {"no such port", none.string(), 2,
         {"cannot open COM3 (" + none.string() + "): no such port", "is the adapter plugged in? ?"}},
        {"a file, not a line", plain.string(), 2, {"cannot open COM3 (" + plain.string() + "): not a serial port ?"}},
        {"a silent device", pty.SlavePath(), 3,
         {"Starting ISP mode", "Entry phrase sent at 4800 bps: nothing came back ?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOutcome r = Bundle(TestSettings(c.port));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::string rest = RunOutput(r.out);
        for (const std::string& line : c.lines) {
            EXPECT_EQ(Squeezed(FirstLine(rest)), line) << r.out;
            rest.erase(0, rest.find('\n') + 1);
        }
        ExpectNoSecret(r);
    }

    // A line another process holds: the line names it.
    int held = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::string comm = SlurpFile("/proc/self/comm");
    comm.erase(comm.find('\n'));
    ChildOutcome r = Bundle(TestSettings(pty.SlavePath()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Squeezed(FirstLine(RunOutput(r.out))), "cannot open COM3 (" + pty.SlavePath() + "): in use by process " +
                                              std::to_string(::getpid()) + " (" + comm + ") ?")
        << r.out;
    ::close(held);

    // Permissions cannot keep the superuser out.
    if (::geteuid() != 0) {
        ::chmod(pty.SlavePath().c_str(), 0);
        r = Bundle(TestSettings(pty.SlavePath()));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Squeezed(FirstLine(RunOutput(r.out))), "cannot open COM3 (" + pty.SlavePath() + "): permission denied");
        ::chmod(pty.SlavePath().c_str(), 0620);
    }
}

}  // namespace
}  // namespace isp::test
