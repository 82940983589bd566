#pragma once
#include <cstdint>
#include <span>

#include "core/type_set.h"

namespace isp {

// The attempts of the entry routines that try several line settings in turn.

// CyclingPhraseEntry: the six attempts (only the first when the loader is
// caught at restart). Without the attempt byte the phrase is followed by the
// speed word; with it, by the attempt byte alone, and the loader answers at
// 19200 whatever the phrase speed was.
struct CyclingAttempt {
    uint32_t baud;         // the phrase goes out at this speed
    uint16_t baudWord;     // BaudWord of the attempt (sent low byte first without the attempt byte)
    uint8_t attemptByte;   // n: the phrase's last byte goes out after 20·n ms; the wait is 150·n + 500 ms
};
std::span<const CyclingAttempt> CyclingAttempts();

// TablePhraseEntry, by loader kind: the phrase, the speed a loader caught at
// restart answers at, and each attempt's divisor (115200 / divisor), parity and
// speed word (two bytes, sent in this order after the phrase).
struct TableAttempt {
    uint8_t divisor;
    char parity;  // 'N' or 'E'
    uint8_t word[2];
};
struct TablePhraseParams {
    TypeSet kinds;
    bool phrase;             // false: the frame holds only the speed word
    uint8_t restartDivisor;
    TableAttempt attempts[2];
    uint8_t count;           // attempts used
};
const TablePhraseParams* TablePhraseParamsOf(uint16_t kind);
std::span<const TablePhraseParams> TablePhraseParamTable();

}  // namespace isp
