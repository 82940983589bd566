// Prints what a whole programming run costs.
//
// 1. Time: a 64 KiB and a 1 MiB image are programmed in-process against the
//    simulated classic loader on the virtual line, the line modelled at 115200
//    baud throughout. The writing part of the run (erase to restart) is set
//    against the time its bytes need on the wire plus the device's own erase
//    time (goal: within 10 %); the whole run, with the fixed pauses of entry and
//    speed change, is shown beside it.
// 2. CPU: the 64 KiB run again over a real pseudo-terminal with isp-devsim on
//    the far side (its loader taking the wire time of each block to answer), in
//    real time; the program's CPU time as a share of the wall time (goal < 5 %).
//
//   programming_run [--no-pty] [--large-pty]
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status_panel.h"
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

using namespace isp;

constexpr uint32_t kModelledBaud = 115200;

// The line at one speed, whatever the program asks for: the run's own speed
// changes then cost their pauses but not a slower line.
class FixedSpeed final : public SerialBackend {
public:
    explicit FixedSpeed(SerialBackend& inner) : inner_(inner) {}
    std::vector<std::string> ListPorts() override { return inner_.ListPorts(); }
    bool Open(const std::string& path, uint32_t) override { return inner_.Open(path, kModelledBaud); }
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
};

// Notes when each status line starts, by the clock of the run.
class TimedHost : public test::ScriptedHost {
public:
    TimedHost(VirtualClock* virtualClock, Clock& clock) : ScriptedHost(virtualClock), clock_(clock) {}
    void Redrawn(int, int) override {
        TAMStatus& p = Panel();
        bool fresh = false;
        while (started_ < p.LinesStarted()) {
            lines.push_back({"", clock_.NowMs()});
            ++started_;
            fresh = true;
        }
        if (!lines.empty() && p.LineCount() > 0) lines.back().text = p.Line(p.LineCount()).text;
        if (fresh && onLine) onLine(lines.back().text);
    }
    std::function<void(const std::string&)> onLine;
    uint32_t StartOf(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.text.rfind(prefix, 0) == 0) return l.ms;
        return 0;
    }
    struct Line {
        std::string text;
        uint32_t ms;
    };
    std::vector<Line> lines;

private:
    Clock& clock_;
    uint64_t started_ = 0;
};

// A pump for a real run: Qt's events, then a wait on the serial line.
class RealHost final : public TimedHost {
public:
    RealHost(Clock& clock, SerialBackend& serial) : TimedHost(nullptr, clock), serial_(serial) {}
    void PumpEvents(uint32_t maxWaitMs) override {
        QCoreApplication::processEvents();
        if (maxWaitMs != 0) serial_.WaitReadable(maxWaitMs);
    }

private:
    SerialBackend& serial_;
};

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool LoadSettings(Settings& settings) {
    std::string error;
    const std::string path = std::string(ISP_SOURCE_DIR) + "/data/test-settings.toml";
    if (!settings.LoadFile(path, error)) {
        std::fprintf(stderr, "programming_run: %s\n", error.c_str());
        return false;
    }
    return true;
}

// A program file carrying `image`, loaded as the shell does at start-up.
void CarryAndLoad(test::BundleFile& exe, Session& s, Host& host, const Settings& settings,
                  const std::vector<uint8_t>& image) {
    exe.Add(kKindSized, image);
    exe.Save();
    FirmwareLoader loader(s.firmware, s.run, s.options, s.window, s.app, host, settings, exe);
    loader.ReadFiles();
    s.run.CatalogueIndex = 1;
    loader.OpenFile("", 0, 0, 0);
}

std::vector<uint8_t> Firmware(uint32_t sizeClass, const std::string& version, uint32_t seed) {
    const sim::LoaderLayout* layout = sim::LoaderLayoutFor(sizeClass);
    return layout ? sim::MakeClassicFirmware(*layout, 1, version, 1, seed) : std::vector<uint8_t>{};
}

bool VirtualRun(const char* name, uint32_t sizeClass, const Settings& settings) {
    VirtualClock clock(1000);
    TimedHost host(&clock, clock);
    sim::VirtualLine line(clock);
    const uint32_t lineMadeMs = clock.NowMs();  // the line counts its times from here
    line.SetCapture(true);
    FixedSpeed serial(line.ProgramEnd());
    TAMRS rs(serial, clock, host, settings);
    test::TempDir dir("bench");
    test::BundleFile exe(dir.File("isp.bin"));
    auto session = std::make_unique<Session>();
    Context ctx{*session, host, clock, settings, rs, nullptr, exe};

    const auto file = Firmware(sizeClass, "1.07", 7);
    const auto old = Firmware(sizeClass, "1.05", 3);
    if (file.empty()) return false;
    CarryAndLoad(exe, *session, host, settings, file);

    sim::ClassicConfig c;
    c.type = 1;
    c.sizeClass = sizeClass;
    c.followLineSpeed = true;
    std::string error;
    auto device = sim::ClassicLoader::Make(c, settings, error);
    if (!device) {
        std::fprintf(stderr, "programming_run: %s\n", error.c_str());
        return false;
    }
    device->Load(old);
    line.Attach(*device);

    // The requests the loader got while writing.
    size_t requestsBefore = 0, requestsAfter = 0;
    host.onLine = [&](const std::string& text) {
        if (text.rfind("Erasing", 0) == 0) requestsBefore = device->Log().size();
        if (text.rfind("Restarting", 0) == 0) requestsAfter = device->Log().size();
    };

    session->run.AutoMode = true;
    session->run.ExitWhenDone = true;
    session->run.CatalogueIndex = 1;
    rs.PortName = sim::VirtualLine::kDefaultPath;
    const uint32_t start = clock.NowMs();
    const auto wall0 = std::chrono::steady_clock::now();
    Programowanie(ctx);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const uint32_t end = clock.NowMs();
    rs.RSdone();
    line.Detach(*device);

    const uint32_t erase = host.StartOf("Erasing"), restart = host.StartOf("Restarting");
    if (session->run.Result() != kExitUpdated || erase == 0 || restart == 0) {
        std::printf("%s: the run ended with %d\n", name, session->run.Result());
        return false;
    }
    // Bytes on the wire while writing, both ways (the loader answers each command
    // before the next one leaves, so the two directions add up).
    const uint64_t fromUs = uint64_t{erase - lineMadeMs} * 1000, toUs = uint64_t{restart - lineMadeMs} * 1000;
    uint64_t bytes = 0;
    for (const auto& b : line.ReceivedByDevice()) bytes += b.atUs >= fromUs && b.atUs < toUs;
    for (const auto& b : line.ReceivedByProgram()) bytes += b.atUs >= fromUs && b.atUs < toUs;
    const double wireMs = static_cast<double>(bytes) * 10.0 * 1000.0 / kModelledBaud;
    const double deviceMs = static_cast<double>(device->erases) * c.eraseMs;
    const double boundMs = wireMs + deviceMs;
    const double writingMs = restart - erase;

    std::printf("%s (size class 0x%X), line modelled at %u baud:\n", name, sizeClass, kModelledBaud);
    std::printf("  blocks written         %8d\n", device->writes);
    std::printf("  bytes on the wire      %8llu  (erase to restart)\n", static_cast<unsigned long long>(bytes));
    std::printf("  writing, erase to restart  %9.0f ms\n", writingMs);
    std::printf("  wire-time bound            %9.0f ms  (%.0f ms wire + %.0f ms the device's erase)\n", boundMs,
                wireMs, deviceMs);
    std::printf("  ratio                      %9.3f  (goal: at most 1.10)\n", writingMs / boundMs);
    // The virtual clock moves in whole milliseconds: each reply is seen at the
    // end of the millisecond it arrives in, up to 1 ms late per request, where a
    // real line's wait returns as the byte comes.
    const size_t requests = requestsAfter - requestsBefore;
    std::printf("  requests while writing     %9zu  (the virtual clock's whole-millisecond steps: up to %zu ms)\n",
                requests, requests);
    std::printf("  ratio without those steps  %9.3f\n", (writingMs - static_cast<double>(requests)) / boundMs);
    std::printf("  whole run                  %9u ms  (entry, identification, speed change included)\n", end - start);
    std::printf("  real time of the simulation %8.2f s\n\n", wall);
    return true;
}

bool PtyRun(const char* name, uint32_t sizeClass, const Settings& settings) {
    const std::string exeDir = std::filesystem::path(FileExecutable().Path()).parent_path().string();
    const std::string devsim = exeDir + "/isp-devsim";
    if (::access(devsim.c_str(), X_OK) != 0) {
        std::printf("%s over a pseudo-terminal: isp-devsim not found beside this program\n", name);
        return false;
    }
    test::TempDir dir("bench-pty");
    const auto old = Firmware(sizeClass, "1.05", 3);
    const std::string flash = dir.Write("flash.bin", old);
    const std::string settingsPath = std::string(ISP_SOURCE_DIR) + "/data/test-settings.toml";
    char sizeArg[32];
    std::snprintf(sizeArg, sizeof sizeArg, "--size-class=0x%X", sizeClass);
    // A block command is about 140 bytes: its wire time at 115200 is the time
    // the loader takes to answer it, so the run keeps the pace of a real line.
    const std::string writeMs = "--write-ms=" + std::to_string(140 * 10 * 1000 / kModelledBaud);

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        const std::string settingsArg = "--settings=" + settingsPath, flashArg = "--flash=" + flash;
        ::execl(devsim.c_str(), devsim.c_str(), "--device=classic", "--type=1", sizeArg, flashArg.c_str(),
                writeMs.c_str(), settingsArg.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string path;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') path += ch;

    bool ok = false;
    if (!path.empty()) {
        SteadyClock clock;
        QtSerialBackend serial;
        RealHost host(clock, serial);
        TAMRS rs(serial, clock, host, settings);
        test::BundleFile exe(dir.File("isp.bin"));
        auto session = std::make_unique<Session>();
        Context ctx{*session, host, clock, settings, rs, nullptr, exe};
        CarryAndLoad(exe, *session, host, settings, Firmware(sizeClass, "1.07", 7));
        session->run.AutoMode = true;
        session->run.ExitWhenDone = true;
        session->run.CatalogueIndex = 1;
        rs.PortName = path;

        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        Programowanie(ctx);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        rs.RSdone();
        ok = session->run.Result() == kExitUpdated;
        std::printf("%s over a pseudo-terminal (%s), isp-devsim on the far side:\n", name, path.c_str());
        std::printf("  result                 %8d\n", session->run.Result());
        std::printf("  wall time              %8.2f s\n", wall);
        std::printf("  CPU time               %8.3f s  = %.2f %% of wall (goal < 5 %%)\n\n", cpu, 100 * cpu / wall);
    }
    ::close(in[1]);
    ::close(out[0]);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool pty = true, largePty = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-pty") == 0) pty = false;
        else if (std::strcmp(argv[i], "--large-pty") == 0) largePty = true;
        else {
            std::fprintf(stderr, "usage: programming_run [--no-pty] [--large-pty]\n");
            return 2;
        }
    }
    Settings settings;
    if (!LoadSettings(settings)) return 1;
    bool ok = VirtualRun("64 KiB image", 0x10004, settings);
    ok = VirtualRun("1 MiB image", 0x103E44, settings) && ok;
    if (pty) ok = PtyRun("64 KiB image", 0x10004, settings) && ok;
    if (largePty) ok = PtyRun("1 MiB image", 0x103E44, settings) && ok;
    return ok ? 0 : 1;
}
