// Prints what a reply wait of the link costs in CPU time: a standard wait loop
// (TickTimers and ReceiveByte) on a real pseudo-terminal opened through the
// QSerialPort backend, for 30 seconds or the number of seconds given, with
// isp-devsim on the far side (a bare terminal when it is not found or with
// --bare), pumped by the front ends' event pump. The goal is at most 0.5 % of one
// core: the wait sleeps until a byte or its next deadline, it does not tick.
//
//   link_wait_cpu [SECONDS] [--bare]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "core/run_control.h"
#include "core/settings.h"
#include "link/link.h"
#include "link/port_options.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "platform/own_executable.h"
#include "platform/qt/qt_event_pump.h"
#include "platform/qt/qt_serial_backend.h"
#include "../tests/support/scripted_host.h"

namespace {

using isp::bench::ChildCpuSeconds;
using isp::bench::CpuSeconds;

using namespace isp;

// The event pump of the front ends. The rest of the host (questions, dialogs)
// is the tests' scripted one: nothing is asked here.
class BenchHost final : public test::ScriptedHost {
public:
    void PumpEvents(uint32_t maxWaitMs) override {
        ++steps;
        pump_.Pump(maxWaitMs);
    }

    uint64_t steps = 0;

private:
    QtEventPump pump_;
};


}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double seconds = 30;
    bool bare = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bare") == 0) bare = true;
        else if (double s = std::atof(argv[i]); s > 0) seconds = s;
        else {
            std::fprintf(stderr, "usage: link_wait_cpu [SECONDS] [--bare]\n");
            return 2;
        }
    }

    // The far side: isp-devsim beside this program, else a bare terminal.
    std::string exeDir = std::filesystem::path(FileExecutable().Path()).parent_path().string();
    std::string devsim = exeDir + "/isp-devsim";
    std::string path;
    pid_t child = -1;
    int master = -1, childIn = -1;
    // An unaddressed loader needs no shared settings: an empty file of its own
    // (the simulator reads regular files only).
    char emptySettings[] = "/tmp/link_wait_cpu-XXXXXX";
    if (!bare && ::access(devsim.c_str(), X_OK) == 0) {
        const int fd = ::mkstemp(emptySettings);
        if (fd < 0) return 1;
        ::close(fd);
        const std::string settingsArg = std::string("--settings=") + emptySettings;
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
        child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(devsim.c_str(), devsim.c_str(), "--type=313", settingsArg.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        childIn = in[1];
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') path += c;
        ::close(out[0]);
        ::unlink(emptySettings);  // read by now: the simulator names its terminal once it is up
    } else {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
        path = ::ptsname(master);
    }
    if (path.empty()) {
        std::fprintf(stderr, "link_wait_cpu: no pseudo-terminal\n");
        return 1;
    }

    SteadyClock clock;
    QtSerialBackend serial;
    BenchHost host;
    Settings settings;
    TAMRS rs(serial, clock, host, settings);
    LinkState state;
    RunControl run;
    PortOptions port;
    Link link(state, run, port, host, clock, rs, settings, nullptr);
    run.LinkSource = 1;
    run.DeviceType = 313;
    state.Framing = FramingOf(313, 313, false);
    rs.PortName = path;
    if (!rs.RSinitbps(115200, 'N')) {
        std::fprintf(stderr, "link_wait_cpu: cannot open %s\n", path.c_str());
        return 1;
    }

    // A standard reply wait for a reply that never comes: it ends when TimeoutMs
    // falls below 200, so load it with the duration plus that.
    const uint32_t waitMs = static_cast<uint32_t>(seconds * 1000);
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const double child0 = child > 0 ? ChildCpuSeconds(child) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    link.WaitReply(waitMs + 200, [](uint8_t) { return false; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    const double childCpu = child > 0 ? ChildCpuSeconds(child) - child0 : 0;

    std::printf("link wait loop on %s (%s on the far side)\n", path.c_str(), child > 0 ? "isp-devsim" : "nothing");
    std::printf("  wall time        %8.2f s\n", wall);
    std::printf("  CPU time         %8.3f s  = %.3f %% of wall (goal <= 0.5 %%)\n", cpu, 100 * cpu / wall);
    std::printf("  time steps       %8llu  (%.0f per second)\n", static_cast<unsigned long long>(host.steps),
                static_cast<double>(host.steps) / wall);
    if (child > 0) std::printf("  isp-devsim CPU   %8.3f s  = %.3f %% of wall\n", childCpu, 100 * childCpu / wall);

    rs.RSdone();
    if (child > 0) {
        ::close(childIn);
        ::waitpid(child, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    return 0;
}
