#include "firmware/container.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/settings.h"
#include "core/text.h"
#include "platform/own_executable.h"

namespace isp {

namespace {

class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE* f) : f_(f) {
        if (std::fseek(f_, 0, SEEK_END) == 0) {
            long n = std::ftell(f_);
            size_ = n < 0 ? 0 : n;
        }
    }
    ~FileSource() override { std::fclose(f_); }
    int64_t Size() const override { return size_; }
    size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) override {
        if (offset < 0 || offset >= size_) return 0;
        if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) return 0;
        return std::fread(dst, 1, n, f_);
    }

private:
    std::FILE* f_;
    int64_t size_ = 0;
};

class BufferSource final : public ByteSource {
public:
    BufferSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t Size() const override { return static_cast<int64_t>(size_); }
    size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) override {
        if (offset < 0 || static_cast<uint64_t>(offset) >= size_) return 0;
        size_t k = std::min(n, size_ - static_cast<size_t>(offset));
        std::memcpy(dst, data_ + offset, k);
        return k;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    return std::make_unique<FileSource>(f);
}

std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size) {
    return std::make_unique<BufferSource>(data, size);
}

ContainerReader::ContainerReader(std::unique_ptr<ByteSource> source, int64_t containerStart)
    : source_(std::move(source)), start_(containerStart) {
    if (source_) size_ = source_->Size();
}

bool ContainerReader::ReadByte(uint8_t& b) {
    if (pos_ < 0 || pos_ >= size_) return false;
    if (pos_ < bufStart_ || pos_ >= bufStart_ + static_cast<int64_t>(bufLen_)) {
        bufStart_ = pos_;
        bufLen_ = source_->ReadAt(pos_, buf_, kBufferSize);
        if (bufLen_ == 0) {
            // Short of the end of the file nothing came: the file could not be
            // read there (an I/O error, or it shrank under us). That is no end
            // of the container.
            readError_ = true;
            return false;
        }
    }
    b = buf_[pos_ - bufStart_];
    ++pos_;
    return true;
}

bool ContainerReader::ReadExact(uint8_t* dst, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!ReadByte(dst[k])) return false;
    return true;
}

LocateResult ContainerReader::LocateBlock(uint32_t n, WorkingImage& image) {
    image.BlockLength = 0;
    if (!source_) return LocateResult::ReadError;
    readError_ = false;
    pos_ = start_;
    if (pos_ < 0) return LocateResult::ReadError;

    for (uint32_t k = 1; k <= n; ++k) {
        // Skip the previous block's payload and check as its length declares them;
        // payload bytes are never searched. A length that points backwards cannot
        // be followed: the container is damaged.
        if (image.BlockLength < 0) return LocateResult::ReadError;
        pos_ += image.BlockLength;
        image.BlockLength = 0;

        uint8_t window[kMarkerSize];
        size_t filled = 0;
        do {
            uint8_t b;
            if (!ReadByte(b)) break;  // end of the file
            if (filled < kMarkerSize) {
                window[filled++] = b;
            } else {
                std::memmove(window, window + 1, kMarkerSize - 1);
                window[kMarkerSize - 1] = b;
            }
            if (filled < kMarkerSize) continue;
            for (int kind = 0; kind < kBlockKindCount; ++kind) {
                const auto& m = kBlockMarkers[kind];
                if (std::memcmp(window + 8, m.data() + 8, 8) != 0 || std::memcmp(window, m.data(), 8) != 0)
                    continue;
                uint8_t len[kLengthFieldSize];
                if (!ReadExact(len, sizeof len)) return readError_ ? LocateResult::ReadError : LocateResult::NotFound;
                image.BlockLength = static_cast<int32_t>(LoadLe32(len));
                image.BlockKind = static_cast<uint8_t>(kind);
                break;
            }
            // A marker followed by a length of 0 does not end the search. It stops
            // when fewer than 9 bytes remain behind the current position.
        } while (image.BlockLength == 0 && pos_ + 8 < size_);

        if (readError_) return LocateResult::ReadError;
        if (image.BlockLength == 0) return LocateResult::NotFound;
    }
    return LocateResult::Found;
}

bool DescramblePayload(uint8_t* bytes, size_t n, uint32_t storedCheck) {
    PayloadScrambler sc;
    for (size_t k = 0; k < n; ++k) bytes[k] = sc.Descramble(bytes[k]);
    return sc.C == storedCheck;
}

bool ContainerReader::ReadPayload(WorkingImage& image) {
    bool ok = false;
    if (source_ && image.BlockLength >= 4) {
        size_t n = static_cast<size_t>(image.BlockLength) - 4;
        // A payload longer than the working image is refused, never truncated.
        if (n <= WorkingImage::Size() && pos_ >= 0 && pos_ <= size_) {
            uint8_t* data = image.Data();
            size_t got = n == 0 ? 0 : source_->ReadAt(pos_, data, n);
            uint8_t check[kCheckSize];
            if (got == n && source_->ReadAt(pos_ + static_cast<int64_t>(n), check, kCheckSize) == kCheckSize)
                ok = DescramblePayload(data, n, LoadLe32(check));
        }
    }
    Close();
    return ok;
}

int64_t ContainerStartOf(const Settings& settings, OwnExecutable& exe) {
    if (auto s = settings.ContainerStart()) return static_cast<int64_t>(*s);
    return static_cast<int64_t>(exe.ImageEnd());
}

std::string ResourcePath(const std::string& exePath, const std::string& name) {
    namespace fs = std::filesystem;
    if (name.empty()) return {};
    std::error_code ec;
    fs::path dir = fs::path(exePath).parent_path();
    if (dir.empty()) dir = ".";
    std::string wanted = UpperCase(name + ".data");
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (UpperCase(it->path().filename().string()) == wanted && it->is_regular_file(ec)) return it->path().string();
    }
    return {};
}

bool ReadResourceImage(ByteSource* source, int32_t size, WorkingImage& image) {
    image.BlockLength = size;
    image.BlockKind = kKindSized;
    if (!source || size < 4 || static_cast<size_t>(size) - 4 > WorkingImage::Size()) return false;
    size_t n = static_cast<size_t>(size) - 4;
    // A stream shorter than the size fails the load, and a failed load leaves the
    // working image undefined: there is nothing to gain from descrambling it.
    uint8_t check[kCheckSize];
    if (source->ReadAt(0, image.Data(), n) != n ||
        source->ReadAt(static_cast<int64_t>(n), check, kCheckSize) != kCheckSize)
        return false;
    return DescramblePayload(image.Data(), n, LoadLe32(check));
}

bool ReadResourceImage(OwnExecutable& exe, const std::string& name, int32_t size, WorkingImage& image) {
    std::string path = ResourcePath(exe.Path(), name);
    std::unique_ptr<ByteSource> src = path.empty() ? nullptr : OpenFileSource(path);
    return ReadResourceImage(src.get(), size, image);
}

}  // namespace isp
