#include "firmware/container_preload.h"

#include <system_error>
#include <utility>

#include "platform/own_executable.h"

namespace isp {

ContainerPreload::ContainerPreload(std::string path, std::optional<uint64_t> containerStart)
    : path_(std::move(path)), setting_(containerStart) {
    try {
        thread_ = std::thread([this] { Read(); });
    } catch (const std::system_error&) {
        // No thread could be started: Take reads the container itself.
    }
}

ContainerPreload::~ContainerPreload() {
    // Never taken (the program ended before its catalogue): a read not yet
    // begun is not begun at all.
    claimed_.exchange(true);
    Join();
}

void ContainerPreload::Join() {
    if (thread_.joinable()) thread_.join();
}

void ContainerPreload::Read() {
    // Only the first caller reads; until the thread is joined, start_ and
    // blocks_ belong to it.
    if (claimed_.exchange(true)) return;
    try {
        start_ = setting_ ? static_cast<int64_t>(*setting_) : static_cast<int64_t>(ExecutableImageEnd(path_));
        auto blocks = std::make_unique<ContainerBlocks>(OpenFileSource(path_), start_);
        blocks->ReadAll();
        blocks_ = std::move(blocks);
    } catch (...) {
        // Out of memory, say: the catalogue reads the file itself and meets the
        // same trouble where it can report it.
        blocks_.reset();
    }
}

std::unique_ptr<ContainerBlocks> ContainerPreload::Take(const std::string& path, int64_t containerStart) {
    // A thread the system has not yet run at all (both processors busy) would
    // only be waited for: the work is done here instead, and the thread, when
    // it runs, finds it claimed and ends.
    Read();
    Join();
    if (!blocks_ || path != path_ || containerStart != start_) return nullptr;
    return std::move(blocks_);
}

}  // namespace isp
