#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "firmware/container_format.h"
#include "firmware/large_buffer.h"

namespace isp {

// The buffer that holds the image to program: 16 MiB, one per session, living as
// long as the session. A load puts its payload at offset 0; bytes beyond the
// payload keep whatever an earlier load left there.
struct WorkingImage {
    // Zeroed pages cost nothing until a load touches them.
    WorkingImage() : data_(LargeBuffer(kWorkingImageSize)) {}
    WorkingImage(const WorkingImage&) = delete;
    WorkingImage& operator=(const WorkingImage&) = delete;
    WorkingImage(WorkingImage&&) = default;
    WorkingImage& operator=(WorkingImage&&) = default;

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
    std::shared_ptr<uint8_t> data_;
};

// The bytes of one image's payload, as the catalogue keeps them: in a buffer of
// their own, or in a part of one buffer that the payloads read together at
// start-up share (it lives until the last of them is dropped). A copy is a copy
// of the bytes.
class PayloadBytes {
public:
    PayloadBytes() = default;
    // `size` bytes at `data`, inside the buffer `owner` keeps alive.
    PayloadBytes(std::shared_ptr<uint8_t> owner, uint8_t* data, size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    PayloadBytes(const PayloadBytes& other) { assign(other.begin(), other.end()); }
    PayloadBytes& operator=(const PayloadBytes& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    PayloadBytes(PayloadBytes&& other) noexcept { *this = std::move(other); }
    PayloadBytes& operator=(PayloadBytes&& other) noexcept {
        if (this != &other) {
            owner_ = std::move(other.owner_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t operator[](size_t i) const { return data_[i]; }

    void clear() {
        owner_.reset();
        data_ = nullptr;
        size_ = 0;
    }
    // A buffer of their own holding the bytes [first, last).
    void assign(const uint8_t* first, const uint8_t* last) {
        const size_t n = static_cast<size_t>(last - first);
        std::shared_ptr<uint8_t> own(new uint8_t[n == 0 ? 1 : n], std::default_delete<uint8_t[]>());
        if (n != 0) std::memcpy(own.get(), first, n);
        owner_ = std::move(own);
        data_ = owner_.get();
        size_ = n;
    }

private:
    std::shared_ptr<uint8_t> owner_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace isp
