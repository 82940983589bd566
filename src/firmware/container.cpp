#include "firmware/container.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/settings.h"
#include "core/text.h"
#include "firmware/large_buffer.h"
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

// A file read with pread, and mapped read-only once its bytes are wanted in
// place (a payload): they are then read where the system's file cache holds
// them, with no copy into the program. The file cache maps large pages at a
// time, so the small reads of the block headers do not go through the mapping.
class FileDescriptorSource final : public ByteSource {
public:
    FileDescriptorSource(int fd, int64_t size) : fd_(fd), size_(size) {}
    ~FileDescriptorSource() override {
        if (map_) ::munmap(map_, static_cast<size_t>(size_));
        ::close(fd_);
    }
    int64_t Size() const override { return size_; }
    size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) override {
        if (offset < 0 || offset >= size_) return 0;
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, dst + done, n - done, offset + static_cast<int64_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        return done;
    }
    const uint8_t* Bytes() override {
        if (!map_ && !mapFailed_) {
            void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
            if (p == MAP_FAILED) mapFailed_ = true;
            else map_ = p;
        }
        return static_cast<const uint8_t*>(map_);
    }

private:
    int fd_;
    int64_t size_;
    void* map_ = nullptr;
    bool mapFailed_ = false;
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
    const uint8_t* Bytes() override { return data_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// Another reader's view of a source it does not own.
class BorrowedSource final : public ByteSource {
public:
    explicit BorrowedSource(ByteSource& source) : source_(source) {}
    int64_t Size() const override { return source_.Size(); }
    size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) override { return source_.ReadAt(offset, dst, n); }
    const uint8_t* Bytes() override { return source_.Bytes(); }

private:
    ByteSource& source_;
};

// The payload scrambler's state for one block being descrambled.
struct Lane {
    const uint8_t* stored;
    uint8_t* clear;
    size_t n;
    uint32_t K = kPayloadKeyStart;
    uint32_t C = kPayloadCheckStart;
    DescrambleJob* job;
};

constexpr uint32_t Rotl(uint32_t v) { return (v << 1) | (v >> 31); }

// The pages of a file mapping made present in one call, so that a pass over
// them takes no page fault per few pages. False where the system cannot, or
// where a page cannot be had (the file shrank under us): the caller then reads
// the bytes with a plain read, which reports such a file as unreadable instead
// of faulting.
bool PrefaultForReading(const uint8_t* p, size_t n) {
#ifdef MADV_POPULATE_READ
    if (n == 0) return true;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
    return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ) == 0;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

// Bytes [from, to) of N lanes, one byte of each lane in turn, as
// PayloadScrambler::Descramble does for one.
template <size_t N>
void RunLanes(Lane* lanes, size_t from, size_t to) {
    uint32_t K[N], C[N];
    const uint8_t* s[N];
    uint8_t* d[N];
    for (size_t j = 0; j < N; ++j) {
        K[j] = lanes[j].K;
        C[j] = lanes[j].C;
        s[j] = lanes[j].stored;
        d[j] = lanes[j].clear;
    }
    for (size_t k = from; k < to; ++k) {
        const uint32_t i = static_cast<uint32_t>(k);
        for (size_t j = 0; j < N; ++j) {
            const uint32_t stored = s[j][k];
            const uint32_t clear = (stored ^ K[j]) & 0xFFu;
            d[j][k] = static_cast<uint8_t>(clear);
            C[j] = Rotl(C[j] + clear);
            K[j] = Rotl(Rotl(Rotl(K[j] + C[j]) + i) + stored);
        }
    }
    for (size_t j = 0; j < N; ++j) {
        lanes[j].K = K[j];
        lanes[j].C = C[j];
    }
}

void RunLanes(Lane* lanes, size_t count, size_t from, size_t to) {
    switch (count) {
    case 3: RunLanes<3>(lanes, from, to); break;
    case 2: RunLanes<2>(lanes, from, to); break;
    case 1: RunLanes<1>(lanes, from, to); break;
    default: break;
    }
}

// The last bytes of a chain, one after the other, from the state a lane left.
void FinishChain(DescrambleJob& job, size_t from, uint32_t K, uint32_t C) {
    for (size_t k = from; k < job.n; ++k) {
        const uint32_t i = static_cast<uint32_t>(k);
        const uint32_t stored = job.stored[k];
        const uint32_t clear = (stored ^ K) & 0xFFu;
        job.clear[k] = static_cast<uint8_t>(clear);
        C = Rotl(C + clear);
        K = Rotl(Rotl(Rotl(K + C) + i) + stored);
    }
    job.ok = C == job.storedCheck;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The compiler's vector intrinsics start some results from an undefined
// register, which its own warning then takes for an uninitialised variable.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Rows r[0..15] of sixteen 32-bit values each become its columns: afterwards
// r[c] holds value c of every former row, row j's in lane j.
__attribute__((target("avx512f"), always_inline)) inline void Transpose16(__m512i* r) {
    __m512i t[16], u[16];
    for (int k = 0; k < 16; k += 2) {
        t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
        t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
    }
    // In every 128-bit quarter L, u[4k + m] holds value 4L + m of rows 4k to
    // 4k + 3.
    for (int k = 0; k < 16; k += 4) {
        u[k] = _mm512_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm512_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm512_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm512_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    for (int m = 0; m < 4; ++m) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44), v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
        const __m512i w0 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44),
                      w1 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
        r[m] = _mm512_shuffle_i32x4(v0, w0, 0x88);
        r[4 + m] = _mm512_shuffle_i32x4(v0, w0, 0xDD);
        r[8 + m] = _mm512_shuffle_i32x4(v1, w1, 0x88);
        r[12 + m] = _mm512_shuffle_i32x4(v1, w1, 0xDD);
    }
}

// Sixteen chains in the 32-bit lanes of one vector register, and three more in
// plain registers beside them. A step of every chain is the same few
// operations, each one a single vector instruction, so sixteen blocks advance
// together; but a vector instruction takes longer than its plain counterpart,
// so a chain in plain registers makes two steps while the vector lanes make
// one. The longest blocks, which bound the time of the whole load, go to the
// three plain chains and the next sixteen to the vector lanes; the two kinds
// run on different parts of the processor, in one loop.
//
// The vector lanes go through their blocks 64 bytes at a time: the 64 stored
// bytes of each lane are loaded as one row and the sixteen rows turned into
// columns, so that each column holds four stored bytes of every lane; the
// clear columns are turned back into rows and stored the same way. (Fetching
// four bytes of sixteen places per step instead costs more than the steps.)
// A lane whose block has fewer than 64 bytes left finishes it alone and takes
// the next block, the longest still waiting; a plain chain does the same below
// 128 bytes. Block lengths and offsets are counted in 32 bits.
__attribute__((target("avx512f"))) void DescrambleWide(std::span<DescrambleJob*> order) {
    constexpr int kWidth = 16;
    constexpr size_t kRow = 64;  // stored bytes of one lane per round
    alignas(64) uint32_t K[kWidth], C[kWidth], I[kWidth], left[kWidth];
    const uint8_t* from[kWidth];
    uint8_t* to[kWidth];
    DescrambleJob* slot[kWidth] = {};
    // An idle lane reads and writes 64 bytes of its own, in place, and never ends.
    alignas(64) uint8_t idleRow[kWidth][kRow] = {};
    uint32_t active = 0;
    size_t next = 0;
    // The next block that has at least `least` bytes; shorter ones are done at
    // once. Null when none is left.
    auto take = [&](size_t least) -> DescrambleJob* {
        while (next < order.size()) {
            DescrambleJob* job = order[next++];
            if (job->n >= least) return job;
            FinishChain(*job, 0, kPayloadKeyStart, kPayloadCheckStart);
        }
        return nullptr;
    };

    // The plain chains advance eight bytes for each four of the vector lanes,
    // 128 per round. An idle one reads and writes eight bytes of its own, in
    // place, and never ends.
    constexpr int kPlain = 3;
    constexpr size_t kPlainStep = 8;
    constexpr size_t kPlainRound = 2 * kRow;
    uint8_t idle[kPlain][kPlainStep] = {};
    struct Plain {
        DescrambleJob* job;
        uint32_t K, C, i;
        const uint8_t* from;
        uint8_t* to;
        size_t left, step;
    } plain[kPlain];
    auto fillPlain = [&](int q) {
        Plain& c = plain[q];
        c.job = take(kPlainRound);
        c.K = kPayloadKeyStart;
        c.C = kPayloadCheckStart;
        c.i = 0;
        c.from = c.job ? c.job->stored : idle[q];
        c.to = c.job ? c.job->clear : idle[q];
        c.left = c.job ? c.job->n : SIZE_MAX;
        c.step = c.job ? kPlainStep : 0;
    };
    for (int q = 0; q < kPlain; ++q) fillPlain(q);

    // Gives vector lane j the next block with at least one round of bytes.
    auto fill = [&](int j) {
        active &= ~(1u << j);
        slot[j] = take(kRow);
        if (DescrambleJob* job = slot[j]) {
            K[j] = kPayloadKeyStart;
            C[j] = kPayloadCheckStart;
            I[j] = 0;
            left[j] = static_cast<uint32_t>(job->n);
            from[j] = job->stored;
            to[j] = job->clear;
            active |= 1u << j;
            return;
        }
        K[j] = C[j] = I[j] = 0;
        left[j] = ~0u;  // never counts as ending
        from[j] = to[j] = idleRow[j];
    };
    for (int j = 0; j < kWidth; ++j) fill(j);
    auto plainBusy = [&] { return plain[0].job || plain[1].job || plain[2].job; };

    const __m512i low = _mm512_set1_epi32(0xFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i row = _mm512_set1_epi32(kRow);
    alignas(64) __m512i columns[kWidth];
    while (active != 0 || plainBusy()) {
        __m512i vK = _mm512_load_si512(K), vC = _mm512_load_si512(C), vI = _mm512_load_si512(I);
        __m512i vLeft = _mm512_load_si512(left);
        // The plain chains' state in local variables, so that it stays in
        // registers.
        uint32_t aK = plain[0].K, aC = plain[0].C, ai = plain[0].i;
        uint32_t bK = plain[1].K, bC = plain[1].C, bi = plain[1].i;
        uint32_t cK = plain[2].K, cC = plain[2].C, ci = plain[2].i;
        const uint8_t *aFrom = plain[0].from, *bFrom = plain[1].from, *cFrom = plain[2].from;
        uint8_t *aTo = plain[0].to, *bTo = plain[1].to, *cTo = plain[2].to;
        size_t aLeft = plain[0].left, bLeft = plain[1].left, cLeft = plain[2].left;
        const size_t aStep = plain[0].step, bStep = plain[1].step, cStep = plain[2].step;
        auto step = [](uint32_t& K, uint32_t& C, uint32_t i, const uint8_t* from, uint8_t* to, int u) {
            const uint32_t stored = from[u];
            const uint32_t clear = (stored ^ K) & 0xFFu;
            to[u] = static_cast<uint8_t>(clear);
            C = Rotl(C + clear);
            K = Rotl(Rotl(Rotl(K + C) + (i + static_cast<uint32_t>(u))) + stored);
        };
        __mmask16 ending = 0;
        // Every busy lane has at least a row left here, every busy plain chain
        // at least a round.
        do {
            for (int j = 0; j < kWidth; ++j) columns[j] = _mm512_loadu_si512(from[j]);
            Transpose16(columns);
#pragma GCC unroll 1
            for (int t = 0; t < kWidth; ++t) {
                const __m512i stored4 = columns[t];
                __m512i clear4 = _mm512_setzero_si512();
                for (int b = 0; b < 4; ++b) {
                    const __m512i s = _mm512_and_si512(_mm512_srli_epi32(stored4, 8 * b), low);
                    // (s ^ K) & 0xFF in one instruction: 0x28 is the truth table of
                    // (a ^ b) & c.
                    const __m512i p = _mm512_ternarylogic_epi32(s, vK, low, 0x28);
                    clear4 = _mm512_or_si512(clear4, _mm512_slli_epi32(p, 8 * b));
                    vC = _mm512_rol_epi32(_mm512_add_epi32(vC, p), 1);
                    vK = _mm512_rol_epi32(_mm512_add_epi32(vK, vC), 1);
                    vK = _mm512_rol_epi32(_mm512_add_epi32(vK, vI), 1);
                    vK = _mm512_rol_epi32(_mm512_add_epi32(vK, s), 1);
                    vI = _mm512_add_epi32(vI, one);
                    for (int u = 2 * b; u < 2 * b + 2; ++u) {
                        step(aK, aC, ai, aFrom, aTo, u);
                        step(bK, bC, bi, bFrom, bTo, u);
                        step(cK, cC, ci, cFrom, cTo, u);
                    }
                }
                columns[t] = clear4;
                aFrom += aStep, aTo += aStep, ai += static_cast<uint32_t>(aStep), aLeft -= aStep;
                bFrom += bStep, bTo += bStep, bi += static_cast<uint32_t>(bStep), bLeft -= bStep;
                cFrom += cStep, cTo += cStep, ci += static_cast<uint32_t>(cStep), cLeft -= cStep;
            }
            Transpose16(columns);
            for (int j = 0; j < kWidth; ++j) {
                _mm512_storeu_si512(to[j], columns[j]);
                // An idle lane stays on its own row.
                const size_t advance = (active >> j) & 1u ? kRow : 0;
                from[j] += advance;
                to[j] += advance;
            }
            vLeft = _mm512_sub_epi32(vLeft, row);
            ending = _mm512_cmplt_epu32_mask(vLeft, row);
        } while (ending == 0 && aLeft >= kPlainRound && bLeft >= kPlainRound && cLeft >= kPlainRound);
        _mm512_store_si512(K, vK);
        _mm512_store_si512(C, vC);
        _mm512_store_si512(I, vI);
        _mm512_store_si512(left, vLeft);
        plain[0] = {plain[0].job, aK, aC, ai, aFrom, aTo, aLeft, aStep};
        plain[1] = {plain[1].job, bK, bC, bi, bFrom, bTo, bLeft, bStep};
        plain[2] = {plain[2].job, cK, cC, ci, cFrom, cTo, cLeft, cStep};
        for (int j = 0; j < kWidth; ++j) {
            if (!(ending & (1u << j))) continue;
            FinishChain(*slot[j], I[j], K[j], C[j]);
            fill(j);
        }
        for (int q = 0; q < kPlain; ++q) {
            Plain& x = plain[q];
            if (!x.job || x.left >= kPlainRound) continue;
            FinishChain(*x.job, x.i, x.K, x.C);
            fillPlain(q);
        }
    }
}

bool WideChainsAvailable() { return __builtin_cpu_supports("avx512f"); }
#pragma GCC diagnostic pop
#else
bool WideChainsAvailable() { return false; }
void DescrambleWide(std::span<DescrambleJob*>) {}
#endif

}  // namespace

void DescramblePayloads(std::span<DescrambleJob> jobs, bool wide) {
    std::vector<DescrambleJob*> order;
    for (DescrambleJob& j : jobs) order.push_back(&j);
    std::stable_sort(order.begin(), order.end(), [](const DescrambleJob* a, const DescrambleJob* b) { return a->n > b->n; });
    // The vector lanes count a block's bytes in 32 bits (payloads are far
    // shorter).
    const bool fits = order.empty() || order.front()->n <= UINT32_MAX / 2;
    if (wide && fits && WideChainsAvailable()) {
        DescrambleWide(order);
        return;
    }
    // Three chains side by side keep their state, pointers and position in the
    // processor's registers; a fourth runs out of them and is slower than three.
    // Blocks of like length go together, so that few bytes are left to a lane
    // running alone.
    constexpr size_t kLanes = kBlocksSideBySide;
    for (size_t g = 0; g < order.size(); g += kLanes) {
        Lane lanes[kLanes];
        size_t count = 0;
        for (size_t j = g; j < std::min(order.size(), g + kLanes); ++j)
            lanes[count++] = Lane{order[j]->stored, order[j]->clear, order[j]->n, kPayloadKeyStart, kPayloadCheckStart, order[j]};
        // The lanes (longest first) run side by side up to the end of the
        // shortest; a finished lane leaves and the rest go on.
        size_t done = 0;
        while (count > 0) {
            const size_t until = lanes[count - 1].n;
            RunLanes(lanes, count, done, until);
            done = until;
            while (count > 0 && lanes[count - 1].n == done) {
                Lane& l = lanes[--count];
                l.job->ok = l.C == l.job->storedCheck;
            }
        }
    }
}

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return std::make_unique<FileDescriptorSource>(fd, static_cast<int64_t>(st.st_size));
    // Not a plain file (or an empty one): read it through the C library.
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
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
    return LocateBlock(n, image.BlockLength, image.BlockKind);
}

LocateResult ContainerReader::LocateBlock(uint32_t n, int32_t& blockLength, uint8_t& blockKind) {
    blockLength = 0;
    if (!source_) return LocateResult::ReadError;
    readError_ = false;
    pos_ = start_;
    if (pos_ < 0) return LocateResult::ReadError;

    for (uint32_t k = 1; k <= n; ++k) {
        // Skip the previous block's payload and check as its length declares them;
        // payload bytes are never searched. A length that points backwards cannot
        // be followed: the container is damaged.
        if (blockLength < 0) return LocateResult::ReadError;
        pos_ += blockLength;
        blockLength = 0;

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
                blockLength = static_cast<int32_t>(LoadLe32(len));
                blockKind = static_cast<uint8_t>(kind);
                break;
            }
            // A marker followed by a length of 0 does not end the search. It stops
            // when fewer than 9 bytes remain behind the current position.
        } while (blockLength == 0 && pos_ + 8 < size_);

        if (readError_) return LocateResult::ReadError;
        if (blockLength == 0) return LocateResult::NotFound;
    }
    return LocateResult::Found;
}

bool DescramblePayload(const uint8_t* stored, uint8_t* clear, size_t n, uint32_t storedCheck) {
    // Each key byte depends on the clear byte before it through the check
    // register, so a block is descrambled one byte after the other; the loop
    // keeps the whole state in registers.
    PayloadScrambler sc;
    for (size_t k = 0; k < n; ++k) clear[k] = sc.Descramble(stored[k]);
    return sc.C == storedCheck;
}

bool ContainerReader::ReadPayload(WorkingImage& image) {
    bool ok = false;
    if (source_ && image.BlockLength >= 4) {
        size_t n = static_cast<size_t>(image.BlockLength) - 4;
        // A payload longer than the working image is refused, never truncated.
        if (n <= WorkingImage::Size() && pos_ >= 0 && pos_ <= size_) {
            uint8_t* data = image.Data();
            if (const uint8_t* bytes = source_->Bytes()) {
                // Straight from the file's bytes into the working image: one pass.
                if (static_cast<uint64_t>(pos_) + n + kCheckSize <= static_cast<uint64_t>(size_))
                    ok = DescramblePayload(bytes + pos_, data, n, LoadLe32(bytes + pos_ + n));
            } else {
                uint8_t check[kCheckSize];
                size_t got = n == 0 ? 0 : source_->ReadAt(pos_, data, n);
                if (got == n && source_->ReadAt(pos_ + static_cast<int64_t>(n), check, kCheckSize) == kCheckSize)
                    ok = DescramblePayload(data, n, LoadLe32(check));
            }
        }
    }
    Close();
    return ok;
}

ContainerBlocks::ContainerBlocks(std::unique_ptr<ByteSource> source, int64_t containerStart)
    : source_(std::move(source)), start_(containerStart) {}

LocateResult ContainerBlocks::LocateBlock(uint32_t n, WorkingImage& image) {
    current_ = n;
    if (!source_) {
        image.BlockLength = 0;
        return LocateResult::ReadError;
    }
    if (auto it = blocks_.find(n); it != blocks_.end() && it->second.read && it->second.found == LocateResult::Found) {
        image.BlockLength = it->second.length;
        image.BlockKind = it->second.kind;
        return it->second.found;
    }
    ContainerReader reader(std::make_unique<BorrowedSource>(*source_), start_);
    const LocateResult found = reader.LocateBlock(n, image);
    Block& b = blocks_[n];
    b.found = found;
    b.length = image.BlockLength;
    b.kind = image.BlockKind;
    b.payloadAt = reader.Position();
    return found;
}

void ContainerBlocks::ReadAll() {
    if (source_) ReadAhead(1);
}

void ContainerBlocks::ReadAhead(uint32_t n) {
    const int64_t size = source_->Size();
    // The blocks from n on, found; those with a payload to read.
    std::vector<Block*> wanted;
    size_t total = 0;
    constexpr size_t kSpacing = 64;  // each payload starts a cache line of its own
    for (uint32_t k = n;; ++k) {
        if (!blocks_.contains(k)) {
            int32_t length = 0;
            uint8_t kind = 0;
            ContainerReader reader(std::make_unique<BorrowedSource>(*source_), start_);
            const LocateResult found = reader.LocateBlock(k, length, kind);
            if (found != LocateResult::Found) break;
            Block& b = blocks_[k];
            b.found = found;
            b.length = length;
            b.kind = kind;
            b.payloadAt = reader.Position();
        }
        Block& b = blocks_[k];
        if (b.read) continue;
        b.read = true;
        b.ok = false;
        if (b.found != LocateResult::Found || b.length < 4) continue;
        const size_t payload = static_cast<size_t>(b.length) - 4;
        // A payload longer than the working image is refused, never truncated.
        if (payload > WorkingImage::Size() || b.payloadAt < 0 ||
            static_cast<uint64_t>(b.payloadAt) + payload + kCheckSize > static_cast<uint64_t>(size))
            continue;
        wanted.push_back(&b);
        total += (payload + kSpacing - 1) & ~(kSpacing - 1);
    }

    // One buffer for all of them, its pages made present in one call.
    const std::shared_ptr<uint8_t> buffer = LargeBuffer(total);
    PrefaultForWriting(buffer.get(), total);
    const uint8_t* mapped = source_->Bytes();
    std::vector<DescrambleJob> jobs;
    std::vector<Block*> owners;
    size_t at = 0;
    for (Block* b : wanted) {
        const size_t payload = static_cast<size_t>(b->length) - 4;
        b->payload = PayloadBytes(buffer, buffer.get() + at, payload);
        at += (payload + kSpacing - 1) & ~(kSpacing - 1);
        // Where the file is mapped, the stored bytes are descrambled from the
        // file's pages straight into the buffer the catalogue keeps; else they
        // are read into that buffer and descrambled in place.
        if (mapped && PrefaultForReading(mapped + b->payloadAt, payload + kCheckSize)) {
            const uint8_t* stored = mapped + b->payloadAt;
            jobs.push_back({stored, b->payload.data(), payload, LoadLe32(stored + payload)});
            owners.push_back(b);
            continue;
        }
        uint8_t check[kCheckSize];
        if ((payload != 0 && source_->ReadAt(b->payloadAt, b->payload.data(), payload) != payload) ||
            source_->ReadAt(b->payloadAt + static_cast<int64_t>(payload), check, kCheckSize) != kCheckSize)
            continue;
        jobs.push_back({b->payload.data(), b->payload.data(), payload, LoadLe32(check)});
        owners.push_back(b);
    }
    DescramblePayloads(jobs);
    for (size_t j = 0; j < jobs.size(); ++j) owners[j]->ok = jobs[j].ok;
}

bool ContainerBlocks::ReadPayload(WorkingImage& image, PayloadBytes& payload) {
    payload.clear();
    auto it = blocks_.find(current_);
    if (!source_ || it == blocks_.end() || it->second.found != LocateResult::Found) return false;
    if (!it->second.read) ReadAhead(current_);
    Block& b = it->second;
    const bool ok = b.ok;
    if (ok) {
        std::copy(b.payload.begin(), b.payload.end(), image.Data());
        payload = std::move(b.payload);
    }
    blocks_.erase(it);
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
