#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
    // All the bytes in place, when the source holds them in memory (a mapped
    // file, a buffer), so they can be read without a copy; null otherwise.
    virtual const uint8_t* Bytes() { return nullptr; }
};

// A file opened for reading; its bytes are also offered in place (mapped) where
// the system allows. Null when it cannot be opened.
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
    // The same with the length and kind set in the given variables.
    LocateResult LocateBlock(uint32_t n, int32_t& blockLength, uint8_t& blockKind);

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

// Descrambles n stored bytes into `clear` (which may be `stored` itself) and
// tells whether the final check register equals `storedCheck`.
bool DescramblePayload(const uint8_t* stored, uint8_t* clear, size_t n, uint32_t storedCheck);
inline bool DescramblePayload(uint8_t* bytes, size_t n, uint32_t storedCheck) {
    return DescramblePayload(bytes, bytes, n, storedCheck);
}

// One payload to descramble: `n` stored bytes into `clear`, and whether the
// final check register equals `storedCheck`.
struct DescrambleJob {
    const uint8_t* stored = nullptr;
    uint8_t* clear = nullptr;
    size_t n = 0;
    uint32_t storedCheck = 0;
    bool ok = false;
};
// Descrambles independent payloads side by side, with the result of
// DescramblePayload for each. Within a block every key byte waits for the clear
// byte before it, so one block leaves most of the processor idle; the chains of
// different blocks do not wait for each other. Where the processor has 512-bit
// vector registers, sixteen chains run in one of them, where it has 256-bit
// ones eight, each beside three chains in plain registers; else three run side
// by side in plain registers in about the time of one. `lanes` chooses a
// narrower way than the processor offers (tests and benchmarks compare them).
constexpr size_t kBlocksSideBySide = 3;
enum class DescrambleLanes { Widest, Vectors256, PlainRegisters };
void DescramblePayloads(std::span<DescrambleJob> jobs, DescrambleLanes lanes = DescrambleLanes::Widest);

// The container's blocks read ahead for the catalogue, which loads every block
// in turn at start-up: each block is found as ContainerReader finds it, and at
// the first payload wanted (or at ReadAll) the stored bytes of that block and
// every later one are descrambled side by side (DescramblePayloads) into one
// buffer they share, which the catalogue then keeps (as long as it keeps any of
// them): from the mapped file where it can be mapped, else read into that
// buffer first. The file is opened once for all of them.
class ContainerBlocks {
public:
    ContainerBlocks(std::unique_ptr<ByteSource> source, int64_t containerStart);

    // Finds every block and descrambles every payload now. Touches nothing but
    // this object, so it may run on a thread of its own while nothing else uses
    // the object.
    void ReadAll();

    // As ContainerReader::LocateBlock; a block already found answers from what
    // was found then.
    LocateResult LocateBlock(uint32_t n, WorkingImage& image);
    // As ContainerReader::ReadPayload for the block LocateBlock found last: the
    // clear payload in the working image, and the same bytes in `payload` (empty
    // when the load fails).
    bool ReadPayload(WorkingImage& image, PayloadBytes& payload);

private:
    struct Block {
        LocateResult found = LocateResult::NotFound;
        int32_t length = 0;
        uint8_t kind = 0;
        int64_t payloadAt = 0;
        bool read = false;  // descrambled (or found unreadable)
        bool ok = false;
        PayloadBytes payload;
    };
    // Finds the blocks from n on that are not found yet and descrambles every
    // one not read yet.
    void ReadAhead(uint32_t n);

    std::unique_ptr<ByteSource> source_;
    int64_t start_;
    std::map<uint32_t, Block> blocks_;
    uint32_t current_ = 0;
};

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
