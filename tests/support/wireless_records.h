#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace isp::test {

// Where a wireless controller's image keeps the seven-byte record of each
// embedded wireless device firmware, and the model code each place expects, as
// the controller firmware lays them out (written out here independently of the
// program's own table).
struct RecordPlace {
    uint32_t offset;
    uint8_t code;
    uint8_t modelIndex;
};

inline std::vector<RecordPlace> WirelessRecordPlaces() {
    std::vector<RecordPlace> p;
    for (uint8_t e = 0; e <= 20; ++e) p.push_back({0x64830u + 0x7020u * e, e, e});
    const std::vector<RecordPlace> later = {
        {0xFFAD0, 21, 21},  {0x10CB30, 24, 24}, {0x11AB50, 25, 25}, {0x121B90, 27, 27}, {0x128BB0, 28, 28},
        {0x12FBD0, 29, 29}, {0x136BF0, 30, 30}, {0x13DC10, 31, 31}, {0x144C30, 32, 32}, {0x14BC50, 33, 33},
        {0x152C70, 34, 34}, {0x159C90, 35, 35}, {0x160CB0, 36, 36}, {0x167CD0, 37, 37}, {0x175CF0, 38, 38},
        {0x17CD30, 40, 40}, {0x4E3F0, 28, 252}, {0x5D810, 38, 246},
    };
    p.insert(p.end(), later.begin(), later.end());
    return p;
}

// A controller image long enough to hold every record.
constexpr size_t kWirelessImageLength = 0x180000;

inline uint8_t Bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// The record of entry `e`: version (e mod 10).(e + 1), built 20yy-mm-dd with
// yy = 10 + e mod 10, mm = 1 + e mod 12, dd = 1 + e, so each entry's line can be
// told apart. Entries listed in `wrongCode` carry a code their place does not
// expect.
inline std::string WirelessRecord(size_t e, const RecordPlace& place, bool wrongCode = false) {
    std::string r;
    r.push_back(static_cast<char>(wrongCode ? place.code + 100 : place.code));
    r.push_back(static_cast<char>(e % 10));
    r.push_back(static_cast<char>(Bcd(static_cast<unsigned>(e + 1))));
    r.push_back(static_cast<char>(0x20));
    r.push_back(static_cast<char>(Bcd(static_cast<unsigned>(10 + e % 10))));
    r.push_back(static_cast<char>(Bcd(static_cast<unsigned>(1 + e % 12))));
    r.push_back(static_cast<char>(Bcd(static_cast<unsigned>(1 + e))));
    return r;
}

// The text the Info command shows after the model name for entry `e`.
inline std::string WirelessVersionText(size_t e) {
    char s[32];
    std::snprintf(s, sizeof s, "v%zu.%02zu 20%02zu-%02zu-%02zu", e % 10, (e + 1) % 100, 10 + e % 10, 1 + e % 12,
                  (1 + e) % 100);
    return s;
}

// {offset, record} for every entry, for an image maker's patches.
inline std::vector<std::pair<size_t, std::string>> WirelessRecordPatches(const std::vector<size_t>& wrongCode = {}) {
    std::vector<std::pair<size_t, std::string>> patches;
    const auto places = WirelessRecordPlaces();
    for (size_t e = 0; e < places.size(); ++e) {
        bool wrong = false;
        for (size_t w : wrongCode) wrong = wrong || w == e;
        patches.emplace_back(places[e].offset, WirelessRecord(e, places[e], wrong));
    }
    return patches;
}

}  // namespace isp::test
