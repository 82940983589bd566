#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

namespace isp {

// The report lengths a HID report descriptor declares. hidraw hands reports
// over as the device sends them; these lengths let the backend write each
// output report at the length the device expects and tell how long its
// longest reports are.
struct HidReportLengths {
    bool numbered = false;  // the device uses report identifiers
    // Bytes per report identifier (0 when the device numbers none), report
    // identifier included: a report of N data bytes counts N + 1.
    std::map<uint8_t, uint16_t> input;
    std::map<uint8_t, uint16_t> output;
    uint16_t LongestInput() const;
    uint16_t LongestOutput() const;
};

// Reads the main items of a report descriptor. Long items are skipped; a
// descriptor cut short yields what was declared before the cut.
HidReportLengths ParseReportDescriptor(const uint8_t* d, size_t n);

}  // namespace isp
