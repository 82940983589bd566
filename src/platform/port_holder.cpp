#include "platform/port_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The process holding a flock() on `device`, from the kernel's table of locks
// ("1: FLOCK  ADVISORY  WRITE 4711 00:1a:3 0 EOF": pid, then the device of the
// file system in hex and the inode).
std::string FlockHolder(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return {};
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;  // a process waiting for a lock
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == want) return pid;
    }
    return {};
}

std::string Named(const std::string& pid) {
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    return "process " + pid + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

std::string PortHolder(const std::string& path) {
    const std::string device = Canonical(path);
    const std::string self = std::to_string(::getpid());
    // Another instance of this program holds its reservation as a flock: that
    // process is the one to name, not whoever else has the device open (a
    // simulator keeps its own end of a pseudo-terminal open, say).
    if (std::string pid = FlockHolder(device); !pid.empty() && pid != self) return Named(pid);
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string holder;
    while (dirent* e = ::readdir(proc)) {
        if (!AllDigits(e->d_name) || self == e->d_name || !HasOpen(e->d_name, device)) continue;
        holder = Named(e->d_name);
        break;
    }
    ::closedir(proc);
    return holder;
}

}  // namespace isp
