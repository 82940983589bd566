#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "firmware/container.h"

namespace isp {

// The container read on a thread of its own while the rest of the program
// starts (libraries, the front end, the window): the catalogue, which loads
// every block at start-up, then finds them found and descrambled. The thread
// only reads the file into buffers it owns and reports nothing; whatever the
// catalogue shows or says comes from the catalogue's own loads, in their order,
// exactly as when it reads the file itself.
class ContainerPreload {
public:
    // Starts at once on the file `path`, from `containerStart` (the [container]
    // start setting) or, without one, from the end of the executable image.
    ContainerPreload(std::string path, std::optional<uint64_t> containerStart);
    ~ContainerPreload();
    ContainerPreload(const ContainerPreload&) = delete;
    ContainerPreload& operator=(const ContainerPreload&) = delete;

    // Hands over the blocks read (by the thread; or here, when the system has
    // not yet run the thread at all, rather than wait for it), when they come
    // from the file `path` searched from `containerStart`; else (another file,
    // another start, already taken, or the thread could not run) null, and the
    // caller reads the file itself.
    std::unique_ptr<ContainerBlocks> Take(const std::string& path, int64_t containerStart);

private:
    void Join();
    // Reads the container, on whichever thread claims the work first.
    void Read();

    std::string path_;
    std::optional<uint64_t> setting_;
    std::atomic<bool> claimed_{false};  // the read has begun, on one thread or the other
    int64_t start_ = -1;  // set by Read
    std::unique_ptr<ContainerBlocks> blocks_;  // Read's until the thread is joined
    std::thread thread_;
};

}  // namespace isp
