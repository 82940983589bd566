/*
 * Writes traffic lines to a text file, flushing after each one. Open must succeed first: until
 * then file_ is null and WriteLine drops its lines silently.
 */
#include "app/shell/traffic_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace isp {

TrafficFile::~TrafficFile() {
    if (file_) std::fclose(file_);
}

bool TrafficFile::Open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot write the log " + path + ": " + std::strerror(errno);
        return false;
    }
    // The format gives 25 characters for a four-digit year, 26 with the terminator, so 32 bytes
    // hold it. If the local time cannot be had, the text stays empty.
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
    std::fprintf(file_,
                 "# isp traffic log, begun %s: microseconds since then, > sent < received = line opened "
                 "or closed, port, speed, frame kind, bytes in hex\n",
                 when);
    std::fflush(file_);
    return true;
}

void TrafficFile::WriteLine(const std::string& line) {
    if (!file_) return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace isp
