// The program's link layer through a real pseudo-terminal, opened with the
// QSerialPort backend, against the isp-devsim executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "platform/clock.h"
#include "platform/qt/qt_serial_backend.h"
#include "support/link_world.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

const std::string kSettingsFile = ISP_TEST_SETTINGS;

// isp-devsim as a child process: its standard input is a pipe we hold (closing
// it ends the simulator), its first line of output is the terminal's path.
class Devsim {
public:
    explicit Devsim(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<std::string> all = {std::string(ISP_BIN_DIR) + "/isp-devsim", "--settings=" + kSettingsFile};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        // The first line, waiting at most 5 s for it.
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') path_ += c;
    }
    ~Devsim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }

    const std::string& Path() const { return path_; }

    // Ends it by closing its input (or by a signal) and returns its exit status;
    // -1 when it did not end within 5 s.
    int Stop(int signal = 0) {
        if (signal) ::kill(pid_, signal);
        else {
            ::close(stdin_);
            stdin_ = -1;
        }
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string path_;
};

// The scripted host with a real event pump: it blocks on the serial line for at
// most the time the wait loop allows, as the program's front ends do.
class PumpingHost : public test::ScriptedHost {
public:
    explicit PumpingHost(SerialBackend& serial) : serial_(serial) {}
    void PumpEvents(uint32_t maxWaitMs) override {
        ++pumps;
        if (maxWaitMs != 0) serial_.WaitReadable(maxWaitMs);
    }

private:
    SerialBackend& serial_;
};

// What the link stands on here: the machine's clock, a real serial backend, a
// host that blocks on the line as the front ends do, and the test settings file.
struct DevsimLineParts {
    SteadyClock clock;
    QtSerialBackend serial;
    PumpingHost host{serial};
    Settings settings;
};

class DevsimLink : public ::testing::Test, protected DevsimLineParts, protected test::LinkWorld {
protected:
    DevsimLink() : LinkWorld(serial, clock, host, settings) {
        std::string error;
        EXPECT_TRUE(settings.LoadFile(kSettingsFile, error)) << error;
    }

    // Opens the simulator's terminal like a COM port.
    void Connect(const Devsim& sim, uint16_t type) {
        ASSERT_FALSE(sim.Path().empty()) << "isp-devsim printed no terminal path";
        run.DeviceType = type;
        state.Framing = FramingOf(type, type, false);
        rs.PortName = sim.Path();
        ASSERT_TRUE(rs.RSinitbps(115200, 'N'));
    }

    uint32_t Exchange(const std::string& body) {
        uint32_t start = clock.NowMs();
        link.ExchangeCommand(body, false, 0);
        return clock.NowMs() - start;
    }
};

TEST_F(DevsimLink, ExchangeCommandGetsItsPlusFromTheSimulator) {
    Devsim sim({"--type=313"});
    Connect(sim, 313);
    uint32_t took = Exchange("P");
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_TRUE(host.questions.empty());
    // Within the first attempt's wait (1000 ms): no retry was needed.
    EXPECT_LT(took, 1000u);
    rs.RSdone();
    EXPECT_EQ(sim.Stop(), 0);  // the end of its input ends it
}

TEST_F(DevsimLink, ScrambledClassicCommandsAfterARefusal) {
    // A classic loader: the first command is refused, the retry restarts the
    // scrambler with the values both sides read from the same settings file.
    Devsim sim({"--type=2", "--answers=-"});
    Connect(sim, 2);
    state.ScramblerState = 0x1234ABCD;
    uint32_t took = Exchange("P");
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_TRUE(state.ScramblerOn);
    // The refused attempt waited out its time, the second attempt got its "+".
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 2000u);
    for (int i = 0; i < 5; ++i) {
        std::string body = {static_cast<char>(0x83), 0, 0, static_cast<char>(i), 0, 'U'};
        EXPECT_LT(Exchange(body), 1000u) << i;  // first attempt
        ASSERT_FALSE(run.AbortFlag);
    }
    rs.RSdone();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace isp

int main(int argc, char** argv) {
    // QSerialPort wants an application object; no event loop runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
