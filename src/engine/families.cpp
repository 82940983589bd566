#include "engine/families.h"

#include <algorithm>

#include "core/device_registry.h"
#include "engine/entry_tables.h"

namespace isp {

namespace {

using R = EntryRoutine;
constexpr const char* kReadyDash = "ISP-Ready";

// The three settings the phrase of 254 and 255 cycles through: 4800, 9600 and
// 19200 bps; the two run their loaders on different crystals.
constexpr SpeedSetting kCycle254[] = {{4800, 0xFF64}, {9600, 0xFFB2}, {19200, 0xFFD9}};
constexpr SpeedSetting kCycle255[] = {{4800, 0xFFB2}, {9600, 0xFFD9}, {19200, 0xFFEC}};

// One row per group of loader kind codes. A row's entry is driven only when it
// is `built`; the arguments of the other rows are what their entry will take.
// Keep the rows in the order of their first code.
constexpr Family kFamilies[] = {
    {.kinds = {{1, 1}, {58, 58}}, .entry = R::PhraseEntry, .built = true,
     .baudWord = 0xFFB2, .phraseBaud = 4800, .restartBaud = 9600, .loaderBauds = {9600, 4800}},
    // service mode: the user runs service functions 11, 12, 13 and 15
    // (the wait is limited at restart too)
    {.kinds = {{2, 2}, {45, 45}}, .entry = R::ServiceMode, .built = true, .phraseBaud = 38400,
     .restartBaud = 19200, .waitMs = 180000, .restartWaitMs = 180000, .loaderBauds = {19200, 38400}},
    // the loader always answers at 28800, whatever speed the phrase reached it at
    {.kinds = {{3, 3}, {8, 8}}, .entry = R::FallingSpeedPhrase, .built = true, .baudWord = 0xFFF3,
     .answerBaud = 28800, .loaderBauds = {28800}},
    // service mode: the user runs service function 244
    {.kinds = {{4, 4}, {44, 44}, {110, 110}}, .entry = R::ServiceMode, .built = true, .phraseBaud = 9600,
     .restartBaud = 19200, .waitMs = 180000, .loaderBauds = {19200, 9600}},
    {.kinds = {{5, 5}, {34, 34}, {99, 99}, {231, 231}}, .entry = R::CommandBodyEntry, .built = true,
     .phraseBaud = 19200, .restartBaud = 19200, .loaderBauds = {19200}},
    {.kinds = {{6, 6}, {57, 57}}, .entry = R::PhraseInBothModes, .built = true, .baudWord = 0xFFB2,
     .phraseBaud = 4800, .restartBaud = 9600, .loaderBauds = {9600, 4800}},
    {.kinds = {{7, 7}}, .entry = R::ChallengeEntry, .built = true, .baudWord = 0xFFB2, .phraseBaud = 4800,
     .restartBaud = 9600, .loaderBauds = {9600, 4800}},
    // the phrase interleaved with 0xFF
    {.kinds = {{9, 9}}, .entry = R::PhraseEntry, .built = true,
     .baudWord = 0xFFB2, .phraseBaud = 4800, .restartBaud = 9600, .loaderBauds = {9600, 4800}},
    {.kinds = {{10, 10}}, .entry = R::PhraseAlone, .built = true, .phraseBaud = 9600, .restartBaud = 19200,
     .answerBaud = 19200, .loaderBauds = {19200}},
    {.kinds = {{11, 11}}, .entry = R::ModemPhrase, .built = true, .baudWord = 0xFFB2, .phraseBaud = 9600,
     .restartBaud = 19200, .loaderBauds = {19200, 9600}},
    {.kinds = {{12, 12}, {25, 25}, {27, 27}, {33, 33}, {36, 36}, {40, 40}, {61, 61}},
     .entry = R::CyclingPhraseEntry, .built = true, .loaderBauds = {19200, 9600, 4800}},
    {.kinds = {{13, 13}}, .entry = R::PhraseEntry, .built = true,
     .baudWord = 0xFFD9, .phraseBaud = 19200, .restartBaud = 19200, .loaderBauds = {19200}},
    {.kinds = {{14, 14}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISP", .lowerTag = "isp",
     .divisor = 2, .restartDivisor = 6, .showsCardAddress = true},
    {.kinds = {{15, 15}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISJ", .lowerTag = "isj",
     .altUpperTag = "ISP", .altLowerTag = "isp", .divisor = 2, .restartDivisor = 6, .showsCardAddress = true},
    {.kinds = {{16, 16}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "IST", .lowerTag = "ist",
     .divisor = 4, .restartDivisor = 12, .showsCardAddress = true},
    {.kinds = {{17, 17}, {31, 32}}, .entry = R::TestPhraseEntry, .built = true, .baudWord = 0xFFF3,
     .phraseBaud = 57600, .restartBaud = 19200, .loaderBauds = {19200, 57600}},
    {.kinds = {{18, 18}}, .entry = R::PhraseEntry, .built = true, .baudWord = 0xFFF3, .phraseBaud = 57600,
     .restartBaud = 19200, .loaderBauds = {19200, 57600}},
    // a second and a third phrase for the older firmware of type 19
    {.kinds = {{19, 19}}, .entry = R::RetriedPhrase, .built = true, .baudWord = 0xFFB2, .phraseBaud = 4800,
     .restartBaud = 9600, .morePhrases = true, .loaderBauds = {9600, 4800}},
    {.kinds = {{20, 20}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISS", .lowerTag = "iss",
     .divisor = 2, .restartDivisor = 6, .showsCardAddress = true},
    {.kinds = {{21, 23}, {35, 35}, {49, 49}, {52, 52}, {65, 65}, {92, 92}, {102, 103}, {123, 123}, {127, 127}},
     .entry = R::TablePhraseEntry, .built = true},
    {.kinds = {{24, 24}, {86, 86}}, .entry = R::ShortRequestEntry, .built = true, .phraseBaud = 57600,
     .restartBaud = 57600, .loaderBauds = {57600}},
    // the phrase with a gap, the line drained after it
    {.kinds = {{26, 26}, {137, 137}, {160, 160}, {162, 162}}, .entry = R::PhraseSeedHandshake, .built = true,
     .phraseBaud = 115200, .phraseGapMs = 200, .drainAfterMs = 100, .restartLimitWhileSelfUpdating = true,
     .loaderBauds = {115200}},
    // by kind, the hand-shake leaves the loader at 115200, 9600 or 4800
    {.kinds = {{28, 28},   {38, 38},   {53, 55},   {67, 85},   {88, 91},   {93, 95},   {97, 97},   {101, 101},
               {109, 109}, {111, 115}, {118, 122}, {124, 126}, {128, 129}, {132, 134}, {136, 136}, {143, 143},
               {149, 151}, {176, 176}, {230, 230}, {239, 239}, {kLoaderKind199Classic, kLoaderKind199Classic}},
     .entry = R::GroupH, .built = true, .loaderBauds = {115200, 9600, 4800}},
    {.kinds = {{29, 30}, {37, 37}, {42, 42}}, .entry = R::CyclingPhraseEntry, .built = true, .attemptByte = true,
     .loaderBauds = {19200}},
    // the part behind the USB module: no ready text on the USB link
    {.kinds = {{39, 39}, {100, 100}, {308, 308}}, .entry = R::UsbPolling, .built = true},
    // the jump command of the USB modules and of the keypads, then the device comes back
    {.kinds = {{41, 41}, {105, 105}, {165, 165}, {261, 261}, {307, 307}}, .entry = R::UsbJumpAndReattach,
     .built = true, .jumpCommand = "\xA4"},
    {.kinds = {{43, 43}}, .entry = R::UsbSerialJump, .built = true, .phraseBaud = 115200,
     .ready = ReadyWait::NotAtRestart, .sendsStartIsp = false},
    {.kinds = {{46, 46}}, .entry = R::PhrasePerByte, .built = true, .baudWord = 0xFFF6, .phraseBaud = 38400,
     .restartBaud = 9600, .loaderBauds = {9600, 38400}},
    // a 15-character phrase and the low byte of the device type: one phrase per kind
    {.kinds = {{47, 48}}, .entry = R::PhraseEntry, .built = true, .baudWord = 0xFFEC, .phraseBaud = 19200,
     .restartBaud = 9600, .typeByteFollows = true, .loaderBauds = {9600, 19200}},
    {.kinds = {{50, 50}, {62, 62}}, .entry = R::FfBurst, .built = true, .phraseBaud = 115200},
    // the user restarts the device; its loader waits for the hand-shake at 57600
    // and, caught at restart, answers at 19200 without it (a loader left running
    // is not asked for: the entry waits for the restart without limit)
    {.kinds = {{51, 51}}, .entry = R::SeedHandshake, .built = true, .seedDivisorA = 6, .seedDivisorB = 2},
    {.kinds = {{56, 56}, {104, 104}}, .entry = R::RetriedPhrase, .built = true, .baudWord = 0xFFB2,
     .phraseBaud = 4800, .restartBaud = 9600, .loaderBauds = {9600, 4800}},
    {.kinds = {{59, 59}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISA", .lowerTag = "isa",
     .divisor = 1, .restartDivisor = 1},
    {.kinds = {{60, 60}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISB", .lowerTag = "isb",
     .divisor = 1, .restartDivisor = 1},
    {.kinds = {{63, 64}}, .entry = R::PhraseOrSeedHandshake, .built = true, .phraseBaud = 115200,
     .loaderBauds = {115200}},
    // the phrase interleaved with 0xFF
    {.kinds = {{66, 66}}, .entry = R::PhraseEntry, .built = true,
     .baudWord = 0xFFF6, .phraseBaud = 38400, .restartBaud = 9600, .loaderBauds = {9600, 38400}},
    // the short jump command: a CR or a TAB, then "VG"
    {.kinds = {{87, 87}, {96, 96}, {98, 98}, {130, 130}}, .entry = R::UsbSerialJump, .built = true,
     .phraseBaud = 115200, .ready = ReadyWait::NotAtRestart, .sendsStartIsp = false},
    // the loader says its ready text unasked
    {.kinds = {{116, 116}}, .entry = R::PhraseOnly, .built = true, .phraseBaud = 115200, .sendsStartIsp = false},
    {.kinds = {{117, 117}}, .entry = R::OpenOnly, .built = true, .phraseBaud = 115200},
    // one 18-byte jump body for the family, keyed by its first code
    {.kinds = {{131, 131}, {144, 144}, {154, 154}, {191, 191}}, .entry = R::UsbIspHandshake, .built = true,
     .phraseKey = "131"},
    // phrases A, B and C; the classic loader's image and the new loader's (a
    // loader left running is not asked for: its answer would not tell which of
    // the two it is, and the image, scrambled link or not, follows from that)
    {.kinds = {{135, 135}, {140, 140}, {271, 271}, {292, 292}}, .entry = R::DualLoader, .built = true,
     .phraseKey = "135", .classicImage = 135, .newImages = {271, 292}},
    // USB keypads: CR "VG" makes them jump
    {.kinds = {{141, 142}}, .entry = R::UsbJumpAndReattach, .built = true, .jumpCommand = "\rVG"},
    {.kinds = {{146, 148}, {152, 153}, {163, 163}, {169, 175}, {209, 209}, {215, 216}, {220, 220}, {223, 224},
               {229, 229}, {241, 248}, {263, 270}, {272, 272}},
     .entry = R::EncipheredRequest, .built = true, .phraseBaud = 19200, .restartLimitWhileSelfUpdating = true,
     .loaderBauds = {115200}},
    {.kinds = {{157, 158}, {218, 219}, {256, 259}, {301, 304}}, .entry = R::PhraseSeedHandshake, .built = true,
     .phraseBaud = 38400, .drainBeforeMs = 100, .restartLimitWhileSelfUpdating = true, .loaderBauds = {115200}},
    {.kinds = {{159, 159}, {190, 190}, {193, 207}, {217, 217}, {225, 226}, {286, 287}, {290, 291}, {294, 299},
               {311, 311}},
     .entry = R::BusExpander, .built = true, .ready = ReadyWait::NotAtRestart},
    // as 157, with its own phrase
    {.kinds = {{161, 161}}, .entry = R::PhraseSeedHandshake, .built = true, .phraseBaud = 38400,
     .drainBeforeMs = 100, .loaderBauds = {115200}},
    {.kinds = {{166, 168}}, .entry = R::IdentificationPolling, .built = true, .pollReplyBytes = 9, .pollMs = 500,
     .resetRequest = true, .ready = ReadyWait::Never},
    // its reset phrase
    {.kinds = {{178, 178}}, .entry = R::PhraseSeedHandshake, .built = true, .phraseBaud = 115200,
     .drainBeforeMs = 100, .restartLimitWhileSelfUpdating = true, .loaderBauds = {115200}},
    // the reset phrase sends it to its loader
    {.kinds = {{179, 179}}, .entry = R::IdentificationPolling, .built = true, .pollReplyBytes = 7, .pollMs = 500,
     .pollRouted = true, .ready = ReadyWait::Never},
    {.kinds = {{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}, {288, 289}, {300, 300}, {313, 314}},
     .entry = R::SelfUpdatePolling, .built = true, .phraseBaud = 115200, .pollReplyBytes = 11, .pollMs = 400,
     .ready = ReadyWait::Never},
    {.kinds = {{227, 227}}, .entry = R::AddressScanEntry, .built = true, .upperTag = "ISC", .lowerTag = "isc",
     .divisor = 1, .restartDivisor = 1},
    // the seed hand-shake watches the port, and the loader says "ISP-Ready"
    {.kinds = {{232, 232}, {305, 305}}, .entry = R::PhraseSeedHandshake, .built = true, .phraseBaud = 115200,
     .portWatch = true, .phraseGapMs = 200, .drainAfterMs = 100, .restartLimitWhileSelfUpdating = true,
     .readyText = kReadyDash, .loaderBauds = {115200}},
    {.kinds = {{240, 240}}, .entry = R::RepeatedPhrase, .built = true, .phraseBaud = 57600, .restartBaud = 57600,
     .loaderBauds = {57600}},
    {.kinds = {{254, 254}}, .entry = R::SpeedCyclingPhrase, .built = true, .restartBaud = 19200, .cycle = kCycle254,
     .cycleLength = 3, .loaderBauds = {19200, 4800, 9600}},
    // the same settings, from the second on
    {.kinds = {{255, 255}}, .entry = R::SpeedCyclingPhrase, .built = true, .restartBaud = 9600, .cycle = kCycle255,
     .cycleLength = 3, .cycleStart = 1, .loaderBauds = {9600, 4800, 19200}},
    // the four-byte jump command of this USB device
    {.kinds = {{262, 262}}, .entry = R::UsbJumpAndReattach, .built = true, .jumpCommand = "\xA1\xA2\xA3\xA4"},
    {.kinds = {{310, 310}}, .entry = R::UsbSerialReconnect, .built = true, .ready = ReadyWait::Never},
};

constexpr LoaderSpeedStep kLoaderSpeedSteps[] = {
    {{{5, 5}, {34, 34}, {90, 90}, {99, 99}, {112, 112}, {143, 143}, {149, 149}, {231, 231}},
     "Setting up RS 115200 bps", {':', 0x0B, 0x08}, 115200},
    {{{21, 21}}, "Setting up RS 6400 bps", {':', 0x00, 0x4E}, 6400},
    {{{49, 49}, {92, 92}}, "Setting up RS 19200 bps", {':', 0x00, 0x1A}, 19200},
    {{{52, 52}}, "Setting up RS 38400 bps", {':', 0x00, 0x0D}, 38400},
    {{{kLoaderKind199Classic, kLoaderKind199Classic}}, "Setting up RS 19200 bps", {':', 0x01, 0x34}, 19200},
};

constexpr ClassicSpeedWord kClassicSpeedWords[] = {
    {{{1, 1}, {58, 58}}, 0xFFF6, 38400},
    {{{2, 2}, {11, 11}, {45, 45}}, 0xFFF3, 57600},
    {{{7, 7}}, 0xFFD9, 9600},
    {{{12, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40}, {42, 42}, {61, 61}}, 0xDD0F, 57600},
    {{{28, 28}, {38, 38}, {118, 118}, {126, 126}, {134, 135}, {140, 140}, {151, 151}, {176, 176}, {230, 230},
      {240, 240}, {271, 271}, {292, 292}},
     0x080B, 115200},
};

}  // namespace

const Family* FamilyOf(uint16_t kind) {
    for (const Family& f : kFamilies)
        if (f.kinds.Has(kind)) return &f;
    return nullptr;
}

std::span<const Family> Families() { return kFamilies; }

std::vector<uint32_t> RunningLoaderBauds(uint16_t kind, uint16_t type) {
    const Family* f = FamilyOf(kind);
    if (!f || !f->built) return {};
    std::vector<uint32_t> bauds;
    auto add = [&bauds](uint32_t baud) {
        if (baud != 0 && std::find(bauds.begin(), bauds.end(), baud) == bauds.end()) bauds.push_back(baud);
    };
    for (uint32_t baud : f->loaderBauds) add(baud);
    if (f->entry == EntryRoutine::TablePhraseEntry) {
        if (const TablePhraseParams* table = TablePhraseParamsOf(kind)) {
            constexpr uint32_t kBaseBaud = 115200;
            add(kBaseBaud / table->restartDivisor);
            for (uint8_t i = 0; i < table->count; ++i) add(kBaseBaud / table->attempts[i].divisor);
        }
    }
    if (bauds.empty()) return {};
    // Stopped after the speed increase, the loader goes on at its working speed.
    if (const LoaderSpeedStep* step = LoaderSpeedStepOf(kind)) add(step->baud);
    if (const ClassicSpeedWord* word = ClassicSpeedWordOf(type)) add(word->baud);
    return bauds;
}

const LoaderSpeedStep* LoaderSpeedStepOf(uint16_t kind) {
    for (const LoaderSpeedStep& s : kLoaderSpeedSteps)
        if (s.kinds.Has(kind)) return &s;
    return nullptr;
}

const ClassicSpeedWord* ClassicSpeedWordOf(uint16_t type) {
    for (const ClassicSpeedWord& w : kClassicSpeedWords)
        if (w.types.Has(type)) return &w;
    return nullptr;
}

}  // namespace isp
