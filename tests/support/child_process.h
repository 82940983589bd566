#pragma once
// Our executables run as a user runs them, for the end-to-end tests: a real
// process with its arguments, a small environment of its own and its output
// captured in files of a scratch directory.
//
// Everything a child printed is also copied into the test's own output when it
// ends, so that the test log holds all output of a test run (scripts/test.sh
// searches that log for the test settings' shared values).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace isp::test {

struct ChildOutcome {
    int status = -1;  // exit status; -1 when killed or still running at the deadline
    std::string out, err;
};

inline std::string SlurpFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ChildProcess {
public:
    // Starts `exe` with `args`. HOME and XDG_CONFIG_HOME point into `scratch`, so
    // no settings of the machine's user are read; `env` adds "NAME=value"
    // entries. Standard input is /dev/null unless `stdinFd` is given; output goes
    // to files named after `label` in `scratch`.
    ChildProcess(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& scratch,
                 const std::string& label, std::vector<std::string> env = {}, int stdinFd = -1)
        : outPath_(scratch / (label + ".out")), errPath_(scratch / (label + ".err")), label_(label) {
        env.push_back("HOME=" + scratch.string());
        env.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
            int o = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits at most `limitMs` for the process to end; one still running then is
    // killed (status -1).
    ChildOutcome Wait(int limitMs = 120000) {
        ChildOutcome r;
        int ws = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (pid_ > 0 && !ended_) {
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
                ended_ = true;
                if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                ended_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.out = SlurpFile(outPath_);
        r.err = SlurpFile(errPath_);
        std::printf("--- %s: exit %d\n%s%s", label_.c_str(), r.status, r.out.c_str(), r.err.c_str());
        std::fflush(stdout);
        return r;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    std::filesystem::path outPath_, errPath_;
    std::string label_;
};

// The first line of a text, without its line end.
inline std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The line of `s` that begins with `start`, trailing blanks removed; empty when none.
inline std::string LineStartingWith(const std::string& s, const std::string& start) {
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(at, end - at);
        if (line.rfind(start, 0) == 0) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            return line;
        }
        at = end + 1;
    }
    return {};
}

}  // namespace isp::test
