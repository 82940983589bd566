// Start-up on a full bundle: builds a copy of the program carrying 17 images
// (5 with the record at their start, 12 identified by their size, about 8 MB of
// firmware), starts it in the console and prints how long the start took and
// the peak memory of the process. The baseline is the same program without a
// container (goal: the bundle starts in at most 1.3 times its time). Then, in
// this process, how fast the payload descrambler runs over the same 8 MB: one
// block at a time, all side by side as the start-up runs them (sixteen in
// vector lanes where the processor has them), and three side by side in plain
// registers; against a plain copy of the bytes.
//
// The program is started as an unattended run ("3 FULLAUTO") whose port does not
// exist: after its start-up (catalogue, default image) it prints the firmware
// it is about to write, the run fails to open the port at once and the program
// ends; without firmware it prints that it carries none and ends. The start-up
// is the time until that first line; the time until the process has ended
// (which includes the failed run and freeing the firmware's memory) and its CPU
// time are printed beside it. Wall time depends on the machine's load; CPU time
// much less so.
//
//   startup_bundle [--isp PATH] [--runs N] [--keep DIR]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/bundle.h"
#include "firmware/container.h"
#include "firmware/container_format.h"
#include "firmware/image_gen.h"

extern char** environ;

namespace {

using namespace isp;
namespace fs = std::filesystem;

struct Sample {
    double readyMs = 0;  // from the start until its first line (the program is up, its firmware read)
    double wallMs = 0;   // from the start until the process ended
    double cpuMs = 0;   // user and system time of the process
    long maxRssKiB = 0;
    int status = -1;
};

// Runs the program once with no input (it cancels the port choice and ends) and
// reads its output through a pipe.
Sample RunOnce(const std::string& program, const std::string& settings) {
    std::vector<std::string> args = {program, "--console", "--settings=" + settings, "3", "FULLAUTO"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HOME=/nonexistent"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Sample s;
    int out[2];
    if (pipe(out) != 0) return s;
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&io, out[0]);

    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &io, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&io);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return s;
    }
    char buf[4096];
    bool first = true;
    while (read(out[0], buf, sizeof buf) > 0) {
        if (first) s.readyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        first = false;
    }
    close(out[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    s.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    s.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    s.maxRssKiB = ru.ru_maxrss;
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Report(const char* what, const std::vector<Sample>& runs) {
    std::vector<double> ready, wall, cpu;
    long peak = 0;
    for (auto& r : runs) {
        ready.push_back(r.readyMs);
        wall.push_back(r.wallMs);
        cpu.push_back(r.cpuMs);
        peak = std::max(peak, r.maxRssKiB);
    }
    std::printf("%-26s first line %6.1f ms (fastest %5.1f), end %6.1f ms, CPU %6.1f ms (medians of %zu)   "
                "peak memory %5.1f MiB   exit %d\n",
                what, Median(ready), *std::min_element(ready.begin(), ready.end()), Median(wall), Median(cpu),
                runs.size(), peak / 1024.0, runs.front().status);
}

// The two programs ran in turns, each pair one right after the other, so that
// a change in the machine's load meets both alike: the median of the pairs'
// ratios.
double PairedRatio(const std::vector<Sample>& with, const std::vector<Sample>& without, double Sample::*field) {
    std::vector<double> r;
    for (size_t i = 0; i < with.size() && i < without.size(); ++i)
        if (without[i].*field > 0) r.push_back(with[i].*field / (without[i].*field));
    return r.empty() ? 0 : Median(r);
}

enum class Lanes { OneAtATime, Best, Vectors256, ThreeInRegisters };

// The descrambler over `payloads` (their stored bytes as they are), best of a
// few passes, in MB/s.
double DescrambleRate(const std::vector<std::vector<uint8_t>>& payloads, Lanes lanes) {
    std::vector<std::vector<uint8_t>> out;
    size_t total = 0;
    for (const auto& p : payloads) {
        out.emplace_back(p.size());
        total += p.size();
    }
    double best = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
        auto t0 = std::chrono::steady_clock::now();
        if (lanes != Lanes::OneAtATime) {
            std::vector<DescrambleJob> jobs;
            for (size_t j = 0; j < payloads.size(); ++j) jobs.push_back({payloads[j].data(), out[j].data(), payloads[j].size(), 0});
            DescramblePayloads(jobs, lanes == Lanes::Best         ? DescrambleLanes::Widest
                                     : lanes == Lanes::Vectors256 ? DescrambleLanes::Vectors256
                                                                  : DescrambleLanes::PlainRegisters);
        } else {
            for (size_t j = 0; j < payloads.size(); ++j) DescramblePayload(payloads[j].data(), out[j].data(), payloads[j].size(), 0);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return total / best / 1e6;
}

double CopyRate(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<std::vector<uint8_t>> out;
    size_t total = 0;
    for (const auto& p : payloads) {
        out.emplace_back(p.size());
        total += p.size();
    }
    double best = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t j = 0; j < payloads.size(); ++j) std::memcpy(out[j].data(), payloads[j].data(), payloads[j].size());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return total / best / 1e6;
}

std::string WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p.string();
}

// Writes the 17 images and the two programs (with and without them).
int MakeBundles(const fs::path& dir, const std::string& isp, const std::string& bundle, const std::string& plain) {
    // Types that form no incomplete product group, so the start-up shows no box.
    const uint16_t startTypes[5] = {135, 159, 189, 225, 226};
    const size_t startLengths[5] = {460000, 450000, 440000, 455000, 445000};
    const uint16_t sizedTypes[12] = {271, 292, 295, 296, 298, 299, 174, 175, 242, 244, 245, 246};
    const ImageSizeClass sizedClasses[12] = {0x100C44, 0x103E44, 0xE80C4, 0x81F44, 0x80004, 0x7FE44,
                                             0x3FFC8,  0x3FF44,  0x3DE44, 0x2188B, 0x2104B, 0x203EB};
    std::vector<PackImage> images;
    size_t firmwareBytes = 0;
    for (int k = 0; k < 5; ++k) {
        ImageSpec s;
        s.Kind(kKindRecordAtStart).Length(startLengths[k]).Seed(k + 1).Record(
            RecordSpec().Format(5).Type(startTypes[k]).Version("1.0" + std::to_string(k)));
        auto img = MakeImage(s);
        firmwareBytes += img.size();
        images.push_back({WriteFile(dir / ("start" + std::to_string(k) + ".bin"), img), kKindRecordAtStart});
    }
    for (int k = 0; k < 12; ++k) {
        ImageSpec s;
        s.Class(sizedClasses[k]).Seed(100 + k).Record(RecordSpec().Format(5).Type(sizedTypes[k]).Version("2.10"));
        auto img = MakeImage(s);
        if (img.empty()) {
            std::fprintf(stderr, "startup_bundle: no image for class 0x%X\n", sizedClasses[k]);
            return 1;
        }
        firmwareBytes += img.size();
        images.push_back({WriteFile(dir / ("sized" + std::to_string(k) + ".bin"), img), kKindSized});
    }
    std::string error;
    PackReport report;
    if (!BuildBundle(isp, bundle, images, report, error) || !BuildBundle(isp, plain, {}, report, error)) {
        std::fprintf(stderr, "startup_bundle: %s\n", error.c_str());
        return 1;
    }
    std::printf("bundle: %zu blocks (5 RecordAtStart, 12 Sized), %.2f MB of firmware, program %.2f MB\n",
                images.size(), firmwareBytes / 1e6, report.programBytes / 1e6);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string isp = (fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / "isp").string();
    int runs = 5;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--isp" && i + 1 < argc) isp = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: startup_bundle [--isp PATH] [--runs N] [--keep DIR]\n");
            return 2;
        }
    }
    if (!fs::exists(isp)) {
        std::fprintf(stderr, "startup_bundle: %s not found (build the isp target, or give --isp)\n", isp.c_str());
        return 1;
    }

    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("isp-bench-" + std::to_string(::getpid())) : fs::path(keep);
    fs::create_directories(dir);
    std::string settings = dir / "bench.toml";
    std::ofstream(settings) << "[container]\nstart = \"auto\"\n[ports]\nCOM3 = \"" << (dir / "no-such-port").string()
                            << "\"\n";

    std::string bundle = (dir / "isp-bundle").string(), plain = (dir / "isp-plain").string();
    // The images are made in a child process that then ends: a program started
    // from here inherits this process's memory until it executes, and the peak
    // memory measured must be the program's own.
    std::fflush(stdout);
    pid_t maker = fork();
    if (maker == 0) std::_Exit(MakeBundles(dir, isp, bundle, plain));
    int made = 1;
    if (maker < 0 || waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
        std::fprintf(stderr, "startup_bundle: building the bundle failed\n");
        return 1;
    }

    std::vector<Sample> withFirmware, without;
    for (int i = 0; i < runs; ++i) {
        without.push_back(RunOnce(plain, settings));
        withFirmware.push_back(RunOnce(bundle, settings));
    }
    Report("program without firmware", without);
    Report("program with 17 images", withFirmware);
    std::printf("start-up with the images / without (medians of the pairs' ratios): until the first line %.2f "
                "(goal: at most 1.3); until the end %.2f, CPU %.2f\n",
                PairedRatio(withFirmware, without, &Sample::readyMs), PairedRatio(withFirmware, without, &Sample::wallMs),
                PairedRatio(withFirmware, without, &Sample::cpuMs));

    // The images' bytes as they lie in the bundle's blocks stand in for stored
    // payloads: the descrambler's speed does not depend on what it reads.
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().extension() == ".bin") {
            std::ifstream in(f.path(), std::ios::binary);
            payloads.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    std::printf("payload descrambler over the %zu images: %.0f MB/s one block at a time, %.0f MB/s all side by side, "
                "%.0f MB/s with 256-bit vector lanes, %.0f MB/s three side by side in plain registers; a plain copy "
                "%.0f MB/s\n",
                payloads.size(), DescrambleRate(payloads, Lanes::OneAtATime), DescrambleRate(payloads, Lanes::Best),
                DescrambleRate(payloads, Lanes::Vectors256), DescrambleRate(payloads, Lanes::ThreeInRegisters),
                CopyRate(payloads));

    if (keep.empty()) fs::remove_all(dir);
    return 0;
}
