#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "firmware/container_format.h"

namespace isp {

// The buffer that holds the image to program: 16 MiB, one per session, living as
// long as the session. A load puts its payload at offset 0; bytes beyond the
// payload keep whatever an earlier load left there.
struct WorkingImage {
    WorkingImage() : data_(static_cast<uint8_t*>(std::calloc(kWorkingImageSize, 1))) {
        // Zeroed pages from calloc cost nothing until a load touches them.
        if (!data_) std::abort();
    }

    uint8_t* Data() { return data_.get(); }
    const uint8_t* Data() const { return data_.get(); }
    static constexpr size_t Size() { return kWorkingImageSize; }

    // Payload length as the length field declares it (BlockLength - 4), 0 when the
    // field is below 4; never more than the buffer holds.
    size_t PayloadLength() const {
        if (BlockLength < 4) return 0;
        size_t n = static_cast<size_t>(BlockLength) - 4;
        return n < kWorkingImageSize ? n : kWorkingImageSize;
    }

    int32_t BlockLength = 0;  // payload + 4, as the block's length field says
    uint8_t BlockKind = 0;    // kKindSized, kKindRecordAtEnd or kKindRecordAtStart

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> data_;
};

// An allocator whose elements start uninitialised: a payload buffer is filled
// by the descrambler straight away, and zeroing it first would be a pass over
// memory for nothing.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The bytes of one image's payload, as the catalogue keeps them.
using PayloadBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

}  // namespace isp
