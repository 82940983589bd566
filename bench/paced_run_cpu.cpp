// Prints what the isp executable costs in CPU during a whole programming run
// against a paced simulated device: a bundle of isp carrying firmware 1.07 runs
// "3 FULLAUTO" in the console against isp-devsim playing a classic device with
// 1.05 in its flash on a pseudo-terminal, every byte paced as a serial line at
// the speed the program sets would carry it. isp's CPU time (user and system, from its
// exit status) as a share of its wall time has the goal of at most 1 %: the
// program sleeps while the device works and the bytes travel. isp-devsim's share
// is printed beside it.
//
// The run is made twice: with the two processes where the system places them,
// and with both on the processor this benchmark runs on. Every byte the
// simulated device sends wakes isp, from another processor when the system
// placed them apart; on some virtual machines such a wake-up is charged to
// the woken process as far more system time than the program's own work.
// How often isp slept is printed beside its CPU time.
//
//   paced_run_cpu [--type=13|1|9|58|66] [--size-class=0xHEX] [--placement=system|one|both]
//
// Defaults: type 13 (19200 baud throughout), size class 0x8004, both
// placements. The tools are taken from beside this program, the settings from
// the build's private copy.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "platform/own_executable.h"

namespace {

namespace fs = std::filesystem;
using isp::bench::ChildCpuSeconds;

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Starts `exe` with `args`, standard output to `out` (a pipe end when outFd >= 0),
// standard input from `inFd` (else /dev/null), standard error to `err`; on
// processor `cpu` alone when it is not negative.
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            int inFd = -1, int outFd = -1, int cpu = -1) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    int i = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY);
    int o = outFd >= 0 ? outFd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
}

int Run(const std::string& exe, const std::vector<std::string>& args, const fs::path& dir) {
    int ws = 0;
    pid_t pid = Spawn(exe, args, dir / "tool.out", dir / "tool.err");
    ::waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

struct Tools {
    std::string bin, type, sizeClass;
    fs::path dir;
};

// One paced run; `cpu` >= 0 puts isp and isp-devsim on that processor. False
// when the run did not update the device.
bool PacedRun(const Tools& t, int cpu) {
    const fs::path& dir = t.dir;
    // The device starts from the older build every time.
    fs::copy_file(dir / "old.bin", dir / "flash.bin", fs::copy_options::overwrite_existing);

    // The device; its standard input is a pipe, closing it ends the device.
    const std::string settingsFile = ISP_TEST_SETTINGS;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t devsim = Spawn(t.bin + "/isp-devsim",
                         {"--settings=" + settingsFile, "--device=classic", "--type=" + t.type,
                          "--flash=" + (dir / "flash.bin").string(), "--flash-out=" + (dir / "flash.bin").string(),
                          "--pace"},
                         {}, dir / "devsim.err", in[0], out[1], cpu);
    ::close(in[0]);
    ::close(out[1]);
    std::string pty;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') pty.push_back(c);
    ::close(out[0]);
    if (pty.empty()) {
        std::fprintf(stderr, "paced_run_cpu: isp-devsim did not start: %s\n", Slurp(dir / "devsim.err").c_str());
        ::close(in[1]);
        ::waitpid(devsim, nullptr, 0);
        return false;
    }
    std::string settings = Slurp(settingsFile);
    settings.insert(settings.find("[ports]\n") + 8, "COM3 = \"" + pty + "\"\n");
    std::ofstream(dir / "settings.toml") << settings;
    // The program refuses settings holding the peer values when others may read them.
    fs::permissions(dir / "settings.toml", fs::perms::owner_read | fs::perms::owner_write);

    const double devsim0 = ChildCpuSeconds(devsim);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t isp = Spawn((dir / "isp").string(),
                      {"--console", "--settings=" + (dir / "settings.toml").string(), "3", "FULLAUTO"},
                      dir / "isp.out", dir / "isp.err", -1, -1, cpu);
    int ws = 0;
    rusage usage{};
    ::wait4(isp, &ws, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double devsimCpu = ChildCpuSeconds(devsim) - devsim0;
    const double user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    const double sys = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    ::close(in[1]);
    ::waitpid(devsim, nullptr, 0);  // writes its flash as it ends

    const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    const long sleeps = usage.ru_nvcsw;
    std::printf("isp 3 FULLAUTO, type %s, size class %s, isp-devsim paced at the speed isp sets, %s\n", t.type.c_str(),
                t.sizeClass.c_str(),
                cpu >= 0 ? ("both on processor " + std::to_string(cpu)).c_str() : "placed by the system");
    std::printf("  exit status      %8d  (6 = updated)\n", status);
    std::printf("  flash = image    %8s\n", Slurp(dir / "flash.bin") == Slurp(dir / "new.bin") ? "yes" : "NO");
    std::printf("  wall time        %8.2f s\n", wall);
    std::printf("  isp CPU time     %8.3f s  (user %.3f, system %.3f) = %.3f %% of wall (goal <= 1 %%)\n",
                user + sys, user, sys, 100 * (user + sys) / wall);
    std::printf("  isp slept        %8ld times (woken by a byte, a timer or an event)\n", sleeps);
    std::printf("  isp-devsim CPU   %8.3f s  = %.3f %% of wall\n", devsimCpu, 100 * devsimCpu / wall);
    std::fflush(stdout);
    return status == 6;
}

}  // namespace

int main(int argc, char** argv) {
    std::string type = "13", sizeClass = "0x8004", placement = "both";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--type=", 0) == 0) type = a.substr(7);
        else if (a.rfind("--size-class=", 0) == 0) sizeClass = a.substr(13);
        else if (a == "--placement=system" || a == "--placement=one" || a == "--placement=both") placement = a.substr(12);
        else {
            std::fprintf(stderr, "usage: paced_run_cpu [--type=N] [--size-class=0xHEX] [--placement=system|one|both]\n");
            return 2;
        }
    }
    const std::string bin = fs::path(isp::FileExecutable().Path()).parent_path().string();
    for (const char* tool : {"isp", "isp-devsim", "isp-mkimage", "isp-pack"})
        if (::access((bin + "/" + tool).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "paced_run_cpu: %s not found beside this program\n", tool);
            return 1;
        }
    char tmpl[] = "/tmp/isp-paced-run-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;

    // The firmware the program carries and the older build in the device.
    if (Run(bin + "/isp-mkimage", {"--size-class=" + sizeClass, "--type=" + type, "--version=1.07", "--seed=7",
                                   "--out=" + (dir / "new.bin").string()}, dir) != 0 ||
        Run(bin + "/isp-mkimage", {"--size-class=" + sizeClass, "--type=" + type, "--version=1.05", "--seed=3",
                                   "--out=" + (dir / "old.bin").string()}, dir) != 0 ||
        Run(bin + "/isp-pack", {"build", "--base", bin + "/isp", "--out", (dir / "isp").string(),
                                (dir / "new.bin").string()}, dir) != 0) {
        std::fprintf(stderr, "paced_run_cpu: cannot make the bundle: %s\n", Slurp(dir / "tool.err").c_str());
        return 1;
    }

    const int here = ::sched_getcpu();
    const Tools tools{bin, type, sizeClass, dir};
    bool ok = true;
    if (placement != "one") ok = PacedRun(tools, -1) && ok;
    if (placement != "system") ok = PacedRun(tools, here) && ok;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
