// Prints what a whole programming run costs against what no run can beat: a
// 64 KiB and a 1 MiB image written by the engine into the simulator's classic
// loader (firmware 1.05 in the device, 1.07 in the program, FULLAUTO), for each
// device family at the line speeds it really works at.
//
// 1. On the virtual line: every byte takes its character time at the speed the
//    program set, the virtual clock keeps the time. The run time is set against
//    the wire time of the bytes exchanged both ways plus the pauses the
//    protocol demands (listed by name), and the device's own times.
// 2. The 64 KiB runs (all sizes with --long) over a real pseudo-terminal,
//    isp-devsim on the far side carrying every byte at the speed the program
//    set (--pace), the QSerialPort backend on ours: the same figures in real
//    time, and the CPU time of both sides as a share of the wall time.
//
//   program_run [--settings=FILE] [--virtual-only] [--long]
//
// The settings default to data/test-settings.toml of the build directory (the
// private copy the build makes of the source tree's file).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "engine_run.h"
#include "written_blocks.h"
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
#include "sim/line_timing.h"
#include "sim/virtual_line.h"
#include "../tests/support/firmware_fixture.h"
#include "../tests/support/scripted_host.h"

namespace {

using isp::bench::ChildCpuSeconds;
using isp::bench::CpuSeconds;
using isp::bench::WrittenBlocksHold;

using namespace isp;
using Bytes = std::vector<uint8_t>;

// A device family as the benchmark drives it: its type and the speed its
// loader works at once the run has set it up.
struct BenchFamily {
    uint16_t type;
    const char* speed;
};
constexpr BenchFamily kFamilies[] = {
    {1, "4800 baud for the entry, 38400 after its speed increase"},
    {13, "19200 baud throughout"},
};
// Families whose loaders work at 115200 once the run has raised the speed.
constexpr uint16_t kFamilies115200[] = {5, 34, 90, 99, 112, 143, 149, 231, 28, 38, 135, 140, 271, 292};

struct Size {
    const char* name;
    uint32_t sizeClass;
    bool longOverPty;  // run over the pseudo-terminal only with --long
};
constexpr Size kSizes[] = {{"64 KiB (class 0x10004)", 0x10004, false}, {"1 MiB (class 0x100CC4)", 0x100CC4, true}};

// What the protocol makes the line wait for, by name: the program's own pauses
// and the device's own times. The counts come from what the simulated device
// was asked (each identification request and record read follows a drain).
struct Pause {
    std::string name;
    int count;
    uint32_t ms;
};
std::vector<Pause> MandatoryPauses(const sim::ClassicLoader& d) {
    const sim::ClassicConfig& c = d.Config();
    std::vector<Pause> p = {
        {"drain after opening at the entry speed", 1, 100},
        {"preamble gap before its last byte", 1, 200},
        {"device: jump to the loader and '?'", 1, c.announceDelayMs},
        {"device: ready text", 1, 2},
        {"drain before each identification request", d.identifications, 60},
        {"drain before each version record read", d.recordReads, 60},
    };
    if (d.speedChanges > 0) {
        p.push_back({"speed change: port closed until the loader has switched", d.speedChanges, 750});
        p.push_back({"speed change: drain after reopening at the new speed", d.speedChanges, 500});
    }
    p.push_back({"device: erase pass", d.erases, c.eraseMs});
    if (c.writeMs) p.push_back({"device: block write", d.writes, c.writeMs});
    return p;
}
double PausesSeconds(const std::vector<Pause>& pauses) {
    double s = 0;
    for (const Pause& p : pauses) s += p.count * p.ms / 1000.0;
    return s;
}

// The program's end of a line, counting the wire time of what passes it: each
// byte at the speed (and parity) the port was opened with when it went or came.
class WireMeter final : public SerialBackend {
public:
    explicit WireMeter(SerialBackend& inner) : inner_(inner) {}
    std::vector<std::string> ListPorts() override { return inner_.ListPorts(); }
    bool Open(const std::string& path, uint32_t baud) override {
        framing_ = {baud};
        return inner_.Open(path, baud);
    }
    bool SetParity(Parity p) override {
        const bool ok = inner_.SetParity(p);
        framing_.parity = ok && p != Parity::None;
        return ok;
    }
    void Close() override { inner_.Close(); }
    bool IsOpen() const override { return inner_.IsOpen(); }
    size_t BytesWaiting() override { return inner_.BytesWaiting(); }
    size_t Read(uint8_t* dst, size_t max) override { return Count(inner_.Read(dst, max), bytesIn); }
    size_t Write(const uint8_t* src, size_t n) override { return Count(inner_.Write(src, n), bytesOut); }
    bool WaitReadable(uint32_t ms) override { return inner_.WaitReadable(ms); }
    bool SetDtr(bool on) override { return inner_.SetDtr(on); }
    bool SetRts(bool on) override { return inner_.SetRts(on); }
    bool GetCts(bool& on) override { return inner_.GetCts(on); }
    int LastError() const override { return inner_.LastError(); }

    uint64_t bytesIn = 0, bytesOut = 0;
    double wireSeconds = 0;

private:
    size_t Count(size_t n, uint64_t& total) {
        total += n;
        wireSeconds += static_cast<double>(n) * static_cast<double>(sim::CharacterTimeNs(framing_)) / 1e9;
        return n;
    }
    SerialBackend& inner_;
    sim::LineFraming framing_;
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
    RunOutcome r;
    r.clockMs = isp::bench::RunEngineOnce(session, serial, clock, host, settings, path, image, scratch);
    r.result = session.run.Result();
    return r;
}

Bytes Firmware(uint16_t type, uint32_t sizeClass, const char* version, uint32_t seed) {
    return sim::MakeClassicFirmware(*sim::LoaderLayoutFor(sizeClass), type, version, 255, seed);
}

void PrintBound(double run, const char* runWhat, double wire, const std::vector<Pause>& pauses) {
    const double paused = PausesSeconds(pauses);
    std::printf("    run time   %9.2f s (%s)\n", run, runWhat);
    std::printf("    wire time  %9.2f s (each byte at the speed it went with, both ways)\n", wire);
    std::printf("    mandatory pauses %6.2f s:\n", paused);
    for (const Pause& p : pauses)
        if (p.count > 0)
            std::printf("      %-58s %5d x %4u ms = %7.3f s\n", p.name.c_str(), p.count, p.ms, p.count * p.ms / 1000.0);
    std::printf("    run / (wire + pauses) = %.3f (goal: at most 1.05); %.2f s not accounted for\n",
                run / (wire + paused), run - wire - paused);
}

// The pauses of each case's virtual run, for the runs over the pseudo-terminal
// (same protocol, same device).
struct Measured {
    uint16_t type;
    uint32_t sizeClass;
    std::vector<Pause> pauses;
};

bool VirtualRun(const BenchFamily& f, const Size& s, const Settings& settings, const std::string& scratch,
                std::vector<Measured>& measured) {
    VirtualClock clock(1000);
    test::ScriptedHost host(&clock);
    sim::VirtualLine line(clock);
    line.SetCapture(false);

    sim::ClassicConfig config;
    config.type = f.type;
    config.sizeClass = s.sizeClass;
    std::string error;
    auto device = sim::ClassicLoader::Make(config, settings, error);
    if (!device) {
        std::printf("  type %u, %s: %s\n", f.type, s.name, error.c_str());
        return false;
    }
    device->SetLogging(false);
    device->Load(Firmware(f.type, s.sizeClass, "1.05", 3));
    line.Attach(*device);

    const double cpu0 = CpuSeconds();
    RunOutcome r = RunEngine(line.ProgramEnd(), clock, host, settings, sim::VirtualLine::kDefaultPath,
                             Firmware(f.type, s.sizeClass, "1.07", 7), scratch);
    const double cpu = CpuSeconds() - cpu0;
    line.Detach(*device);

    const bool flashOk = WrittenBlocksHold(device->FlashImage(), Firmware(f.type, s.sizeClass, "1.07", 7), s.sizeClass);
    std::printf("  type %u, %s: exit code %u, the written blocks %s\n", f.type, s.name, r.result,
                flashOk ? "hold the image" : "DIFFER from the image");
    std::printf("    device: %d erases, %d writes, %d block checks, %d identification requests, %d speed changes\n",
                device->erases, device->writes, device->blockChecks, device->identifications, device->speedChanges);
    const std::vector<Pause> pauses = MandatoryPauses(*device);
    PrintBound(r.clockMs / 1000.0, "virtual clock", (line.WireNsToDevice() + line.WireNsToProgram()) / 1e9, pauses);
    std::printf("    (engine and simulator took %.2f s of CPU)\n", cpu);
    measured.push_back({f.type, s.sizeClass, pauses});
    return r.result == 6 && flashOk;
}

void PtyRun(const BenchFamily& f, const Size& s, const Settings& settings, const std::string& settingsFile,
            const std::string& devsim, const std::string& scratch, const std::vector<Pause>& pauses) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    char sizeClass[32];
    std::snprintf(sizeClass, sizeof sizeClass, "--size-class=0x%X", s.sizeClass);
    const std::string settingsArg = "--settings=" + settingsFile;
    const std::string typeArg = "--type=" + std::to_string(f.type);
    const std::string flashOut = scratch + "/flash.bin";
    const std::string flashArg = "--flash-out=" + flashOut;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(devsim.c_str(), devsim.c_str(), settingsArg.c_str(), "--device=classic", typeArg.c_str(), sizeClass,
                "--firmware-version=1.05", flashArg.c_str(), "--pace", nullptr);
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
        std::printf("  type %u, %s: isp-devsim did not start\n", f.type, s.name);
        ::close(in[1]);
        ::waitpid(child, nullptr, 0);
        return;
    }

    SteadyClock clock;
    QtSerialBackend qt;
    WireMeter serial(qt);
    BenchHost host(serial);
    const Bytes image = Firmware(f.type, s.sizeClass, "1.07", 7);
    const double cpu0 = CpuSeconds();
    const double child0 = ChildCpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    RunOutcome r = RunEngine(serial, clock, host, settings, path, image, scratch);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double childCpu = ChildCpuSeconds(child) - child0;
    ::close(in[1]);  // isp-devsim ends and writes its flash
    ::waitpid(child, nullptr, 0);
    Bytes flash;
    std::string error;
    const bool flashOk = sim::ReadFlashFile(flashOut, flash, error) && WrittenBlocksHold(flash, image, s.sizeClass);

    std::printf("  type %u, %s: exit code %u on %s, the written blocks %s\n", f.type, s.name, r.result,
                path.c_str(), flashOk ? "hold the image" : "DIFFER from the image");
    PrintBound(wall, "wall clock; pauses as counted on the virtual line", serial.wireSeconds, pauses);
    std::printf("    CPU time   %9.3f s = %.2f %% of wall (this process: engine and QSerialPort)\n", cpu,
                100 * cpu / wall);
    std::printf("    isp-devsim %9.3f s = %.2f %% of wall\n", childCpu, 100 * childCpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string settingsFile = ISP_TEST_SETTINGS;
    bool ptyRuns = true, longRuns = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--settings=", 0) == 0) settingsFile = a.substr(11);
        else if (a == "--virtual-only") ptyRuns = false;
        else if (a == "--long") longRuns = true;
        else {
            std::fprintf(stderr, "usage: program_run [--settings=FILE] [--virtual-only] [--long]\n");
            return 2;
        }
    }
    Settings settings;
    std::string error;
    if (!settings.LoadFile(settingsFile, error)) {
        std::fprintf(stderr, "program_run: no settings (%s); give --settings=FILE\n", error.c_str());
        return 2;
    }
    test::TempDir scratch("bench");

    bool any115200 = false;
    for (uint16_t t : kFamilies115200) any115200 = any115200 || sim::SimFamilyOf(t) != nullptr;
    std::printf("families: ");
    for (const BenchFamily& f : kFamilies) std::printf("type %u (%s); ", f.type, f.speed);
    std::printf("%s\n", any115200 ? "" : "no family that works at 115200 is built yet: none measured at 115200");

    // Every case runs on the virtual line first: the pauses it counts serve the
    // same case over the pseudo-terminal.
    std::vector<Measured> measured;
    std::printf("\nprogramming runs on the virtual line (1.05 -> 1.07, FULLAUTO)\n");
    bool allOk = true;
    for (const BenchFamily& f : kFamilies)
        for (const Size& s : kSizes)
            allOk = VirtualRun(f, s, settings, scratch.Path(), measured) && allOk;
    if (!allOk) std::printf("  NOT every run updated the device correctly\n");

    if (ptyRuns) {
        std::string devsim = std::filesystem::path(FileExecutable().Path()).parent_path().string() + "/isp-devsim";
        if (::access(devsim.c_str(), X_OK) != 0) {
            std::printf("isp-devsim not found beside this program: no run over a pseudo-terminal\n");
            return 0;
        }
        std::printf("\nthe same runs over a pseudo-terminal against isp-devsim --pace (QSerialPort backend)%s\n",
                    longRuns ? "" : "; 1 MiB with --long");
        for (const BenchFamily& f : kFamilies)
            for (const Size& s : kSizes) {
                if (s.longOverPty && !longRuns) continue;
                for (const Measured& m : measured)
                    if (m.type == f.type && m.sizeClass == s.sizeClass)
                        PtyRun(f, s, settings, settingsFile, devsim, scratch.Path(), m.pauses);
            }
    }
    return 0;
}
