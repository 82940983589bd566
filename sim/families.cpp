#include "sim/families.h"

#include "sim/classic_loader.h"
#include "sim/entry_sides.h"

namespace isp::sim {

namespace {

// The loaders of the faster families take this word for 115200 bps.
constexpr SimSpeedWord kWord115200[] = {{0x080B, 115200}};

// Type 19: the builds listen for the first phrase and the word, for the second
// (plain text) and the word, or for the third alone.
constexpr SimPhrase kPhrases19[] = {{"", true}, {".2", true}, {".3", false}};

// The loaders of these families run their UART from the crystal through a
// 16-bit reload value: the speed word of the entry phrase and of the speed
// change is that value. Family 13 and the testers run on a 24 MHz crystal, the
// others on 12. The families with an entry side know their speed words
// themselves.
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
    {.kinds = {{95, 95}, {129, 129}}, .entry = SimEntry::ChallengeHandshake, .phraseBaud = 115200, .restartBaud = 115200,
     .uartClockHz = 0, .jumpFirst = true, .answerPerByte = true},
    {.kinds = {{53, 55}}, .entry = SimEntry::ChallengeHandshake, .phraseBaud = 115200, .restartBaud = 115200,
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
    // The application runs at 19200 unless the device is set otherwise; the
    // loader caught at power-up answers at 19200.
    {.kinds = {{12, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40}, {42, 42}, {61, 61}},
     .entry = SimEntry::CyclingPhrase, .phraseBaud = 19200, .restartBaud = 19200, .uartClockHz = 0,
     .makeEntry = MakeCyclingSide},
    // Modules on a shared bus at 4800 baud, even parity; the loader caught at
    // power-up answers at 19200, 9600 or 115200.
    {.kinds = {{14, 15}, {20, 20}}, .entry = SimEntry::AddressScan, .phraseBaud = 4800, .restartBaud = 19200,
     .uartClockHz = 0, .makeEntry = MakeAddressScanSide},
    {.kinds = {{16, 16}}, .entry = SimEntry::AddressScan, .phraseBaud = 4800, .restartBaud = 9600, .uartClockHz = 0,
     .makeEntry = MakeAddressScanSide},
    {.kinds = {{59, 60}, {227, 227}}, .entry = SimEntry::AddressScan, .phraseBaud = 4800, .restartBaud = 115200,
     .uartClockHz = 0, .makeEntry = MakeAddressScanSide},
    // Production testers: the phrase and word at 57600 on a 24 MHz crystal.
    {{{17, 17}, {31, 32}}, SimEntry::Phrase, 57600, 19200, 750000},
    // The table families: the application's speed depends on the build; the
    // loader caught at power-up answers at 4800, 115200 or 19200.
    {.kinds = {{21, 23}, {49, 49}, {52, 52}, {92, 92}}, .entry = SimEntry::TablePhrase, .phraseBaud = 4800,
     .restartBaud = 4800, .uartClockHz = 0, .makeEntry = MakeTablePhraseSide},
    {.kinds = {{35, 35}, {102, 103}, {123, 123}, {127, 127}}, .entry = SimEntry::TablePhrase, .phraseBaud = 115200,
     .restartBaud = 115200, .uartClockHz = 0, .makeEntry = MakeTablePhraseSide},
    {.kinds = {{65, 65}}, .entry = SimEntry::TablePhrase, .phraseBaud = 9600, .restartBaud = 19200, .uartClockHz = 0,
     .makeEntry = MakeTablePhraseSide},
    // Devices whose firmware carries version records; their UART runs at 115200.
    {{{43, 43}, {87, 87}, {96, 96}, {98, 98}, {130, 130}}, SimEntry::JumpAndReconnect, 115200, 115200, 0},
    {{{166, 168}}, SimEntry::ResetRequest, 115200, 115200, 0},
    {{{179, 179}}, SimEntry::ResetPhrase, 115200, 115200, 0},
    {{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}, {288, 289}, {300, 300}, {313, 314}},
     SimEntry::PowerCycle, 115200, 115200, 0},
    {{{310, 310}}, SimEntry::LoaderRequest, 115200, 115200, 0},
    // USB devices: the loader behind the USB link needs no speeds.
    {{{39, 39}, {100, 100}, {308, 308}}, SimEntry::UsbPolled, 0, 0, 0},
    {{{41, 41}, {105, 105}, {165, 165}, {261, 261}, {307, 307}}, SimEntry::UsbJump, 0, 0, 0, "\xA4"},
    {{{131, 131}, {144, 144}, {154, 154}, {191, 191}}, SimEntry::UsbBridge, 0, 0, 0},
    {{{141, 142}}, SimEntry::UsbJump, 0, 0, 0, "\rVG"},
    {{{262, 262}}, SimEntry::UsbJump, 0, 0, 0, "\xA1\xA2\xA3\xA4"},

    // The user runs service functions; the loader then listens at the phrase speed.
    {.kinds = {{2, 2}, {45, 45}}, .entry = SimEntry::ServiceMode, .phraseBaud = 38400, .restartBaud = 19200, .uartClockHz = 750000},
    {.kinds = {{4, 4}, {44, 44}, {110, 110}}, .entry = SimEntry::ServiceMode, .phraseBaud = 9600, .restartBaud = 19200, .uartClockHz = 750000},
    // The builds listen at different speeds (9600 here); the loader answers at 28800.
    {.kinds = {{3, 3}, {8, 8}}, .entry = SimEntry::Listening, .phraseBaud = 9600, .restartBaud = 28800, .uartClockHz = 375000},
    {.kinds = {{5, 5}, {34, 34}, {99, 99}, {231, 231}}, .entry = SimEntry::CommandBody, .phraseBaud = 19200, .restartBaud = 19200, .uartClockHz = 375000, .words = kWord115200,
     .wordCount = 1, .afterWrite = SimAfterWrite::Rdy},
    {.kinds = {{6, 6}, {57, 57}}, .entry = SimEntry::Listening, .phraseBaud = 4800, .restartBaud = 9600, .uartClockHz = 375000},
    {.kinds = {{7, 7}}, .entry = SimEntry::Challenge, .phraseBaud = 4800, .restartBaud = 9600, .uartClockHz = 375000},
    {.kinds = {{10, 10}}, .entry = SimEntry::Listening, .phraseBaud = 9600, .restartBaud = 19200, .uartClockHz = 375000, .loaderBaud = 19200, .wordFollows = false},
    {.kinds = {{11, 11}}, .entry = SimEntry::Listening, .phraseBaud = 9600, .restartBaud = 19200, .uartClockHz = 750000, .terminalAdapter = true},
    {.kinds = {{18, 18}}, .entry = SimEntry::Listening, .phraseBaud = 57600, .restartBaud = 19200, .uartClockHz = 750000},
    // Their loaders start slowly: the '?' comes after the program's drain of 50 ms.
    {.kinds = {{19, 19}}, .entry = SimEntry::Listening, .phraseBaud = 4800, .restartBaud = 9600, .uartClockHz = 375000, .phrases = kPhrases19, .phraseCount = 3,
     .jumpMs = 120},
    {.kinds = {{56, 56}, {104, 104}}, .entry = SimEntry::Listening, .phraseBaud = 4800, .restartBaud = 9600, .uartClockHz = 375000, .jumpMs = 120},
    // The request and the loader's answers travel in hex-text frames.
    {.kinds = {{24, 24}, {86, 86}}, .entry = SimEntry::Listening, .phraseBaud = 57600, .restartBaud = 57600, .uartClockHz = 375000, .wordFollows = false,
     .fixedPhrase = std::string_view("\xA5\xD2", 2)},
    // Its receiver takes a byte only some milliseconds after the last.
    {.kinds = {{46, 46}}, .entry = SimEntry::Listening, .phraseBaud = 38400, .restartBaud = 9600, .uartClockHz = 375000, .byteGapMs = 5},
    {.kinds = {{47, 48}}, .entry = SimEntry::Listening, .phraseBaud = 19200, .restartBaud = 9600, .uartClockHz = 375000, .typeByte = true},
    // The loader starts silently and waits to be asked for its ready text.
    {.kinds = {{50, 50}, {62, 62}}, .entry = SimEntry::Listening, .phraseBaud = 115200, .restartBaud = 115200, .uartClockHz = 375000, .wordFollows = false,
     .start = SimLoaderStart::Silent},
    {.kinds = {{116, 116}}, .entry = SimEntry::Listening, .phraseBaud = 115200, .restartBaud = 115200, .uartClockHz = 375000, .wordFollows = false,
     .start = SimLoaderStart::ReadyText, .afterWrite = SimAfterWrite::Quiet},
    // The application itself takes "Start ISP mode".
    {.kinds = {{117, 117}}, .entry = SimEntry::Listening, .phraseBaud = 115200, .restartBaud = 115200, .uartClockHz = 375000, .wordFollows = false,
     .fixedPhrase = std::string_view("Start ISP mode\r\n"), .start = SimLoaderStart::ReadyText},
    {.kinds = {{240, 240}}, .entry = SimEntry::Listening, .phraseBaud = 57600, .restartBaud = 57600, .uartClockHz = 375000, .wordFollows = false, .words = kWord115200,
     .wordCount = 1, .afterWrite = SimAfterWrite::LoaderMark},
    // The builds listen at different speeds (9600 here) on different crystals.
    {.kinds = {{254, 254}}, .entry = SimEntry::Listening, .phraseBaud = 9600, .restartBaud = 19200, .uartClockHz = 750000},
    {.kinds = {{255, 255}}, .entry = SimEntry::Listening, .phraseBaud = 9600, .restartBaud = 9600, .uartClockHz = 375000},
};

}  // namespace

const SimFamily* SimFamilyOf(uint16_t kind) {
    for (const SimFamily& f : kFamilies)
        if (f.kinds.Has(kind)) return &f;
    return nullptr;
}

std::span<const SimFamily> SimFamilies() { return kFamilies; }

uint32_t SimFamily::SpeedOf(uint16_t word, uint32_t clockHz) const {
    for (uint8_t i = 0; i < wordCount; ++i)
        if (words[i].word == word) return words[i].baud;
    return SpeedOfWord(word, clockHz != 0 ? clockHz : uartClockHz);
}

}  // namespace isp::sim
