/*
 * Constant line settings for the entry routines that try several speeds, handed out as views or
 * pointers into static storage, so callers have nothing to free.
 */
#include "engine/entry_tables.h"

namespace isp {

namespace {

constexpr CyclingAttempt kCyclingAttempts[] = {
    {19200, 0x9832, 0}, {9600, 0x3066, 3}, {4800, 0x9832, 3},
    {19200, 0x9832, 0}, {9600, 0x3066, 12}, {4800, 0x9832, 12},
};

// An attempt's order and `count` matter: kind 49 is tried at 115200 / 24 = 4800, then at 115200 /
// 6 = 19200. TablePhraseEntry stops at `count`, so a second attempt added without raising it is
// not sent. The word bytes 0x9A, 0x0E become BaudWord 0x0E9A.
constexpr TablePhraseParams kTablePhrases[] = {
    {{{21, 21}, {52, 52}}, true, 24, {{24, 'N', {0xDB, 0x00}}}, 1},
    {{{22, 23}}, true, 24, {{3, 'N', {0xC0, 0x00}}}, 1},
    {{{35, 35}}, true, 1, {{1, 'N', {0x9A, 0x0E}}}, 1},
    {{{49, 49}}, true, 24, {{24, 'N', {0xDB, 0x00}}, {6, 'N', {0xC9, 0x00}}}, 2},
    {{{65, 65}}, true, 6, {{12, 'N', {0xFF, 0xB2}}}, 1},
    // The phrase goes out with even parity; the loader answers without.
    {{{92, 92}}, true, 24, {{6, 'E', {0xC9, 0x00}}, {24, 'E', {0xDB, 0x00}}}, 2},
    {{{102, 102}, {123, 123}}, false, 1, {{1, 'N', {0x9A, 0x0E}}}, 1},
    {{{103, 103}}, true, 1, {{1, 'N', {0x9A, 0x0F}}}, 1},
    {{{127, 127}}, true, 1, {{1, 'N', {0x9A, 0x10}}}, 1},
};

}  // namespace

std::span<const CyclingAttempt> CyclingAttempts() { return kCyclingAttempts; }

const TablePhraseParams* TablePhraseParamsOf(uint16_t kind) {
    // The first row holding the kind wins; a later row repeating it is not reached.
    for (const TablePhraseParams& p : kTablePhrases)
        if (p.kinds.Has(kind)) return &p;
    // Null means the kind has no row here.
    return nullptr;
}

std::span<const TablePhraseParams> TablePhraseParamTable() { return kTablePhrases; }

}  // namespace isp
