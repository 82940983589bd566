// The loader-entry family table against the documented families: every loader
// kind code has its row, and the rows the run drives carry the documented
// arguments.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/device_registry.h"
#include "engine/entry_tables.h"
#include "engine/families.h"

namespace isp {
namespace {

// Every loader kind code of the documented family table, row by row (a..b
// written out as ranges).
struct Codes {
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
};
const std::vector<Codes> kDocumentedRows = {
    {{{1, 1}, {58, 58}}},
    {{{2, 2}, {45, 45}}},
    {{{3, 3}, {8, 8}}},
    {{{4, 4}, {44, 44}, {110, 110}}},
    {{{5, 5}, {34, 34}, {99, 99}, {231, 231}}},
    {{{6, 6}, {57, 57}}},
    {{{7, 7}}},
    {{{9, 9}}},
    {{{10, 10}}},
    {{{11, 11}}},
    {{{12, 12}, {25, 25}, {27, 27}, {33, 33}, {36, 36}, {40, 40}, {61, 61}}},
    {{{29, 29}, {30, 30}, {37, 37}, {42, 42}}},
    {{{13, 13}}},
    {{{14, 14}}},
    {{{15, 15}}},
    {{{16, 16}}},
    {{{20, 20}}},
    {{{59, 59}}},
    {{{60, 60}}},
    {{{227, 227}}},
    {{{17, 17}, {31, 31}, {32, 32}}},
    {{{18, 18}}},
    {{{19, 19}, {56, 56}, {104, 104}}},
    {{{21, 21}, {22, 22}, {23, 23}, {35, 35}, {49, 49}, {52, 52}, {65, 65}, {92, 92}, {102, 102}, {103, 103},
      {123, 123}, {127, 127}}},
    {{{24, 24}, {86, 86}}},
    {{{26, 26}, {137, 137}, {160, 160}, {162, 162}, {232, 232}, {305, 305}}},
    {{{28, 28}, {38, 38}, {53, 55}, {67, 85}, {88, 91}, {93, 95}, {97, 97}, {101, 101}, {109, 109}, {111, 115},
      {118, 122}, {124, 126}, {128, 128}, {129, 129}, {132, 134}, {136, 136}, {143, 143}, {149, 151}, {176, 176},
      {230, 230}, {239, 239}, {30199, 30199}}},
    {{{39, 39}, {100, 100}, {308, 308}}},
    {{{41, 41}, {105, 105}, {141, 141}, {142, 142}, {165, 165}, {261, 261}, {262, 262}, {307, 307}}},
    {{{43, 43}}},
    {{{46, 46}}},
    {{{47, 47}, {48, 48}}},
    {{{50, 50}, {62, 62}}},
    {{{51, 51}}},
    {{{63, 63}, {64, 64}}},
    {{{66, 66}}},
    {{{87, 87}, {96, 96}, {98, 98}, {130, 130}}},
    {{{116, 116}}},
    {{{117, 117}}},
    {{{131, 131}, {144, 144}, {154, 154}, {191, 191}}},
    {{{135, 135}, {140, 140}, {271, 271}, {292, 292}}},
    {{{146, 148}, {152, 152}, {153, 153}, {163, 163}, {169, 175}, {209, 209}, {215, 215}, {216, 216}, {220, 220},
      {223, 223}, {224, 224}, {229, 229}, {241, 248}, {263, 270}, {272, 272}}},
    {{{157, 157}, {158, 158}, {218, 218}, {219, 219}, {256, 259}, {301, 304}}},
    {{{159, 159}, {190, 190}, {193, 207}, {217, 217}, {225, 225}, {226, 226}, {286, 286}, {287, 287}, {290, 290},
      {291, 291}, {294, 299}, {311, 311}}},
    {{{161, 161}}},
    {{{166, 168}}},
    {{{178, 178}}},
    {{{179, 179}}},
    {{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}, {288, 288}, {289, 289}, {300, 300}, {313, 313},
      {314, 314}}},
    {{{240, 240}}},
    {{{254, 254}, {255, 255}}},
    {{{310, 310}}},
};

TEST(Families, EveryDocumentedLoaderKindHasExactlyOneRow) {
    int codes = 0;
    for (const Codes& row : kDocumentedRows) {
        for (auto [first, last] : row.ranges) {
            for (uint32_t k = first; k <= last; ++k) {
                SCOPED_TRACE(k);
                ++codes;
                EXPECT_NE(FamilyOf(static_cast<uint16_t>(k)), nullptr) << "no family row: the run would fall through";
                int rows = 0;
                for (const Family& f : Families()) rows += f.kinds.Has(static_cast<uint16_t>(k));
                EXPECT_EQ(rows, 1);
            }
        }
    }
    EXPECT_GT(codes, 0);
}

TEST(Families, CodesOfOneDocumentedRowShareTheirEntry) {
    for (const Codes& row : kDocumentedRows) {
        const Family* first = FamilyOf(row.ranges.front().first);
        ASSERT_NE(first, nullptr);
        for (auto [a, b] : row.ranges)
            for (uint32_t k = a; k <= b; ++k) {
                const Family* f = FamilyOf(static_cast<uint16_t>(k));
                ASSERT_NE(f, nullptr) << k;
                EXPECT_EQ(f->entry, first->entry) << k;
                EXPECT_EQ(f->built, first->built) << k;
            }
    }
}

// The phrase families the run drives: the documented phrase speed, BaudWord and
// the speed a loader caught at restart listens at.
TEST(Families, TheDrivenPhraseFamiliesCarryTheirDocumentedArguments) {
    struct Expect {
        uint16_t baudWord;
        uint32_t phraseBaud, restartBaud;
    };
    const std::map<uint16_t, Expect> documented = {
        {1, {0xFFB2, 4800, 9600}},   {58, {0xFFB2, 4800, 9600}}, {9, {0xFFB2, 4800, 9600}},
        {13, {0xFFD9, 19200, 19200}}, {66, {0xFFF6, 38400, 9600}},
    };
    for (const Family& f : Families()) {
        if (!f.built || f.entry != EntryRoutine::PhraseEntry) continue;
        f.kinds.ForEach([&](uint16_t k) {
            SCOPED_TRACE(k);
            auto it = documented.find(k);
            ASSERT_NE(it, documented.end()) << "a driven family the test does not know";
            EXPECT_EQ(f.entry, EntryRoutine::PhraseEntry);
            EXPECT_EQ(f.baudWord, it->second.baudWord);
            EXPECT_EQ(f.phraseBaud, it->second.phraseBaud);
            EXPECT_EQ(f.restartBaud, it->second.restartBaud);
            EXPECT_EQ(f.waitMs, 1200u);
        });
    }
    for (const auto& [k, e] : documented) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built) << k;
    }
}

// The families driven by the routines that try several settings or addresses:
// every code of their documented rows is built, with the routine and the
// arguments of its row.
TEST(Families, TheDrivenRoutineFamiliesCarryTheirDocumentedArguments) {
    const uint16_t cycling[] = {12, 25, 27, 33, 36, 40, 61};
    const uint16_t cyclingWithAttemptByte[] = {29, 30, 37, 42};
    for (uint16_t k : cycling) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr) << k;
        EXPECT_TRUE(f->built) << k;
        EXPECT_EQ(f->entry, EntryRoutine::CyclingPhraseEntry) << k;
        EXPECT_FALSE(f->attemptByte) << k;
    }
    for (uint16_t k : cyclingWithAttemptByte) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr) << k;
        EXPECT_TRUE(f->built) << k;
        EXPECT_EQ(f->entry, EntryRoutine::CyclingPhraseEntry) << k;
        EXPECT_TRUE(f->attemptByte) << k;
    }

    struct Scan {
        uint16_t kind;
        const char *upper, *lower, *altUpper, *altLower;
        uint8_t divisor, restartDivisor;
    };
    const Scan scans[] = {
        {14, "ISP", "isp", nullptr, nullptr, 2, 6},  {15, "ISJ", "isj", "ISP", "isp", 2, 6},
        {16, "IST", "ist", nullptr, nullptr, 4, 12}, {20, "ISS", "iss", nullptr, nullptr, 2, 6},
        {59, "ISA", "isa", nullptr, nullptr, 1, 1},  {60, "ISB", "isb", nullptr, nullptr, 1, 1},
        {227, "ISC", "isc", nullptr, nullptr, 1, 1},
    };
    auto same = [](const char* a, const char* b) { return a == b || (a && b && std::string(a) == b); };
    for (const Scan& e : scans) {
        SCOPED_TRACE(e.kind);
        const Family* f = FamilyOf(e.kind);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, EntryRoutine::AddressScanEntry);
        EXPECT_TRUE(same(f->upperTag, e.upper));
        EXPECT_TRUE(same(f->lowerTag, e.lower));
        EXPECT_TRUE(same(f->altUpperTag, e.altUpper));
        EXPECT_TRUE(same(f->altLowerTag, e.altLower));
        EXPECT_EQ(f->divisor, e.divisor);
        EXPECT_EQ(f->restartDivisor, e.restartDivisor);
    }

    for (uint16_t k : {17, 31, 32}) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr) << k;
        EXPECT_TRUE(f->built) << k;
        EXPECT_EQ(f->entry, EntryRoutine::TestPhraseEntry) << k;
        EXPECT_EQ(f->baudWord, 0xFFF3) << k;
        EXPECT_EQ(f->phraseBaud, 57600u) << k;
        EXPECT_EQ(f->restartBaud, 19200u) << k;
    }

    struct Attempt {
        uint8_t divisor;
        char parity;
        uint8_t w0, w1;
    };
    struct Table {
        uint16_t kind;
        bool phrase;
        uint8_t restartDivisor;
        std::vector<Attempt> attempts;
    };
    const Table tables[] = {
        {21, true, 24, {{24, 'N', 0xDB, 0x00}}},
        {52, true, 24, {{24, 'N', 0xDB, 0x00}}},
        {22, true, 24, {{3, 'N', 0xC0, 0x00}}},
        {23, true, 24, {{3, 'N', 0xC0, 0x00}}},
        {35, true, 1, {{1, 'N', 0x9A, 0x0E}}},
        {49, true, 24, {{24, 'N', 0xDB, 0x00}, {6, 'N', 0xC9, 0x00}}},
        {65, true, 6, {{12, 'N', 0xFF, 0xB2}}},
        {92, true, 24, {{6, 'E', 0xC9, 0x00}, {24, 'E', 0xDB, 0x00}}},
        {102, false, 1, {{1, 'N', 0x9A, 0x0E}}},
        {123, false, 1, {{1, 'N', 0x9A, 0x0E}}},
        {103, true, 1, {{1, 'N', 0x9A, 0x0F}}},
        {127, true, 1, {{1, 'N', 0x9A, 0x10}}},
    };
    for (const Table& e : tables) {
        SCOPED_TRACE(e.kind);
        const Family* f = FamilyOf(e.kind);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, EntryRoutine::TablePhraseEntry);
        const TablePhraseParams* p = TablePhraseParamsOf(e.kind);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->phrase, e.phrase);
        EXPECT_EQ(p->restartDivisor, e.restartDivisor);
        ASSERT_EQ(p->count, e.attempts.size());
        for (size_t i = 0; i < e.attempts.size(); ++i) {
            EXPECT_EQ(p->attempts[i].divisor, e.attempts[i].divisor) << i;
            EXPECT_EQ(p->attempts[i].parity, e.attempts[i].parity) << i;
            EXPECT_EQ(p->attempts[i].word[0], e.attempts[i].w0) << i;
            EXPECT_EQ(p->attempts[i].word[1], e.attempts[i].w1) << i;
        }
    }
}

// The classic loaders' speed words after identification, by device type.
TEST(Families, ClassicSpeedWordsOfTheCyclingFamilies) {
    for (uint16_t t : {12, 25, 27, 29, 30, 33, 36, 37, 40, 42, 61}) {
        const ClassicSpeedWord* w = ClassicSpeedWordOf(t);
        ASSERT_NE(w, nullptr) << t;
        EXPECT_EQ(w->word, 0xDD0F) << t;
        EXPECT_EQ(w->baud, 57600u) << t;
    }
    for (uint16_t t : {14, 17, 21, 92, 102}) EXPECT_EQ(ClassicSpeedWordOf(t), nullptr) << t;
}

// The speed steps after the scrambler start, by loader kind code.
TEST(Families, SpeedIncreaseAfterTheScramblerStart) {
    struct Step {
        uint16_t kind;
        const char* line;
        uint8_t b1, b2;
        uint32_t baud;
    };
    const Step steps[] = {
        {5, "Setting up RS 115200 bps", 0x0B, 0x08, 115200},   {149, "Setting up RS 115200 bps", 0x0B, 0x08, 115200},
        {21, "Setting up RS 6400 bps", 0x00, 0x4E, 6400},      {92, "Setting up RS 19200 bps", 0x00, 0x1A, 19200},
        {52, "Setting up RS 38400 bps", 0x00, 0x0D, 38400},    {30199, "Setting up RS 19200 bps", 0x01, 0x34, 19200},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.kind);
        const LoaderSpeedStep* step = LoaderSpeedStepOf(s.kind);
        ASSERT_NE(step, nullptr);
        EXPECT_STREQ(step->line, s.line);
        EXPECT_EQ(step->command[0], ':');
        EXPECT_EQ(step->command[1], s.b1);
        EXPECT_EQ(step->command[2], s.b2);
        EXPECT_EQ(step->baud, s.baud);
    }
    EXPECT_EQ(LoaderSpeedStepOf(199), nullptr) << "only the classic loader kind of 199";
    EXPECT_EQ(LoaderSpeedStepOf(1), nullptr);
}

}  // namespace
}  // namespace isp
