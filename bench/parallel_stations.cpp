// Many programming stations on one machine, as a factory runs them: N copies of
// the real isp program (a bundle carrying firmware 1.07) each programming its
// own isp-devsim device (firmware 1.05) over its own pseudo-terminal, all at
// once, every device carrying bytes at the speed its program set (--pace).
// Prints, for each N, the median time of a station, its ratio to the median of
// one station alone (goal: at most 1.05 for 16), the CPU time of all programs
// and devices, and whether every device's flash ends up holding the image.
//
//   parallel_stations [--stations=1,16] [--type=1] [--size-class=0x8004]
//                     [--settings=FILE]
//
// The settings default to data/test-settings.toml of the source tree this
// benchmark was built from; isp and isp-devsim are taken from beside it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "firmware/bundle.h"
#include "firmware/container_format.h"
#include "platform/own_executable.h"
#include "sim/classic_loader.h"
#include "written_blocks.h"

// Measures how the time of a programming run holds up as more stations run side by side. main
// reads the station counts, makes a scratch directory and calls Bench::Prepare once, then
// Bench::Run for each count. Run starts a device per station, then the programs, waits for the
// programs in whatever order they end, and only then shuts the devices down and checks their flash
// files. A Station carries the process ids, the open pipe and the file paths from StartDevice to
// that final check. The images, the settings text and the scratch directory are shared by all
// rounds.
extern char** environ;

namespace {

using namespace isp;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// User and system time added together: 1 s + 250000 us of user time and 2 s + 500000 us of system
// time give 3.75.
double Seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A file that can't be opened reads as an empty string, so a caller has to check the text itself,
// as Prepare does by looking for the ports table.
std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool WriteBytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

// Starts `args` with standard input from `in` (or /dev/null) and standard
// output to `outFd` (or `outFile`); standard error to `errFile`.
pid_t Spawn(const std::vector<std::string>& args, int in, int outFd, const std::string& outFile,
            const std::string& errFile, const std::vector<std::string>& env) {
    // The pointers lead into the strings of `args` and `env`, which therefore must outlive the
    // spawn call. Both arrays need the closing null pointer that exec expects.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    // The duplicate onto descriptor 0 or 1 loses the close-on-exec flag, so a child keeps just
    // these ends of the pipes StartDevice makes with O_CLOEXEC.
    if (in >= 0) posix_spawn_file_actions_adddup2(&io, in, 0);
    else posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&io, outFd, 1);
    else posix_spawn_file_actions_addopen(&io, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&io, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns an error number and does not search PATH, so args[0] has to be a path to
    // the program. Failure is reported to the caller as -1.
    if (posix_spawn(&pid, args[0].c_str(), &io, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&io);
    return pid;
}

struct Station {
    pid_t device = -1;
    int deviceIn = -1;  // closing it ends isp-devsim, which then writes its flash
    pid_t program = -1;
    double seconds = 0;
    // Stays -1 for a program that a signal ended, so it can't be mistaken for an exit status.
    int status = -1;
    double programCpu = 0, deviceCpu = 0;
    fs::path flash, settings, log;
};

struct Round {
    double median = 0;
    double cpu = 0;
    double wall = 0;
    // Both flags start true and a single failing station turns them false for the whole round.
    bool allUpdated = true;
    bool allFlashes = true;
};

// Takes its own copy to sort. With an even count it returns the upper of the two middle values:
// for 16 stations that is v[8], the ninth smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Prepare has to succeed before Run is called, since Run relies on the bundle, the images and the
// settings text it leaves behind. Run may be repeated: StartDevice writes each station's flash and
// settings anew under the same names.
class Bench {
public:
    Bench(fs::path bin, fs::path dir, std::string settings, uint16_t type, uint32_t sizeClass)
        : bin_(std::move(bin)), dir_(std::move(dir)), settingsFile_(std::move(settings)), type_(type),
          sizeClass_(sizeClass) {}

    bool Prepare() {
        // Looked up before anything else because the layout is dereferenced to build both images.
        const sim::LoaderLayout* layout = sim::LoaderLayoutFor(sizeClass_);
        if (!layout || !sim::SimFamilyOf(type_)) {
            std::fprintf(stderr, "parallel_stations: the simulator plays no type %u with class 0x%X\n", type_,
                         sizeClass_);
            return false;
        }
        // The new image goes into the bundle and is what Run compares each flash with; the old one
        // is what StartDevice puts into each flash beforehand.
        image_ = sim::MakeClassicFirmware(*layout, type_, "1.07", 255, 7);
        old_ = sim::MakeClassicFirmware(*layout, type_, "1.05", 255, 3);
        settingsText_ = Slurp(settingsFile_);
        // StartDevice inserts the port entry right after this exact line, so settings without it
        // are refused here, before a position is computed from a failed search.
        if (image_.empty() || settingsText_.find("[ports]\n") == std::string::npos) {
            std::fprintf(stderr, "parallel_stations: %s has no [ports] table\n", settingsFile_.c_str());
            return false;
        }
        std::string error;
        PackReport report;
        if (!WriteBytes(dir_ / "new.bin", image_) ||
            !BuildBundle((bin_ / "isp").string(), (dir_ / "isp-bundle").string(),
                         {{(dir_ / "new.bin").string(), kKindSized}}, report, error)) {
            std::fprintf(stderr, "parallel_stations: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    Round Run(int n) {
        std::vector<Station> stations(static_cast<size_t>(n));
        // The children get these two variables and nothing else of the caller's environment, with
        // HOME inside the scratch directory.
        const std::vector<std::string> env = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
        // Every device is up and has named its pseudo-terminal before the first program starts, so
        // device start-up is not part of a station's time.
        for (int i = 0; i < n; ++i)
            if (!StartDevice(stations[static_cast<size_t>(i)], i, env)) return {};

        std::map<pid_t, Station*> running;
        std::map<pid_t, Clock::time_point> started;
        for (Station& s : stations) {
            s.program = Spawn({(dir_ / "isp-bundle").string(), "--console", "--settings=" + s.settings.string(), "3",
                               "FULLAUTO"},
                              -1, -1, s.log.string(), s.log.string() + ".err", env);
            started[s.program] = Clock::now();
            running[s.program] = &s;
        }
        const auto t0 = Clock::now();
        // Waits for any child, not for the stations in order, so each time is taken when its own
        // program ends. Otherwise a quick station behind a slow one would be charged for the slow
        // one's time. wait4 also hands over the CPU time of the process it reaps.
        while (!running.empty()) {
            int ws = 0;
            rusage ru{};
            pid_t pid = ::wait4(-1, &ws, 0, &ru);
            if (pid < 0) break;
            auto it = running.find(pid);
            // The devices are children too; one that ends during this loop is not in the map and
            // is passed over.
            if (it == running.end()) continue;
            Station& s = *it->second;
            s.seconds = std::chrono::duration<double>(Clock::now() - started[pid]).count();
            s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            s.programCpu = Seconds(ru);
            running.erase(it);
        }
        Round r;
        r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::vector<double> times;
        // The order matters: closing the pipe makes the device end and write its flash, waiting
        // for it makes sure that is done, and only then is the file read.
        for (Station& s : stations) {
            ::close(s.deviceIn);
            rusage ru{};
            int ws = 0;
            ::wait4(s.device, &ws, 0, &ru);
            s.deviceCpu = Seconds(ru);
            Bytes flash;
            std::string error;
            const bool holds = sim::ReadFlashFile(s.flash.string(), flash, error) &&
                               bench::WrittenBlocksHold(flash, image_, sizeClass_);
            r.allFlashes = r.allFlashes && holds;
            // Exit status 6 is the one counted as an updated device.
            r.allUpdated = r.allUpdated && s.status == 6;
            r.cpu += s.programCpu + s.deviceCpu;
            times.push_back(s.seconds);
            if (s.status != 6 || !holds)
                std::printf("    station %s: exit status %d, flash %s\n", s.log.stem().c_str(), s.status,
                            holds ? "holds the image" : "DIFFERS");
        }
        r.median = Median(times);
        return r;
    }

private:
    bool StartDevice(Station& s, int i, const std::vector<std::string>& env) {
        const std::string tag = "station" + std::to_string(i);
        s.flash = dir_ / (tag + ".flash");
        s.settings = dir_ / (tag + ".toml");
        s.log = dir_ / (tag + ".out");
        WriteBytes(s.flash, old_);
        int in[2], out[2];
        // Close-on-exec keeps the write end of `in` out of the other children. If a later device
        // or program inherited it, closing deviceIn would not bring this device the end of its
        // input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        char cls[32];
        std::snprintf(cls, sizeof cls, "--size-class=0x%X", sizeClass_);
        // The flash is read from and written back to the same file, so after the run it holds the
        // result in place of the old image.
        s.device = Spawn({(bin_ / "isp-devsim").string(), "--settings=" + settingsFile_, "--device=classic",
                          "--type=" + std::to_string(type_), cls, "--flash=" + s.flash.string(),
                          "--flash-out=" + s.flash.string(), "--pace"},
                         in[0], out[1], {}, (dir_ / (tag + ".devsim.err")).string(), env);
        ::close(in[0]);
        ::close(out[1]);
        s.deviceIn = in[1];
        std::string path;
        char c;
        // The device's first output line is the path of its pseudo-terminal, read byte by byte up
        // to the newline. The 10 s limit applies to each byte. As the parent has closed its copy
        // of the write end, a device that dies ends the loop at once.
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') path += c;
        ::close(out[0]);
        if (s.device < 0 || path.rfind("/dev/", 0) != 0) {
            std::fprintf(stderr, "parallel_stations: isp-devsim did not start: %s\n",
                         Slurp(dir_ / (tag + ".devsim.err")).c_str());
            return false;
        }
        std::string text = settingsText_;
        // 8 is the length of "[ports]\n", so the entry becomes the first of the table: with the
        // heading at offset 20 it goes in at 28.
        text.insert(text.find("[ports]\n") + 8, "COM3 = \"" + path + "\"\n");
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before any program opens it.
        std::ofstream(s.settings) << text;
        // The program refuses settings holding the peer values when others may read them.
        fs::permissions(s.settings, fs::perms::owner_read | fs::perms::owner_write);
        return true;
    }

    fs::path bin_, dir_;
    std::string settingsFile_, settingsText_;
    uint16_t type_;
    uint32_t sizeClass_;
    Bytes image_, old_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {1, 16};
    uint16_t type = 1;
    uint32_t sizeClass = 0x8004;
    std::string settings = ISP_TEST_SETTINGS;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--stations=", 0) == 0) {
            counts.clear();
            // 11 is the length of "--stations=". For "--stations=1,16" the comma at 12 gives 1,
            // then the end at 15 gives 16, and `at` becomes 16, which ends the loop. Entries that
            // are not positive numbers are dropped.
            for (size_t at = 11; at <= a.size();) {
                size_t comma = a.find(',', at);
                if (comma == std::string::npos) comma = a.size();
                int n = std::atoi(a.substr(at, comma - at).c_str());
                if (n > 0) counts.push_back(n);
                at = comma + 1;
            }
        } else if (a.rfind("--type=", 0) == 0) {
            // Base 0 lets the number be given in decimal or, with 0x, in hexadecimal; the same
            // holds for the size class.
            type = static_cast<uint16_t>(std::strtoul(a.c_str() + 7, nullptr, 0));
        } else if (a.rfind("--size-class=", 0) == 0) {
            sizeClass = static_cast<uint32_t>(std::strtoul(a.c_str() + 13, nullptr, 0));
        } else if (a.rfind("--settings=", 0) == 0) {
            settings = a.substr(11);
        } else {
            std::fprintf(stderr,
                         "usage: parallel_stations [--stations=1,16] [--type=1] [--size-class=0x8004] "
                         "[--settings=FILE]\n");
            return 2;
        }
    }
    if (counts.empty()) return 2;
    const fs::path bin = fs::path(FileExecutable().Path()).parent_path();
    for (const char* tool : {"isp", "isp-devsim"})
        if (::access((bin / tool).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "parallel_stations: %s not found beside this program\n", tool);
            return 1;
        }
    // The process id keeps benchmarks running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("isp-stations-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Bench bench(bin, dir, settings, type, sizeClass);
    if (!bench.Prepare()) return 1;

    std::printf("stations of isp (FULLAUTO, firmware 1.05 -> 1.07) against isp-devsim --pace, type %u, class 0x%X\n",
                type, sizeClass);
    double base = 0;
    for (int n : counts) {
        Round r = bench.Run(n);
        // The first count listed sets the base, so --stations=4,16 compares 16 stations with 4 and
        // not with one alone.
        if (base == 0) base = r.median;
        // The CPU share is set against the time of all stations together: 8 s of CPU for 16
        // stations with a median of 50 s is 8 / 800, or 1.00 %.
        std::printf("  %2d station%s: median %6.2f s a station, ratio to %d alone %.3f; CPU of programs and devices "
                    "%.2f s (%.2f %% of the stations' time); %s updated, %s\n",
                    n, n == 1 ? " " : "s", r.median, counts.front(), base > 0 ? r.median / base : 0.0, r.cpu,
                    r.median > 0 ? 100.0 * r.cpu / (n * r.median) : 0.0, r.allUpdated ? "every device" : "NOT every device",
                    r.allFlashes ? "every flash holds its image" : "NOT every flash holds its image");
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
