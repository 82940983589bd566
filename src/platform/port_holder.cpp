#include "platform/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace isp {

namespace {

std::string Canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string r(real);
    std::free(real);
    return r;
}

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Whether process `pid` has `device` open, looking through its descriptors.
bool HasOpen(const std::string& pid, const std::string& device) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) return false;  // another user's process, or gone
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (!AllDigits(e->d_name)) continue;
        char target[4096];
        ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == device) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::string PortHolder(const std::string& path) {
    const std::string device = Canonical(path);
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string holder;
    while (dirent* e = ::readdir(proc)) {
        if (!AllDigits(e->d_name) || self == e->d_name || !HasOpen(e->d_name, device)) continue;
        std::string name;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::getline(comm, name);
        holder = "process " + std::string(e->d_name) + (name.empty() ? "" : " (" + name + ")");
        break;
    }
    ::closedir(proc);
    return holder;
}

}  // namespace isp
