// The loader-entry family table against the documented families: every loader
// kind code has its row, and the rows the run drives carry the documented
// arguments.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/device_registry.h"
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

// The hand-shake families, group H, the enciphered request and the dual loader
// are driven, with their documented arguments.
TEST(Families, TheHandshakeFamiliesAreBuiltWithTheirDocumentedArguments) {
    struct Expect {
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        EntryRoutine entry;
        uint32_t phraseBaud;
    };
    const Expect rows[] = {
        {{{26, 26}, {137, 137}, {160, 160}, {162, 162}, {232, 232}, {305, 305}}, EntryRoutine::PhraseSeedHandshake,
         115200},
        {{{51, 51}}, EntryRoutine::SeedHandshake, 0},
        {{{63, 64}}, EntryRoutine::PhraseOrSeedHandshake, 115200},
        {{{157, 158}, {218, 219}, {256, 259}, {301, 304}}, EntryRoutine::PhraseSeedHandshake, 38400},
        {{{161, 161}}, EntryRoutine::PhraseSeedHandshake, 38400},
        {{{178, 178}}, EntryRoutine::PhraseSeedHandshake, 115200},
        {{{28, 28}, {38, 38}, {53, 55}, {67, 85}, {88, 91}, {93, 95}, {97, 97}, {101, 101}, {109, 109}, {111, 115},
          {118, 122}, {124, 126}, {128, 129}, {132, 134}, {136, 136}, {143, 143}, {149, 151}, {176, 176}, {230, 230},
          {239, 239}, {30199, 30199}},
         EntryRoutine::GroupH, 0},
        {{{146, 148}, {152, 153}, {163, 163}, {169, 175}, {209, 209}, {215, 216}, {220, 220}, {223, 224}, {229, 229},
          {241, 248}, {263, 270}, {272, 272}},
         EntryRoutine::EncipheredRequest, 19200},
        {{{135, 135}, {140, 140}, {271, 271}, {292, 292}}, EntryRoutine::DualLoader, 0},
    };
    for (const Expect& row : rows)
        for (auto [a, b] : row.ranges)
            for (uint32_t k = a; k <= b; ++k) {
                SCOPED_TRACE(k);
                const Family* f = FamilyOf(static_cast<uint16_t>(k));
                ASSERT_NE(f, nullptr);
                EXPECT_TRUE(f->built);
                EXPECT_EQ(f->entry, row.entry);
                if (row.phraseBaud != 0) EXPECT_EQ(f->phraseBaud, row.phraseBaud);
            }
    // Of these, only 232 and 305 watch their port during the hand-shake; 51 waits
    // for the hand-shake at 57600 and answers at 19200 without it.
    for (uint16_t k : {232, 305}) EXPECT_TRUE(FamilyOf(k)->portWatch) << k;
    for (uint16_t k : {26, 137, 160, 162, 157, 161, 178}) EXPECT_FALSE(FamilyOf(k)->portWatch) << k;
    EXPECT_EQ(115200 / FamilyOf(51)->seedDivisorB, 57600);
    EXPECT_EQ(115200 / FamilyOf(51)->seedDivisorA, 19200);
    // The dual loader's images: 135 for the classic loader, 271 and 292 for the new one.
    const Family* dual = FamilyOf(135);
    EXPECT_EQ(dual->classicImage, 135);
    EXPECT_EQ(dual->newImages[0], 271);
    EXPECT_EQ(dual->newImages[1], 292);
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
