// Prints what the USB HID link costs in CPU time while a run waits on a device:
// a standard reply wait (TickTimers, ReceiveByte) with a USB device chosen, its
// pump serving the link (input reports, and a look at the attached devices
// every 100 ms) and sleeping on the device as the console front end does, for
// 10 seconds or the number of seconds given. The device is isp-devsim playing
// a USB device behind the socket backend. Then the cost of one look at the
// attached devices, through the socket and through hidapi (whatever this
// machine has attached), and what it makes at the link's period. The goal is
// below 2 % of one core.
//
//   hid_wait_cpu [SECONDS]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "core/run_control.h"
#include "core/settings.h"
#include "core/window_state.h"
#include "link/link.h"
#include "link/port_options.h"
#include "link/tamrs.h"
#include "link/usb_hid.h"
#include "platform/clock.h"
#include "platform/hid/hidapi_backend.h"
#include "platform/own_executable.h"
#include "platform/socket_hid_backend.h"
#include "../tests/support/fake_serial_backend.h"
#include "../tests/support/scripted_host.h"

namespace {

using namespace isp;
using isp::bench::ChildCpuSeconds;
using isp::bench::CpuSeconds;

class BenchHost final : public test::ScriptedHost {
public:
    void PumpEvents(uint32_t maxWaitMs) override {
        ++steps;
        usb->Serve();
        if (maxWaitMs == 0) return;
        if (usb->HasDevice())
            usb->Backend()->WaitReadable(maxWaitMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(maxWaitMs));
    }
    UsbHid* usb = nullptr;
    uint64_t steps = 0;
};

// Microseconds of CPU per call of `f`, over `n` calls.
template <typename F>
double CpuMicrosPerCall(int n, F&& f) {
    const double c0 = CpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < n; ++i) f();
    return (CpuSeconds(RUSAGE_SELF) - c0) * 1e6 / n;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    if (argc > 1 && (seconds = std::atof(argv[1])) <= 0) {
        std::fprintf(stderr, "usage: hid_wait_cpu [SECONDS]\n");
        return 2;
    }
    const std::string exeDir = std::filesystem::path(FileExecutable().Path()).parent_path().string();
    const std::string devsim = exeDir + "/isp-devsim";
    const std::string settingsFile = ISP_TEST_SETTINGS;
    const std::string socket = "/tmp/hid_wait_cpu-" + std::to_string(::getpid()) + ".sock";

    Settings settings;
    std::string error;
    if (!settings.LoadFile(settingsFile, error)) {
        std::fprintf(stderr, "hid_wait_cpu: %s\n", error.c_str());
        return 1;
    }
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        const std::string s = "--settings=" + settingsFile, k = "--socket=" + socket;
        ::execl(devsim.c_str(), devsim.c_str(), "--device=usb-ident", "--type=41", s.c_str(), k.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string path;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') path += c;
    if (path.empty()) {
        std::fprintf(stderr, "hid_wait_cpu: isp-devsim did not start (%s)\n", devsim.c_str());
        return 1;
    }

    SteadyClock clock;
    BenchHost host;
    test::FakeSerialBackend serial;
    SocketHidBackend hid(path);
    TAMRS rs(serial, clock, host, settings);
    LinkState state;
    RunControl run;
    PortOptions port;
    UsbHidState hidState;
    WindowState window;
    Link link(state, run, port, host, clock, rs, settings, &hid);
    UsbHid usb(hidState, state.Usb, run, window, host, clock, &hid, settings.UsbVendorId(),
               [](uint16_t) { return false; });
    host.usb = &usb;
    run.DeviceType = 41;
    if (!usb.SelectUsbDevice(link, false)) {
        std::fprintf(stderr, "hid_wait_cpu: no simulated device on %s\n", path.c_str());
        return 1;
    }

    // A reply wait for a reply that never comes.
    const uint32_t waitMs = static_cast<uint32_t>(seconds * 1000);
    const double cpu0 = CpuSeconds(RUSAGE_SELF), child0 = ChildCpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    link.WaitReply(waitMs + 200, [](uint8_t) { return false; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0, childCpu = ChildCpuSeconds(child) - child0;

    std::printf("USB HID reply wait, device chosen, through the socket backend to isp-devsim\n");
    std::printf("  wall time        %8.2f s\n", wall);
    std::printf("  CPU time         %8.3f s  = %.2f %% of wall (goal < 2 %%)\n", cpu, 100 * cpu / wall);
    std::printf("  time steps       %8llu  (%.0f per second)\n", static_cast<unsigned long long>(host.steps),
                static_cast<double>(host.steps) / wall);
    std::printf("  isp-devsim CPU   %8.3f s  = %.2f %% of wall\n", childCpu, 100 * childCpu / wall);

    const double period = UsbHid::kEnumerationPeriodMs / 1000.0;
    const double viaSocket = CpuMicrosPerCall(2000, [&] { hid.Enumerate(settings.UsbVendorId()); });
    std::printf("one look at the attached devices (every %u ms)\n", UsbHid::kEnumerationPeriodMs);
    std::printf("  socket backend   %8.1f us CPU  = %.3f %% of a core\n", viaSocket, viaSocket / 1e4 / period);
    HidapiBackend hidapi;
    if (hidapi.Ready(error)) {
        size_t attached = hidapi.Enumerate(0).size();
        const double viaHidapi = CpuMicrosPerCall(500, [&] { hidapi.Enumerate(settings.UsbVendorId()); });
        std::printf("  hidapi (hidraw)  %8.1f us CPU  = %.3f %% of a core  (%zu HID devices attached here)\n",
                    viaHidapi, viaHidapi / 1e4 / period, attached);
    } else {
        std::printf("  hidapi (hidraw)  not available: %s\n", error.c_str());
    }

    usb.ReleaseHidDevice();
    ::close(in[1]);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 0;
}
