/*
 * Hands out zeroed memory and can make its pages present ahead of use. Requests below 2 MiB come
 * from the heap, larger ones from an anonymous mapping, and the shared pointer carries the
 * matching release for either. Prefaulting is a separate, optional step on memory that already
 * exists.
 */
#include "firmware/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace isp {

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

}  // namespace

std::shared_ptr<uint8_t> LargeBuffer(size_t n) {
    if (n < kLargePage) {
        // calloc may return null for a size of 0, which would pass for exhaustion, so an empty
        // request takes one byte.
        void* p = std::calloc(n == 0 ? 1 : n, 1);
        if (!p) throw std::bad_alloc();
        return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
    }
    // Whole large pages at a large-page boundary: a mapping one page longer,
    // its ends given back.
    const size_t length = (n + kLargePage - 1) & ~(kLargePage - 1);
    void* raw = ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    // A base ending in 0x301000 rounds up to 0x400000: 0xFF000 bytes go back in front and 0x101000
    // behind.
    const uintptr_t aligned = (base + kLargePage - 1) & ~(kLargePage - 1);
    if (aligned > base) ::munmap(raw, aligned - base);
    if (const size_t tail = base + length + kLargePage - (aligned + length); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return std::shared_ptr<uint8_t>(reinterpret_cast<uint8_t*>(aligned),
                                    [length](uint8_t* q) { ::munmap(q, length); });
}

void PrefaultForWriting(uint8_t* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, so only pages wholly inside the range are populated.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace isp
