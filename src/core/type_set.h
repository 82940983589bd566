#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace isp {

// A set of 16-bit device-type codes (or loader kind codes), written as the
// device lists are kept: inclusive ranges. {{5, 5}, {28, 30}} holds 5, 28, 29
// and 30. Sets are built at compile time; a set with more ranges than fit does
// not compile.
struct TypeRange {
    uint16_t first;
    uint16_t last;
};

class TypeSet {
public:
    static constexpr int kMaxRanges = 48;

    constexpr TypeSet() = default;
    constexpr TypeSet(std::initializer_list<TypeRange> ranges) {
        for (const TypeRange& r : ranges) {
            if (count_ == kMaxRanges || r.first > r.last) throw "a type set holds at most 48 ascending ranges";
            ranges_[count_++] = r;
        }
    }

    constexpr bool Has(uint16_t code) const {
        for (int i = 0; i < count_; ++i)
            if (code >= ranges_[i].first && code <= ranges_[i].last) return true;
        return false;
    }
    constexpr bool Empty() const { return count_ == 0; }

    // How many codes the set holds (a code in two ranges counts twice).
    constexpr size_t Size() const {
        size_t n = 0;
        for (int i = 0; i < count_; ++i) n += size_t{ranges_[i].last} - ranges_[i].first + 1;
        return n;
    }

    // Calls `f(code)` for every code, range by range.
    template <typename F>
    constexpr void ForEach(F&& f) const {
        for (int i = 0; i < count_; ++i)
            for (uint32_t c = ranges_[i].first; c <= ranges_[i].last; ++c) f(static_cast<uint16_t>(c));
    }

private:
    int count_ = 0;
    TypeRange ranges_[kMaxRanges]{};
};

}  // namespace isp
