/*
 * Finds where an executable's own image ends by reading only its headers. FileExecutable fixes its
 * path on construction, and each ImageEnd call opens and reads that file anew. The magic bytes
 * choose between the ELF and PE calculations.
 */
#include "platform/own_executable.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <vector>

namespace isp {

namespace {

std::string SelfPath() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, hence the byte kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

bool ReadAt(std::ifstream& f, uint64_t off, void* dst, size_t n) {
    // An earlier short read leaves the stream in a failed state, in which seeking would fail too.
    f.clear();
    f.seekg(static_cast<std::streamoff>(off));
    f.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    return static_cast<size_t>(f.gcount()) == n;
}

// Little-endian whatever the host's byte order: 34 12 gives 0x1234.
uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t ExecutableImageEnd(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return 0;
    uint8_t h[64] = {};
    if (!ReadAt(f, 0, h, sizeof h)) return 0;

    if (std::memcmp(h, "\x7f" "ELF", 4) == 0 && h[5] == 1 /* little-endian */) {
        if (h[4] == 2)  // 64-bit
            return Le(h + 0x28, 8) + Le(h + 0x3C, 2) * Le(h + 0x3A, 2);
        if (h[4] == 1)  // 32-bit
            return Le(h + 0x20, 4) + Le(h + 0x30, 2) * Le(h + 0x2E, 2);
        return 0;
    }
    if (h[0] == 'M' && h[1] == 'Z') {
        uint64_t pe = Le(h + 0x3C, 4);
        uint8_t coff[24];
        if (!ReadAt(f, pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return 0;
        uint64_t sections = Le(coff + 6, 2);
        // The section table follows the 4-byte signature, the 20-byte COFF header and the optional
        // header, whose size varies.
        uint64_t table = pe + 24 + Le(coff + 20, 2);
        uint64_t end = 0;
        for (uint64_t i = 0; i < sections; ++i) {
            uint8_t s[40];
            if (!ReadAt(f, table + 40 * i, s, sizeof s)) return 0;
            uint64_t e = Le(s + 20, 4) + Le(s + 16, 4);
            // Takes the maximum, so the table's order does not matter.
            if (e > end) end = e;
        }
        return end;
    }
    return 0;
}

FileExecutable::FileExecutable() : path_(SelfPath()) {}
FileExecutable::FileExecutable(std::string path) : path_(std::move(path)) {}
uint64_t FileExecutable::ImageEnd() { return ExecutableImageEnd(path_); }

}  // namespace isp
