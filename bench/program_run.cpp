// Prints what a whole programming run costs: a 64 KiB and a 1 MiB image written
// by the engine into the simulator's classic loader (device type 13, firmware
// 1.05 in the device, 1.07 in the program, FULLAUTO).
//
// 1. On the virtual line at a modelled 115200 baud (every byte takes its 10 bit
//    times, the virtual clock keeps the time): the run time against the wire
//    time of the bytes exchanged both ways, which no run can beat (goal: within
//    10 %).
// 2. The same run over a real pseudo-terminal, isp-devsim on the far side
//    pacing its answers as a 115200-baud line would, the QSerialPort backend on
//    ours: the CPU time of this process as a share of the wall time (goal:
//    below 5 %).
//
//   program_run [--settings=FILE] [--virtual-only] [--pty-only]
//
// The settings default to data/test-settings.toml of the build directory (the
// private copy the build makes of the source tree's file).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpu_time.h"
#include "core/settings.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/container_format.h"
#include "firmware/image_loading.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "platform/own_executable.h"
#include "platform/qt/qt_serial_backend.h"
#include "sim/classic_loader.h"
#include "sim/virtual_line.h"
#include "../tests/support/firmware_fixture.h"
#include "../tests/support/scripted_host.h"

namespace {

using isp::bench::ChildCpuSeconds;
using isp::bench::CpuSeconds;

using namespace isp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kModelledBaud = 115200;
constexpr uint16_t kDeviceType = 13;

struct Case {
    const char* name;
    uint32_t sizeClass;
};
constexpr Case kCases[] = {{"64 KiB (class 0x10004)", 0x10004}, {"1 MiB (class 0x100CC4)", 0x100CC4}};

// The program's end of a line that runs at one speed whatever the program asks
// for: the modelled line of part 1. The device follows the line's speed.
class FixedSpeedBackend final : public SerialBackend {
public:
    FixedSpeedBackend(SerialBackend& inner, uint32_t baud) : inner_(inner), baud_(baud) {}
    std::vector<std::string> ListPorts() override { return inner_.ListPorts(); }
    bool Open(const std::string& path, uint32_t) override { return inner_.Open(path, baud_); }
    bool SetParity(Parity p) override { return inner_.SetParity(p); }
    void Close() override { inner_.Close(); }
    bool IsOpen() const override { return inner_.IsOpen(); }
    size_t BytesWaiting() override { return inner_.BytesWaiting(); }
    size_t Read(uint8_t* dst, size_t max) override { return inner_.Read(dst, max); }
    size_t Write(const uint8_t* src, size_t n) override { return inner_.Write(src, n); }
    bool WaitReadable(uint32_t ms) override { return inner_.WaitReadable(ms); }
    bool SetDtr(bool on) override { return inner_.SetDtr(on); }
    bool SetRts(bool on) override { return inner_.SetRts(on); }
    bool GetCts(bool& on) override { return inner_.GetCts(on); }
    int LastError() const override { return inner_.LastError(); }

private:
    SerialBackend& inner_;
    uint32_t baud_;
};

// The event pump of a front end without a window: Qt's queue, then a wait on the
// serial line for at most the time the loop allows. Nothing is asked in FULLAUTO.
class BenchHost final : public test::ScriptedHost {
public:
    explicit BenchHost(SerialBackend& serial) : serial_(serial) {}
    void PumpEvents(uint32_t maxWaitMs) override {
        QCoreApplication::processEvents();
        if (maxWaitMs != 0) serial_.WaitReadable(maxWaitMs);
    }

private:
    SerialBackend& serial_;
};


// One FULLAUTO run of the engine over `serial` on port `path`, carrying `image`.
struct RunOutcome {
    uint8_t result = 0;
    uint32_t clockMs = 0;
};
RunOutcome RunEngine(SerialBackend& serial, Clock& clock, test::ScriptedHost& host, const Settings& settings,
                     const std::string& path, const Bytes& image, const std::string& scratch) {
    Session session;
    TAMRS rs(serial, clock, host, settings);
    test::BundleFile exe(scratch + "/isp.bin");
    exe.Add(kKindSized, image);
    exe.Save();
    FirmwareLoader loader(session.firmware, session.run, session.options, session.window, session.app, host,
                          settings, exe);
    loader.ReadFiles();
    session.run.CatalogueIndex = 1;
    loader.OpenFile("", 0, 0, 0);
    Context ctx{session, host, clock, settings, rs, nullptr, exe};
    session.run.AutoMode = true;
    session.run.ExitWhenDone = true;
    session.run.CatalogueIndex = 1;
    rs.PortName = path;
    RunOutcome r;
    const uint32_t start = clock.NowMs();
    Programowanie(ctx);
    r.clockMs = clock.NowMs() - start;
    rs.RSdone();
    r.result = session.run.Result();
    return r;
}

void VirtualRun(const Case& c, const Settings& settings, const std::string& scratch) {
    const sim::LoaderLayout& layout = *sim::LoaderLayoutFor(c.sizeClass);
    VirtualClock clock(1000);
    test::ScriptedHost host(&clock);
    sim::VirtualLine line(clock);
    FixedSpeedBackend serial(line.ProgramEnd(), kModelledBaud);

    sim::ClassicConfig config;
    config.type = kDeviceType;
    config.sizeClass = c.sizeClass;
    config.followLineSpeed = true;
    std::string error;
    auto device = sim::ClassicLoader::Make(config, settings, error);
    if (!device) {
        std::printf("  %s: %s\n", c.name, error.c_str());
        return;
    }
    device->SetLogging(false);
    device->Load(sim::MakeClassicFirmware(layout, kDeviceType, "1.05", 255, 3));
    line.Attach(*device);

    const double cpu0 = CpuSeconds();
    RunOutcome r = RunEngine(serial, clock, host, settings, sim::VirtualLine::kDefaultPath,
                             sim::MakeClassicFirmware(layout, kDeviceType, "1.07", 255, 7), scratch);
    const double cpu = CpuSeconds() - cpu0;
    line.Detach(*device);

    const uint64_t toDevice = line.ReceivedByDevice().size(), toProgram = line.ReceivedByProgram().size();
    // Where the line stood idle: a byte occupies the 10 bit times before its
    // arrival. Long pauses are the run's own waits (drains, the preamble gap,
    // the speed change, the erase); short ones the turnaround of each exchange.
    std::vector<std::pair<uint64_t, uint64_t>> busy;  // microseconds
    const uint64_t byteUs = sim::VirtualLine::ByteTimeNs(kModelledBaud) / 1000;
    for (const auto* v : {&line.ReceivedByDevice(), &line.ReceivedByProgram()})
        for (const auto& b : *v) busy.emplace_back(b.atUs - std::min<uint64_t>(b.atUs, byteUs), b.atUs);
    std::sort(busy.begin(), busy.end());
    uint64_t shortIdleUs = 0, longIdleUs = 0, shortGaps = 0, longGaps = 0, end = busy.empty() ? 0 : busy[0].first;
    for (const auto& [from, to] : busy) {
        // Arrivals are kept in whole microseconds: a gap of a few is no gap.
        if (from > end + 5) {
            const uint64_t gap = from - end;
            if (gap >= 50000) {
                longIdleUs += gap;
                ++longGaps;
            } else {
                shortIdleUs += gap;
                ++shortGaps;
            }
        }
        end = std::max(end, to);
    }
    const double wire = static_cast<double>(toDevice + toProgram) * 10.0 / kModelledBaud;
    const double run = r.clockMs / 1000.0;
    std::printf("  %s: exit code %u\n", c.name, r.result);
    std::printf("    bytes to the device %10llu, to the program %8llu\n", static_cast<unsigned long long>(toDevice),
                static_cast<unsigned long long>(toProgram));
    std::printf("    run time   %9.2f s (virtual clock)\n", run);
    std::printf("    wire time  %9.2f s (10 bits per byte at %u baud, both ways)\n", wire, kModelledBaud);
    std::printf("    run time exceeds the wire time by %.1f %% (goal: within 10 %%)\n", 100.0 * (run - wire) / wire);
    std::printf("    line idle: %llu pauses of 50 ms or more, %.2f s in all; %llu short gaps, %.2f s in all (%.2f ms each)\n",
                static_cast<unsigned long long>(longGaps), longIdleUs / 1e6, static_cast<unsigned long long>(shortGaps),
                shortIdleUs / 1e6, shortGaps ? shortIdleUs / 1e3 / static_cast<double>(shortGaps) : 0.0);
    std::printf("    device: %d erases, %d writes, %d block checks; simulated in %.2f s of CPU\n", device->erases,
                device->writes, device->blockChecks, cpu);
}

void PtyRun(const Case& c, const Settings& settings, const std::string& settingsFile, const std::string& devsim,
            const std::string& scratch) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    char sizeClass[32];
    std::snprintf(sizeClass, sizeof sizeClass, "--size-class=0x%X", c.sizeClass);
    const std::string settingsArg = "--settings=" + settingsFile;
    const std::string typeArg = "--type=" + std::to_string(kDeviceType);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // The device answers when its bytes would have crossed a 115200-baud line.
        ::execl(devsim.c_str(), devsim.c_str(), settingsArg.c_str(), "--device=classic", typeArg.c_str(), sizeClass,
                "--firmware-version=1.05", "--pace=115200", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string path;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') path += ch;
    ::close(out[0]);
    if (path.empty()) {
        std::printf("  %s: isp-devsim did not start\n", c.name);
        ::close(in[1]);
        ::waitpid(child, nullptr, 0);
        return;
    }

    SteadyClock clock;
    QtSerialBackend serial;
    BenchHost host(serial);
    const Bytes image = sim::MakeClassicFirmware(*sim::LoaderLayoutFor(c.sizeClass), kDeviceType, "1.07", 255, 7);
    const double cpu0 = CpuSeconds();
    const double child0 = ChildCpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    RunOutcome r = RunEngine(serial, clock, host, settings, path, image, scratch);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double childCpu = ChildCpuSeconds(child) - child0;
    ::close(in[1]);
    ::waitpid(child, nullptr, 0);

    std::printf("  %s: exit code %u on %s\n", c.name, r.result, path.c_str());
    std::printf("    wall time  %9.2f s\n", wall);
    std::printf("    CPU time   %9.3f s = %.2f %% of wall (goal: below 5 %%)\n", cpu, 100 * cpu / wall);
    std::printf("    isp-devsim %9.3f s = %.2f %% of wall\n", childCpu, 100 * childCpu / wall);
}

std::string DefaultSettings() {
    std::filesystem::path dir = std::filesystem::path(FileExecutable().Path()).parent_path();
    for (int i = 0; i < 4 && !dir.empty(); ++i, dir = dir.parent_path()) {
        std::filesystem::path f = dir / "data" / "test-settings.toml";
        if (std::filesystem::exists(f)) return f.string();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string settingsFile = DefaultSettings();
    bool virtualRuns = true, ptyRuns = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--settings=", 0) == 0) settingsFile = a.substr(11);
        else if (a == "--virtual-only") ptyRuns = false;
        else if (a == "--pty-only") virtualRuns = false;
        else {
            std::fprintf(stderr, "usage: program_run [--settings=FILE] [--virtual-only] [--pty-only]\n");
            return 2;
        }
    }
    Settings settings;
    std::string error;
    if (settingsFile.empty() || !settings.LoadFile(settingsFile, error)) {
        std::fprintf(stderr, "program_run: no settings (%s); give --settings=FILE\n", error.c_str());
        return 2;
    }
    test::TempDir scratch("bench");

    if (virtualRuns) {
        std::printf("programming runs on the virtual line at %u baud (type %u, 1.05 -> 1.07, FULLAUTO)\n",
                    kModelledBaud, kDeviceType);
        for (const Case& c : kCases) VirtualRun(c, settings, scratch.Path().string());
    }
    if (ptyRuns) {
        std::string devsim = std::filesystem::path(FileExecutable().Path()).parent_path().string() + "/isp-devsim";
        if (::access(devsim.c_str(), X_OK) != 0) {
            std::printf("isp-devsim not found beside this program: no run over a pseudo-terminal\n");
            return 0;
        }
        std::printf("the same runs over a pseudo-terminal against isp-devsim (QSerialPort backend)\n");
        for (const Case& c : kCases) PtyRun(c, settings, settingsFile, devsim, scratch.Path().string());
    }
    return 0;
}
