#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace isp::test {

// A pseudo-terminal pair: the program under test opens `SlavePath()` as its
// serial port, the test plays the far end on the master side.
class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) return;
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ::close(master_);
            master_ = -1;
            return;
        }
        const char* name = ::ptsname(master_);
        if (name) slave_ = name;
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& SlavePath() const { return slave_; }
    int MasterFd() const { return master_; }

    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    bool Send(const std::string& bytes) {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // One read() of what the program wrote, waiting at most `waitMs` for the
    // first byte. Empty when nothing came.
    std::string ReadOnce(int waitMs = 1000) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return {};
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Everything the program wrote until `want` bytes came or the line stayed
    // quiet for `quietMs`.
    std::string ReadAll(size_t want, int quietMs = 1000) {
        std::string all;
        while (all.size() < want) {
            std::string part = ReadOnce(quietMs);
            if (part.empty()) break;
            all += part;
        }
        return all;
    }

private:
    int master_ = -1;
    std::string slave_;
};

}  // namespace isp::test
