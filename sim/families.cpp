#include "sim/families.h"

namespace isp::sim {

namespace {

// The loaders of these families run their UART from the crystal through a
// 16-bit reload value: the speed word of the entry phrase and of the speed
// change is that value. Family 13 runs on a 24 MHz crystal, the others on 12.
constexpr SimFamily kFamilies[] = {
    {{{1, 1}, {58, 58}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{9, 9}}, SimEntry::Phrase, 4800, 9600, 375000},
    {{{13, 13}}, SimEntry::Phrase, 19200, 19200, 750000},
    {{{66, 66}}, SimEntry::Phrase, 38400, 9600, 375000},

    // The seed hand-shake families: the loader runs at the speed given as its
    // restart speed, from the hand-shake on.
    {.kinds = {{26, 26}, {137, 137}, {160, 160}, {162, 162}}, .entry = SimEntry::SeedHandshake,
     .phraseBaud = 115200, .restartBaud = 115200, .uartClockHz = 0, .afterWrite = SimAfterWrite::Rdy},
    {.kinds = {{232, 232}, {305, 305}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 115200,
     .restartBaud = 115200, .uartClockHz = 0, .afterWrite = SimAfterWrite::Rdy, .readyText = "ISP-Ready"},
    {.kinds = {{51, 51}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 0, .restartBaud = 57600,
     .uartClockHz = 0, .powerUpOnly = true, .fallbackBaud = 19200},
    {.kinds = {{63, 64}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 115200, .restartBaud = 115200,
     .uartClockHz = 0, .phraseAnnounces = true},
    {.kinds = {{157, 158}, {218, 219}, {256, 259}, {301, 304}}, .entry = SimEntry::SeedHandshake,
     .phraseBaud = 38400, .restartBaud = 115200, .uartClockHz = 0, .afterWrite = SimAfterWrite::Rdy},
    {.kinds = {{161, 161}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 38400, .restartBaud = 115200,
     .uartClockHz = 0},
    {.kinds = {{178, 178}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 115200, .restartBaud = 115200,
     .uartClockHz = 0, .afterWrite = SimAfterWrite::Rdy},
    {.kinds = {{146, 148}, {152, 153}, {163, 163}, {169, 175}, {209, 209}, {215, 216}, {220, 220}, {223, 224},
               {229, 229}, {241, 248}, {263, 270}, {272, 272}},
     .entry = SimEntry::Enciphered, .phraseBaud = 19200, .restartBaud = 115200, .uartClockHz = 0,
     .afterWrite = SimAfterWrite::Rdy},
    // Phrase A reaches the classic loader's application at 19200, B and C the
    // new loader's at 115200; both loaders then run at 19200.
    {.kinds = {{135, 135}, {140, 140}, {271, 271}, {292, 292}}, .entry = SimEntry::DualLoader,
     .phraseBaud = 19200, .restartBaud = 19200, .uartClockHz = 0},

    // Group H: how each application is woken differs, their loaders want the
    // seed hand-shake (109: the counting one) at the speed given.
    {.kinds = {{94, 94}, {79, 79}, {113, 113}, {128, 128}, {133, 133}}, .entry = SimEntry::SeedHandshake,
     .phraseBaud = 115200, .restartBaud = 115200, .uartClockHz = 0},
    {.kinds = {{95, 95}, {129, 129}}, .entry = SimEntry::Challenge, .phraseBaud = 115200, .restartBaud = 115200,
     .uartClockHz = 0, .jumpFirst = true, .answerPerByte = true},
    {.kinds = {{53, 55}}, .entry = SimEntry::Challenge, .phraseBaud = 115200, .restartBaud = 115200,
     .uartClockHz = 0},
    {.kinds = {{76, 78}, {111, 111}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 9600, .restartBaud = 115200,
     .uartClockHz = 0},
    {.kinds = {{119, 122}, {124, 125}, {136, 136}, {150, 150}, {239, 239}}, .entry = SimEntry::SeedHandshake,
     .phraseBaud = 9600, .restartBaud = 115200, .uartClockHz = 0, .afterWrite = SimAfterWrite::Run},
    {.kinds = {{91, 91}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 9600, .restartBaud = 9600,
     .uartClockHz = 0},
    {.kinds = {{67, 67}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 1200, .restartBaud = 115200,
     .uartClockHz = 0, .phraseText = "Start ISP mode"},
    {.kinds = {{89, 89}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 1200, .restartBaud = 115200,
     .uartClockHz = 0, .phraseText = "Start-ISP-mode"},
    {.kinds = {{90, 90}, {93, 93}, {112, 112}, {126, 126}, {132, 132}, {143, 143}, {149, 149}, {30199, 30199}},
     .entry = SimEntry::SeedHandshake, .phraseBaud = 4800, .restartBaud = 4800, .uartClockHz = 0},
    // Caught only as they start.
    {.kinds = {{28, 28}, {38, 38}, {176, 176}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 0,
     .restartBaud = 4800, .uartClockHz = 0, .powerUpOnly = true, .afterWrite = SimAfterWrite::Rdy,
     .erasesOnWrite = true},
    {.kinds = {{81, 82}, {97, 97}, {118, 118}, {134, 134}, {151, 151}, {230, 230}}, .entry = SimEntry::SeedHandshake,
     .phraseBaud = 0, .restartBaud = 4800, .uartClockHz = 0, .powerUpOnly = true},
    {.kinds = {{68, 75}, {80, 80}, {83, 85}, {88, 88}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 0,
     .restartBaud = 115200, .uartClockHz = 0, .powerUpOnly = true},
    {.kinds = {{101, 101}, {114, 115}}, .entry = SimEntry::SeedHandshake, .phraseBaud = 0, .restartBaud = 9600,
     .uartClockHz = 0, .powerUpOnly = true},
    {.kinds = {{109, 109}}, .entry = SimEntry::CountingHandshake, .phraseBaud = 0, .restartBaud = 4800,
     .uartClockHz = 0, .powerUpOnly = true},
};

}  // namespace

const SimFamily* SimFamilyOf(uint16_t kind) {
    for (const SimFamily& f : kFamilies)
        if (f.kinds.Has(kind)) return &f;
    return nullptr;
}

std::span<const SimFamily> SimFamilies() { return kFamilies; }

}  // namespace isp::sim
