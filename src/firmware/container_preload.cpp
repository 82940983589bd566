#include "firmware/container_preload.h"

#include <system_error>
#include <utility>

#include "platform/own_executable.h"

namespace isp {

ContainerPreload::ContainerPreload(std::string path, std::optional<uint64_t> containerStart)
    : path_(std::move(path)), setting_(containerStart) {
    try {
        // Until the thread is joined, start_ and blocks_ are its own.
        thread_ = std::thread([this] {
            try {
                start_ = setting_ ? static_cast<int64_t>(*setting_) : static_cast<int64_t>(ExecutableImageEnd(path_));
                auto blocks = std::make_unique<ContainerBlocks>(OpenFileSource(path_), start_);
                blocks->ReadAll();
                blocks_ = std::move(blocks);
            } catch (...) {
                // Out of memory, say: the catalogue reads the file itself and
                // meets the same trouble where it can report it.
                blocks_.reset();
            }
        });
    } catch (const std::system_error&) {
        // No thread could be started: nothing is read ahead.
    }
}

ContainerPreload::~ContainerPreload() { Join(); }

void ContainerPreload::Join() {
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ContainerBlocks> ContainerPreload::Take(const std::string& path, int64_t containerStart) {
    Join();
    if (!blocks_ || path != path_ || containerStart != start_) return nullptr;
    return std::move(blocks_);
}

}  // namespace isp
