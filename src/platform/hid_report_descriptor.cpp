/*
 * Walks a HID report descriptor item by item and adds up the bits each report identifier carries
 * in each direction. Global items change a running state, and each Input or Output item adds size
 * times count to the identifier in force, so one report may be built from many items. After the
 * walk the sums become byte lengths, which LongestInput and LongestOutput search on request.
 */
#include "platform/hid_report_descriptor.h"

#include <vector>

namespace isp {

namespace {

// Item prefixes: bits 0-1 the data size (3 means 4 bytes), bits 2-3 the type,
// bits 4-7 the tag.
constexpr uint8_t kTypeMain = 0, kTypeGlobal = 1;
constexpr uint8_t kMainInput = 0x8, kMainOutput = 0x9;
constexpr uint8_t kGlobalReportSize = 0x7, kGlobalReportId = 0x8, kGlobalReportCount = 0x9;
constexpr uint8_t kGlobalPush = 0xA, kGlobalPop = 0xB;
constexpr uint8_t kLongItem = 0xFE;

// The global items in force: each value holds for the main items that follow until another item or
// a pop replaces it.
struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint8_t reportId = 0;
};

uint16_t Longest(const std::map<uint8_t, uint16_t>& m) {
    uint16_t r = 0;
    for (const auto& [id, n] : m)
        if (n > r) r = n;
    return r;
}

}  // namespace

uint16_t HidReportLengths::LongestInput() const { return Longest(input); }
uint16_t HidReportLengths::LongestOutput() const { return Longest(output); }

HidReportLengths ParseReportDescriptor(const uint8_t* d, size_t n) {
    HidReportLengths out;
    Globals g;
    std::vector<Globals> stack;
    std::map<uint8_t, uint32_t> inputBits, outputBits;
    size_t i = 0;
    while (i < n) {
        const uint8_t prefix = d[i];
        if (prefix == kLongItem) {
            if (i + 1 >= n) break;
            // A long item has a three-byte head (prefix, data size, tag) before its data.
            i += 3 + d[i + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > n) break;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        const uint8_t type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == kTypeGlobal) {
            switch (tag) {
                case kGlobalReportSize: g.reportSize = value; break;
                case kGlobalReportCount: g.reportCount = value; break;
                case kGlobalReportId:
                    g.reportId = static_cast<uint8_t>(value);
                    out.numbered = true;
                    break;
                case kGlobalPush: stack.push_back(g); break;
                case kGlobalPop:
                    // A pop without a matching push leaves the state as it is.
                    if (!stack.empty()) {
                        g = stack.back();
                        stack.pop_back();
                    }
                    break;
                default: break;
            }
        } else if (type == kTypeMain && (tag == kMainInput || tag == kMainOutput)) {
            auto& bits = tag == kMainInput ? inputBits : outputBits;
            // Adds rather than assigns: 8 fields of 1 bit, then 2 of 8 bits, make 24 bits.
            bits[g.reportId] += g.reportSize * g.reportCount;
        }
        i += 1 + size;
    }
    auto bytes = [](const std::map<uint8_t, uint32_t>& bits, std::map<uint8_t, uint16_t>& to) {
        for (const auto& [id, b] : bits) {
            // Rounds up to whole bytes and adds the identifier byte, also for unnumbered reports:
            // 24 bits give 4, 25 give 5.
            const uint32_t total = (b + 7) / 8 + 1;
            to[id] = static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total);
        }
    };
    bytes(inputBits, out.input);
    bytes(outputBits, out.output);
    return out;
}

}  // namespace isp
