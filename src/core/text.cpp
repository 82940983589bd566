/*
 * Locale-free text helpers that return new strings and keep no state.
 */
#include "core/text.h"

namespace isp {

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string HexDigits(uint32_t value, int n) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (n <= 0) return {};
    std::string r(static_cast<size_t>(n), '0');
    // A 32-bit value has eight digits, so positions further left keep their '0'; 0x1AB with n = 2
    // gives "AB".
    for (int i = n - 1; i >= 0 && i >= n - 8; --i) {
        r[static_cast<size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return r;
}

std::string DecimalText(int64_t value, int width) {
    std::string r = std::to_string(value);
    // Longer numbers stay whole, never cut to the width.
    if (width > 0 && r.size() < static_cast<size_t>(width)) r.insert(0, static_cast<size_t>(width) - r.size(), ' ');
    return r;
}

}  // namespace isp
