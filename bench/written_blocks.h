#pragma once
// Whether a simulated device's flash holds what the program was to write.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/size_classes.h"

namespace isp::bench {

// The blocks the program writes hold the image (the layouts whose check table
// and record lie beyond the written blocks keep those as the erase left them).
inline bool WrittenBlocksHold(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image,
                              uint32_t sizeClass) {
    const WriteLayout& w = WriteLayoutFor(sizeClass);
    const size_t from = 128 * size_t{w.firstBlock};
    const size_t to = std::min(image.size(), 128 * size_t{w.blocks});
    return from <= to && flash.size() >= to &&
           std::equal(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to),
                      flash.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace isp::bench
