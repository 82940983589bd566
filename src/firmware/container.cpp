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

// One step of a chain in plain registers, as PayloadScrambler::Descramble does
// it: the stored byte at payload offset i in, its clear byte out.
inline uint8_t DescrambleStep(uint32_t& K, uint32_t& C, uint32_t i, uint32_t stored) {
    const uint32_t clear = (stored ^ K) & 0xFFu;
    C = Rotl(C + clear);
    K = Rotl(Rotl(Rotl(K + C) + i) + stored);
    return static_cast<uint8_t>(clear);
}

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
            d[j][k] = DescrambleStep(K[j], C[j], i, s[j][k]);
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
        job.clear[k] = DescrambleStep(K, C, static_cast<uint32_t>(k), job.stored[k]);
    }
    job.ok = C == job.storedCheck;
}

// The blocks still waiting for a chain, longest first. A block shorter than a
// chain takes is descrambled at once, alone.
class BlockQueue {
public:
    explicit BlockQueue(std::span<DescrambleJob*> order) : order_(order) {}
    // The next block with at least `least` bytes; null when none is left.
    DescrambleJob* Take(size_t least) {
        while (next_ < order_.size()) {
            DescrambleJob* job = order_[next_++];
            if (job->n >= least) return job;
            FinishChain(*job, 0, kPayloadKeyStart, kPayloadCheckStart);
        }
        return nullptr;
    }

private:
    std::span<DescrambleJob*> order_;
    size_t next_ = 0;
};

// A chain in plain registers beside the vector lanes. It advances `step`
// bytes at a time; an idle one reads and writes `step` bytes of its own, in
// place, and never ends. The vector code copies three of these into local
// variables around its inner loop, so that their state stays in registers.
struct PlainChain {
    DescrambleJob* job = nullptr;
    uint32_t K = 0, C = 0, i = 0;
    const uint8_t* from = nullptr;
    uint8_t* to = nullptr;
    size_t left = 0, step = 0;

    // Takes the next block with at least `round` bytes, else idles on `idle`.
    void Fill(BlockQueue& queue, size_t round, size_t stepBytes, uint8_t* idle) {
        job = queue.Take(round);
        K = kPayloadKeyStart;
        C = kPayloadCheckStart;
        i = 0;
        from = job ? job->stored : idle;
        to = job ? job->clear : idle;
        left = job ? job->n : SIZE_MAX;
        step = job ? stepBytes : 0;
    }
    // Byte u of the current step.
    void Step(int u) { to[u] = DescrambleStep(K, C, i + static_cast<uint32_t>(u), from[u]); }
    void Advance() {
        from += step;
        to += step;
        i += static_cast<uint32_t>(step);
        left -= step;
    }
    // With less than a round left, the rest one byte after the other, then the
    // next block.
    void FinishIfShort(BlockQueue& queue, size_t round, size_t stepBytes, uint8_t* idle) {
        if (!job || left >= round) return;
        FinishChain(*job, i, K, C);
        Fill(queue, round, stepBytes, idle);
    }
};

// The three plain chains beside the vector lanes, `Step` bytes at a time,
// `Round` bytes a round of the lanes; each idle one on bytes of its own.
template <size_t Step, size_t Round>
struct PlainChains {
    static constexpr int kCount = 3;
    PlainChain chain[kCount];
    uint8_t idle[kCount][Step] = {};

    explicit PlainChains(BlockQueue& queue) {
        for (int q = 0; q < kCount; ++q) chain[q].Fill(queue, Round, Step, idle[q]);
    }
    bool Busy() const { return chain[0].job || chain[1].job || chain[2].job; }
    void FinishShort(BlockQueue& queue) {
        for (int q = 0; q < kCount; ++q) chain[q].FinishIfShort(queue, Round, Step, idle[q]);
    }
};

// The vector lanes' state, W lanes going through their blocks R bytes a round:
// kept in memory between rounds, loaded into vector registers for them.
template <int W, size_t R>
struct LaneSlots {
    alignas(64) uint32_t K[W], C[W], I[W], left[W];
    const uint8_t* from[W];
    uint8_t* to[W];
    DescrambleJob* slot[W] = {};
    // An idle lane reads and writes a row of its own, in place, and never ends.
    alignas(64) uint8_t idleRow[W][R] = {};
    uint32_t active = 0;  // bit j: lane j has a block

    // Gives lane j the next block with at least one round of bytes.
    void Fill(int j, BlockQueue& queue) {
        active &= ~(1u << j);
        slot[j] = queue.Take(R);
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
        left[j] = INT32_MAX;  // never counts as ending
        from[j] = to[j] = idleRow[j];
    }
    // The lanes whose bit is set in `ending` have less than a round left: the
    // rest one byte after the other, then the next block.
    void FinishEnding(uint32_t ending, BlockQueue& queue) {
        for (int j = 0; j < W; ++j) {
            if (!(ending & (1u << j))) continue;
            FinishChain(*slot[j], I[j], K[j], C[j]);
            Fill(j, queue);
        }
    }
    // After a round's rows are stored: busy lanes move on a row.
    void Advance() {
        for (int j = 0; j < W; ++j) {
            const size_t advance = (active >> j) & 1u ? R : 0;
            from[j] += advance;
            to[j] += advance;
        }
    }
};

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
    LaneSlots<kWidth, kRow> lanes;
    BlockQueue queue(order);

    // The plain chains advance eight bytes for each four of the vector lanes,
    // 128 per round.
    constexpr size_t kPlainStep = 8;
    constexpr size_t kPlainRound = 2 * kRow;
    PlainChains<kPlainStep, kPlainRound> plain(queue);
    for (int j = 0; j < kWidth; ++j) lanes.Fill(j, queue);

    const __m512i low = _mm512_set1_epi32(0xFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i row = _mm512_set1_epi32(kRow);
    alignas(64) __m512i columns[kWidth];
    while (lanes.active != 0 || plain.Busy()) {
        __m512i vK = _mm512_load_si512(lanes.K), vC = _mm512_load_si512(lanes.C), vI = _mm512_load_si512(lanes.I);
        __m512i vLeft = _mm512_load_si512(lanes.left);
        // The plain chains' state in local variables, so that it stays in
        // registers.
        PlainChain pa = plain.chain[0], pb = plain.chain[1], pc = plain.chain[2];
        __mmask16 ending = 0;
        // Every busy lane has at least a row left here, every busy plain chain
        // at least a round.
        do {
            for (int j = 0; j < kWidth; ++j) columns[j] = _mm512_loadu_si512(lanes.from[j]);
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
                        pa.Step(u);
                        pb.Step(u);
                        pc.Step(u);
                    }
                }
                columns[t] = clear4;
                pa.Advance();
                pb.Advance();
                pc.Advance();
            }
            Transpose16(columns);
            for (int j = 0; j < kWidth; ++j)
                _mm512_storeu_si512(lanes.to[j], columns[j]);
            lanes.Advance();
            vLeft = _mm512_sub_epi32(vLeft, row);
            ending = _mm512_cmplt_epu32_mask(vLeft, row);
        } while (ending == 0 && pa.left >= kPlainRound && pb.left >= kPlainRound && pc.left >= kPlainRound);
        _mm512_store_si512(lanes.K, vK);
        _mm512_store_si512(lanes.C, vC);
        _mm512_store_si512(lanes.I, vI);
        _mm512_store_si512(lanes.left, vLeft);
        plain.chain[0] = pa;
        plain.chain[1] = pb;
        plain.chain[2] = pc;
        lanes.FinishEnding(static_cast<uint32_t>(ending), queue);
        plain.FinishShort(queue);
    }
}

// The same for processors with 256-bit vector registers only: eight chains in
// one register, rows of 32 bytes, and three plain chains beside them. There is
// no single rotate or three-input logic instruction here, so a vector step
// takes longer, and the plain chains make three steps while the lanes make two.
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256i* r) {
    __m256i t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
    }
    // In each 128-bit half L, u[4k + m] holds value 4L + m of rows 4k to 4k + 3.
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
        u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
        u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
        u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    for (int m = 0; m < 4; ++m) {
        r[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
        r[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
    }
}

__attribute__((target("avx2"), always_inline)) inline __m256i Rotl8(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, 1), _mm256_srli_epi32(v, 31));
}

__attribute__((target("avx2"))) void DescrambleWide8(std::span<DescrambleJob*> order) {
    constexpr int kWidth = 8;
    constexpr size_t kRow = 32;
    LaneSlots<kWidth, kRow> lanes;
    BlockQueue queue(order);

    constexpr size_t kPlainStep = 6;  // per four steps of the lanes
    constexpr size_t kPlainRound = kPlainStep * (kRow / 4);
    PlainChains<kPlainStep, kPlainRound> plain(queue);
    for (int j = 0; j < kWidth; ++j) lanes.Fill(j, queue);

    const __m256i low = _mm256_set1_epi32(0xFF);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i row = _mm256_set1_epi32(kRow);
    alignas(32) __m256i columns[kWidth];
    while (lanes.active != 0 || plain.Busy()) {
        __m256i vK = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.K));
        __m256i vC = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.C));
        __m256i vI = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.I));
        __m256i vLeft = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.left));
        // The plain chains' state in local variables, so that it stays in
        // registers.
        PlainChain pa = plain.chain[0], pb = plain.chain[1], pc = plain.chain[2];
        int ending = 0;
        do {
            for (int j = 0; j < kWidth; ++j)
                columns[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.from[j]));
            Transpose8(columns);
#pragma GCC unroll 1
            for (int t = 0; t < kWidth; ++t) {
                const __m256i stored4 = columns[t];
                __m256i clear4 = _mm256_setzero_si256();
                for (int b = 0; b < 4; ++b) {
                    const __m256i s = _mm256_and_si256(_mm256_srli_epi32(stored4, 8 * b), low);
                    const __m256i p = _mm256_and_si256(_mm256_xor_si256(s, vK), low);
                    clear4 = _mm256_or_si256(clear4, _mm256_slli_epi32(p, 8 * b));
                    vC = Rotl8(_mm256_add_epi32(vC, p));
                    vK = Rotl8(_mm256_add_epi32(vK, vC));
                    vK = Rotl8(_mm256_add_epi32(vK, vI));
                    vK = Rotl8(_mm256_add_epi32(vK, s));
                    vI = _mm256_add_epi32(vI, one);
                }
                for (int u = 0; u < static_cast<int>(kPlainStep); ++u) {
                    pa.Step(u);
                    pb.Step(u);
                    pc.Step(u);
                }
                columns[t] = clear4;
                pa.Advance();
                pb.Advance();
                pc.Advance();
            }
            Transpose8(columns);
            for (int j = 0; j < kWidth; ++j)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.to[j]), columns[j]);
            lanes.Advance();
            vLeft = _mm256_sub_epi32(vLeft, row);
            ending = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(row, vLeft)));
        } while (ending == 0 && pa.left >= kPlainRound && pb.left >= kPlainRound && pc.left >= kPlainRound);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.K), vK);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.C), vC);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.I), vI);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.left), vLeft);
        plain.chain[0] = pa;
        plain.chain[1] = pb;
        plain.chain[2] = pc;
        lanes.FinishEnding(static_cast<uint32_t>(ending), queue);
        plain.FinishShort(queue);
    }
}

bool Wide16Available() { return __builtin_cpu_supports("avx512f"); }
bool Wide8Available() { return __builtin_cpu_supports("avx2"); }
#pragma GCC diagnostic pop
#else
bool Wide16Available() { return false; }
bool Wide8Available() { return false; }
void DescrambleWide(std::span<DescrambleJob*>) {}
void DescrambleWide8(std::span<DescrambleJob*>) {}
#endif

}  // namespace

void DescramblePayloads(std::span<DescrambleJob> jobs, DescrambleLanes lanes) {
    std::vector<DescrambleJob*> order;
    for (DescrambleJob& j : jobs) order.push_back(&j);
    std::stable_sort(order.begin(), order.end(), [](const DescrambleJob* a, const DescrambleJob* b) { return a->n > b->n; });
    // The vector lanes count a block's bytes in 32 bits (payloads are far
    // shorter).
    const bool fits = order.empty() || order.front()->n <= UINT32_MAX / 2;
    if (fits && lanes == DescrambleLanes::Widest && Wide16Available()) {
        DescrambleWide(order);
        return;
    }
    if (fits && lanes != DescrambleLanes::PlainRegisters && Wide8Available()) {
        DescrambleWide8(order);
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
