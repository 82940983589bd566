#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "firmware/working_image.h"

namespace isp {

class OwnExecutable;
class Settings;

// Random access to the bytes of a file (or of a buffer, for tests and fuzzing).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int64_t Size() const = 0;
    // Copies up to n bytes from `offset`; returns how many were copied (0 at or
    // beyond the end, or on an error).
    virtual size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) = 0;
};

// A file opened for reading; null when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);
// A view of bytes owned by the caller.
std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size);

enum class LocateResult {
    Found,      // positioned just behind the block's length field
    NotFound,   // the search reached the end of the file
    ReadError,  // the file could not be read (also in the middle of the search), or a length points backwards
};

// One load from the container: the program's own file, opened afresh for every
// load and closed before the load returns. Nothing of the scan survives it except
// what it leaves in the working image.
class ContainerReader {
public:
    // `source` null means the file could not be opened: every step then fails.
    ContainerReader(std::unique_ptr<ByteSource> source, int64_t containerStart);

    // Finds block n (1-based) by scanning forward from the container start and
    // skipping each earlier block by its declared length; sets BlockLength and
    // BlockKind. n = 0 searches nothing and leaves BlockLength at 0 (Found).
    LocateResult LocateBlock(uint32_t n, WorkingImage& image);

    // Reads the located block's payload into the working image, descrambles it and
    // compares the stored check. A length below 4, a payload longer than the
    // working image or a short read fail. Closes the file in every case.
    bool ReadPayload(WorkingImage& image);

    void Close() { source_.reset(); }
    int64_t Position() const { return pos_; }

private:
    bool ReadByte(uint8_t& b);
    bool ReadExact(uint8_t* dst, size_t n);

    std::unique_ptr<ByteSource> source_;
    int64_t start_;
    int64_t size_ = 0;
    int64_t pos_ = 0;
    // A small read buffer for the marker search: blocks follow one another, so a
    // search usually reads only the 20 bytes of the next header.
    static constexpr size_t kBufferSize = 4096;
    uint8_t buf_[kBufferSize];
    int64_t bufStart_ = 0;
    size_t bufLen_ = 0;
    bool readError_ = false;  // a read inside the file failed during the search
};

// Descrambles n stored bytes in place and tells whether the final check register
// equals `storedCheck`.
bool DescramblePayload(uint8_t* bytes, size_t n, uint32_t storedCheck);

// The offset where the search for the first block begins: the [container] start
// setting, else the end of the executable image as its headers declare it.
int64_t ContainerStartOf(const Settings& settings, OwnExecutable& exe);

// Resource images travel as files beside the program: the resource `name` is the
// file "<name>.data" in the executable's directory, the name matched without
// regard to case. The file holds the scrambled payload followed by its 4-byte
// check; `size` (payload + 4) comes from the caller. Sets BlockLength := size and
// BlockKind := sized. A missing file, a short file or a wrong check fails.
bool ReadResourceImage(OwnExecutable& exe, const std::string& name, int32_t size, WorkingImage& image);
// The same over any byte source (null = missing).
bool ReadResourceImage(ByteSource* source, int32_t size, WorkingImage& image);
// The file a resource name stands for, or "" when there is none.
std::string ResourcePath(const std::string& exePath, const std::string& name);

}  // namespace isp
