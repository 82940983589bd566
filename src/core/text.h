#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace isp {

// Texts throughout are byte strings of at most 255 bytes (messages, captions, port
// names, version texts, command bodies); comparisons are bytewise.
constexpr size_t kMaxText = 255;

// Upper-cases ASCII letters only; every other byte stays as it is.
std::string UpperCase(std::string_view s);
// Exactly n upper-case hexadecimal digits, most significant first, zero-filled,
// higher digits dropped.
std::string HexDigits(uint32_t value, int n);
// The value in decimal, right-aligned in `width` characters (0 = no padding).
std::string DecimalText(int64_t value, int width);

// Wrap-around arithmetic: counters that wrap (catalogue index, tick differences,
// run-tag bytes) are taken modulo 2^width, never reported as overflow.
template <typename T>
constexpr T WrapAdd(T a, T b) { return static_cast<T>(a + b); }
template <typename T>
constexpr T WrapSub(T a, T b) { return static_cast<T>(a - b); }

}  // namespace isp
