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
    // Both ends of a pair belong to the range, so a single code is written as {k, k} and {53, 55}
    // stands for 53, 54 and 55.
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
};
// One element holds the codes that the documentation lists together. It need not match one Family
// of the table: codes of one element may differ in their arguments, as 26 and 232 do in portWatch,
// and then need separate Family rows. What they must share is the entry routine and the built
// flag. Several elements may also name the same routine, as 14 and 15 do.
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

// The check runs from the documented list to the table. A kind that the table has and this list
// lacks goes unnoticed here, so a new kind has to be added to the list as well as to the table.
TEST(Families, EveryDocumentedLoaderKindHasExactlyOneRow) {
    int codes = 0;
    for (const Codes& row : kDocumentedRows) {
        for (auto [first, last] : row.ranges) {
            // The counter is wider than the 16-bit codes so that the loop can end even for a range
            // whose last code is 65535. A 16-bit counter would wrap to 0 there and stay within the
            // bound forever. The casts below lose nothing, since k does not exceed last inside the
            // loop.
            for (uint32_t k = first; k <= last; ++k) {
                SCOPED_TRACE(k);
                ++codes;
                // EXPECT rather than ASSERT lets the loop go on, so one run reports every code
                // that has no row instead of only the first.
                EXPECT_NE(FamilyOf(static_cast<uint16_t>(k)), nullptr) << "no family row: the run would fall through";
                int rows = 0;
                // The whole table is walked because a lookup hands back just one row and would
                // hide a kind entered twice. Each match adds 1, so 0 means the kind is missing and
                // 2 means that two rows claim it.
                for (const Family& f : Families()) rows += f.kinds.Has(static_cast<uint16_t>(k));
                EXPECT_EQ(rows, 1);
            }
        }
    }
    // An empty list would run no check and still pass. This makes such a run fail.
    EXPECT_GT(codes, 0);
}

// Only the routine and the built flag are compared across a row. Speeds, waits and flags may
// differ between its codes and are checked by the tests below, family by family.
TEST(Families, CodesOfOneDocumentedRowShareTheirEntry) {
    for (const Codes& row : kDocumentedRows) {
        // The first code of the first range is the reference for the rest of the row, so each row
        // needs at least one range: front() on an empty vector is undefined.
        const Family* first = FamilyOf(row.ranges.front().first);
        ASSERT_NE(first, nullptr);
        for (auto [a, b] : row.ranges)
            for (uint32_t k = a; k <= b; ++k) {
                // A missing row ends the test at the ASSERT below, because the next two checks
                // read through the pointer.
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
    // The three arguments that vary between these families. The wait is 1200 ms for all of them
    // and is checked as a constant in the loop.
    struct Expect {
        uint16_t baudWord;
        uint32_t phraseBaud, restartBaud;
    };
    // The key is the loader kind. The speed used at restart can be higher than the phrase speed
    // (4800 to 9600 for kind 1), lower (38400 to 9600 for 66) or equal (19200 for 13), so neither
    // can be derived from the other.
    const std::map<uint16_t, Expect> documented = {
        {1, {0xFFB2, 4800, 9600}},   {58, {0xFFB2, 4800, 9600}}, {9, {0xFFB2, 4800, 9600}},
        {13, {0xFFD9, 19200, 19200}}, {66, {0xFFF6, 38400, 9600}}, {18, {0xFFF3, 57600, 19200}},
        {47, {0xFFEC, 19200, 9600}}, {48, {0xFFEC, 19200, 9600}},
    };
    // This loop starts from the table, so a family newly switched to built with this routine fails
    // until its kinds are entered in the map above. Rows that are not built, or that use another
    // routine, are passed over.
    for (const Family& f : Families()) {
        if (!f.built || f.entry != EntryRoutine::PhraseEntry) continue;
        // The ASSERT inside the lambda returns from the lambda alone. An unknown kind therefore
        // skips its own comparisons, and the remaining kinds and families are still visited.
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
    // The opposite direction is needed too: a row whose built flag was cleared is skipped by the
    // loop above and would otherwise disappear from the test without a failure.
    for (const auto& [k, e] : documented) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built) << k;
    }
}

// The hand-shake families, group H, the enciphered request and the dual loader
// are driven, with their documented arguments.
TEST(Families, TheHandshakeFamiliesAreBuiltWithTheirDocumentedArguments) {
    // One expectation covers all codes of its ranges, with both ends included. A phraseBaud of 0
    // means that the speed is not compared for that row, not that the table must hold 0.
    struct Expect {
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        EntryRoutine entry;
        uint32_t phraseBaud;
    };
    // Neighbouring codes are joined here where the list at the top keeps them apart, such as {63,
    // 64} for {63, 63} and {64, 64}. Both spellings expand to the same codes.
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
                // Kind 51, group H and the dual loader carry 0 above and skip this check.
                if (row.phraseBaud != 0) { EXPECT_EQ(f->phraseBaud, row.phraseBaud); }
            }
    // Of these, only 232 and 305 watch their port during the hand-shake; 51 waits
    // for the hand-shake at 57600 and answers at 19200 without it.
    for (uint16_t k : {232, 305}) EXPECT_TRUE(FamilyOf(k)->portWatch) << k;
    // 26, 137, 160 and 162 stand in the same documented row as 232 and 305 and use the same
    // routine, yet differ in this flag. Merging all six into one Family would break one of the two
    // checks. 157, 161 and 178 are samples from the other rows with that routine.
    for (uint16_t k : {26, 137, 160, 162, 157, 161, 178}) EXPECT_FALSE(FamilyOf(k)->portWatch) << k;
    // The divisors count down from 115200, so B must be 2 (115200 / 2 = 57600) and A must be 6
    // (115200 / 6 = 19200). The pointer is used without a check because the loop above has already
    // ended the test if kind 51 had no row.
    EXPECT_EQ(115200 / FamilyOf(51)->seedDivisorB, 57600);
    EXPECT_EQ(115200 / FamilyOf(51)->seedDivisorA, 19200);
    // The dual loader's images: 135 for the classic loader, 271 and 292 for the new one.
    const Family* dual = FamilyOf(135);
    // The image numbers are themselves kinds of this row, and all three are read from the one
    // Family found through 135.
    EXPECT_EQ(dual->classicImage, 135);
    EXPECT_EQ(dual->newImages[0], 271);
    EXPECT_EQ(dual->newImages[1], 292);
}

// The families driven by the routines that try several settings or addresses:
// every code of their documented rows is built, with the routine and the
// arguments of its row.
TEST(Families, TheDrivenRoutineFamiliesCarryTheirDocumentedArguments) {
    // Both groups use the same routine and are told apart by attemptByte alone, so each group
    // checks the flag for its own value. A row that mixed kinds of the two groups would fail in
    // one of the loops.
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

    // A null alternative tag means that the family has no second pair. Kind 15 is the one entry
    // below with both pairs.
    struct Scan {
        uint16_t kind;
        const char *upper, *lower, *altUpper, *altLower;
        uint8_t divisor, restartDivisor;
    };
    // For 14, 15, 16 and 20 the restart divisor is three times the normal one (2 and 6, or 4 and
    // 12), while 59, 60 and 227 use 1 for both. The two fields are therefore listed separately for
    // each kind.
    const Scan scans[] = {
        {14, "ISP", "isp", nullptr, nullptr, 2, 6},  {15, "ISJ", "isj", "ISP", "isp", 2, 6},
        {16, "IST", "ist", nullptr, nullptr, 4, 12}, {20, "ISS", "iss", nullptr, nullptr, 2, 6},
        {59, "ISA", "isa", nullptr, nullptr, 1, 1},  {60, "ISB", "isb", nullptr, nullptr, 1, 1},
        {227, "ISC", "isc", nullptr, nullptr, 1, 1},
    };
    // Comparing the pointers first accepts two nulls as equal. The null tests must come before the
    // std::string is built, since constructing one from a null pointer is undefined. One null
    // against a real tag gives false.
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

    // These kinds have the same speed word and speeds as kind 18 in the phrase families. The
    // routine is what sets them apart.
    for (uint16_t k : {17, 31, 32}) {
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr) << k;
        EXPECT_TRUE(f->built) << k;
        EXPECT_EQ(f->entry, EntryRoutine::TestPhraseEntry) << k;
        EXPECT_EQ(f->baudWord, 0xFFF3) << k;
        EXPECT_EQ(f->phraseBaud, 57600u) << k;
        EXPECT_EQ(f->restartBaud, 19200u) << k;
    }

    // One try of the routine: its divisor, its parity letter and the two bytes of its word, in the
    // order in which they stand in the table.
    struct Attempt {
        uint8_t divisor;
        char parity;
        uint8_t w0, w1;
    };
    // The settings of one kind. The order of attempts matters, because it is compared index by
    // index below.
    struct Table {
        uint16_t kind;
        bool phrase;
        uint8_t restartDivisor;
        std::vector<Attempt> attempts;
    };
    // Kinds 49 and 92 have two attempts in opposite order: 49 takes divisor 24 and then 6 with
    // 'N', 92 takes 6 and then 24 with 'E'. The word follows the divisor in both. With divisor 1
    // the second word byte still varies by kind, 0x0E, 0x0F or 0x10, so the divisor alone does not
    // settle the word.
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
        // The attempts are looked up by kind, apart from the Family. Kinds can thus share a
        // routine and still differ in their settings, and a new kind of this routine needs an
        // entry in both places.
        const TablePhraseParams* p = TablePhraseParamsOf(e.kind);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->phrase, e.phrase);
        EXPECT_EQ(p->restartDivisor, e.restartDivisor);
        // The count has to match before the loop, which indexes the table's attempts by the
        // expected number. With fewer entries than expected it would read attempts that the table
        // does not declare.
        ASSERT_EQ(p->count, e.attempts.size());
        for (size_t i = 0; i < e.attempts.size(); ++i) {
            EXPECT_EQ(p->attempts[i].divisor, e.attempts[i].divisor) << i;
            EXPECT_EQ(p->attempts[i].parity, e.attempts[i].parity) << i;
            EXPECT_EQ(p->attempts[i].word[0], e.attempts[i].w0) << i;
            EXPECT_EQ(p->attempts[i].word[1], e.attempts[i].w1) << i;
        }
    }
}

// The devices found by polling, the self-updating modules and the devices
// that come back as a new USB serial port are driven, with the documented
// reply lengths and waits of their polling.
TEST(Families, ThePolledAndReconnectingFamiliesAreBuilt) {
    // What sets one polling family apart from another: the length of the reply, the wait for it,
    // and the two flags for routing and for a reset request.
    struct Poll {
        EntryRoutine entry;
        uint8_t replyBytes;
        uint32_t waitMs;
        bool routed;
        bool resetRequest;
    };
    // Panels and module 179 share a routine and the 500 ms wait but differ in reply length, 9
    // bytes against 7, and in both flags. The wrong record for a kind would therefore show up in
    // three checks.
    const Poll panels{EntryRoutine::IdentificationPolling, 9, 500, false, true};
    const Poll module179{EntryRoutine::IdentificationPolling, 7, 500, true, false};
    const Poll selfUpdating{EntryRoutine::SelfUpdatePolling, 11, 400, false, false};
    std::map<uint16_t, Poll> polled = {{166, panels}, {167, panels}, {168, panels}, {179, module179}};
    // The codes are written out singly, so a kind added to this documented row must be added here
    // as well. Each one gets its own copy of the same expectation.
    for (uint16_t k : {208, 210, 211, 212, 213, 214, 228, 233, 234, 235, 236, 237, 238, 249, 250, 251, 252, 253, 288,
                       289, 300, 313, 314})
        polled[k] = selfUpdating;
    for (const auto& [k, p] : polled) {
        SCOPED_TRACE(k);
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, p.entry);
        EXPECT_EQ(f->pollReplyBytes, p.replyBytes);
        EXPECT_EQ(f->pollMs, p.waitMs);
        EXPECT_EQ(f->pollRouted, p.routed);
        EXPECT_EQ(f->resetRequest, p.resetRequest);
        EXPECT_EQ(f->ready, ReadyWait::Never) << "polled: no ready text";
    }
    // 43 stands in a documented row of its own, but it must carry the same arguments as 87, 96, 98
    // and 130.
    for (uint16_t k : {43, 87, 96, 98, 130}) {
        SCOPED_TRACE(k);
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, EntryRoutine::UsbSerialJump);
        EXPECT_EQ(f->phraseBaud, 115200u);
        EXPECT_FALSE(f->sendsStartIsp) << "its ready text comes without \"Start ISP mode\"";
        EXPECT_EQ(f->ready, ReadyWait::NotAtRestart);
    }
    const Family* f310 = FamilyOf(310);
    ASSERT_NE(f310, nullptr);
    EXPECT_TRUE(f310->built);
    EXPECT_EQ(f310->entry, EntryRoutine::UsbSerialReconnect);
}

// The USB families are driven: the module polled for its part (39, 100, 308),
// the devices that jump to their loader and come back, each with its jump
// command, and the bridges of the "ISP" hand-shake with their one jump body.
TEST(Families, TheUsbFamiliesAreDrivenWithTheirJumpCommands) {
    // A null jump means that this test makes no statement about the family's jump command. It does
    // not require the field to be null.
    struct Expect {
        EntryRoutine entry;
        const char* jump;
    };
    // The kinds from 41 to 307 with UsbJumpAndReattach form one documented row with three
    // different commands, so the command depends on the kind and cannot be taken from the routine.
    const std::map<uint16_t, Expect> documented = {
        {39, {EntryRoutine::UsbPolling, nullptr}},          {100, {EntryRoutine::UsbPolling, nullptr}},
        {308, {EntryRoutine::UsbPolling, nullptr}},         {41, {EntryRoutine::UsbJumpAndReattach, "\xA4"}},
        {105, {EntryRoutine::UsbJumpAndReattach, "\xA4"}},  {165, {EntryRoutine::UsbJumpAndReattach, "\xA4"}},
        {261, {EntryRoutine::UsbJumpAndReattach, "\xA4"}},  {307, {EntryRoutine::UsbJumpAndReattach, "\xA4"}},
        {141, {EntryRoutine::UsbJumpAndReattach, "\rVG"}},  {142, {EntryRoutine::UsbJumpAndReattach, "\rVG"}},
        {262, {EntryRoutine::UsbJumpAndReattach, "\xA1\xA2\xA3\xA4"}},
        {131, {EntryRoutine::UsbIspHandshake, nullptr}},     {144, {EntryRoutine::UsbIspHandshake, nullptr}},
        {154, {EntryRoutine::UsbIspHandshake, nullptr}},     {191, {EntryRoutine::UsbIspHandshake, nullptr}},
    };
    for (const auto& [k, e] : documented) {
        SCOPED_TRACE(k);
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, e.entry);
        if (e.jump) {
            // The null check comes first so that a missing command is reported as such. The texts
            // are then compared as C strings, up to the first zero byte.
            ASSERT_NE(f->jumpCommand, nullptr);
            EXPECT_STREQ(f->jumpCommand, e.jump);
        }
        // The bridges share one jump body: the setting of the family's first code.
        if (e.entry == EntryRoutine::UsbIspHandshake) {
            EXPECT_STREQ(f->phraseKey, "131");
        }
    }
}

// The classic loaders' speed words after identification, by device type.
TEST(Families, ClassicSpeedWordsOfTheCyclingFamilies) {
    // These are the codes of both cycling groups, with and without the attempt byte. Here the
    // number is used as a device type, not as a loader kind, and all eleven must give the same
    // word and speed.
    for (uint16_t t : {12, 25, 27, 29, 30, 33, 36, 37, 40, 42, 61}) {
        const ClassicSpeedWord* w = ClassicSpeedWordOf(t);
        ASSERT_NE(w, nullptr) << t;
        EXPECT_EQ(w->word, 0xDD0F) << t;
        EXPECT_EQ(w->baud, 57600u) << t;
    }
    // Types outside the cycling families get a null pointer instead of a default word, so a caller
    // has to test the result before reading it.
    for (uint16_t t : {14, 17, 21, 92, 102}) EXPECT_EQ(ClassicSpeedWordOf(t), nullptr) << t;
}

// The families whose entry the family table spells out inline: each code is
// built, with the routine, speeds, speed word and waits of its row.
TEST(Families, TheInlineFamiliesAreBuiltWithTheirDocumentedArguments) {
    using R = EntryRoutine;
    // A 0 in a numeric field switches its comparison off. It does not demand that the table hold
    // 0.
    struct Expect {
        R entry;
        uint16_t baudWord;     // 0: none
        uint32_t phraseBaud;   // what the entry opens at first (0: the attempts say)
        uint32_t restartBaud;  // caught at restart (0: the entry does the same as without restart)
        uint32_t waitMs;       // the wait for '?' (0: none of its own)
    };
    // Kinds with the same routine can still open at different speeds: ServiceMode starts at 38400
    // for 2 and 45, but at 9600 for 4, 44 and 110.
    const std::map<uint16_t, Expect> documented = {
        {2, {R::ServiceMode, 0, 38400, 19200, 180000}},     {45, {R::ServiceMode, 0, 38400, 19200, 180000}},
        {3, {R::FallingSpeedPhrase, 0xFFF3, 0, 0, 1200}},    {8, {R::FallingSpeedPhrase, 0xFFF3, 0, 0, 1200}},
        {4, {R::ServiceMode, 0, 9600, 19200, 180000}},      {44, {R::ServiceMode, 0, 9600, 19200, 180000}},
        {110, {R::ServiceMode, 0, 9600, 19200, 180000}},    {5, {R::CommandBodyEntry, 0, 19200, 19200, 1200}},
        {34, {R::CommandBodyEntry, 0, 19200, 19200, 1200}}, {99, {R::CommandBodyEntry, 0, 19200, 19200, 1200}},
        {231, {R::CommandBodyEntry, 0, 19200, 19200, 1200}}, {6, {R::PhraseInBothModes, 0xFFB2, 4800, 9600, 1200}},
        {57, {R::PhraseInBothModes, 0xFFB2, 4800, 9600, 1200}}, {7, {R::ChallengeEntry, 0xFFB2, 4800, 9600, 1200}},
        {10, {R::PhraseAlone, 0, 9600, 19200, 1200}},       {11, {R::ModemPhrase, 0xFFB2, 9600, 19200, 1200}},
        {19, {R::RetriedPhrase, 0xFFB2, 4800, 9600, 1200}}, {56, {R::RetriedPhrase, 0xFFB2, 4800, 9600, 1200}},
        {104, {R::RetriedPhrase, 0xFFB2, 4800, 9600, 1200}}, {24, {R::ShortRequestEntry, 0, 57600, 57600, 1200}},
        {86, {R::ShortRequestEntry, 0, 57600, 57600, 1200}}, {46, {R::PhrasePerByte, 0xFFF6, 38400, 9600, 1200}},
        {50, {R::FfBurst, 0, 115200, 0, 0}},                {62, {R::FfBurst, 0, 115200, 0, 0}},
        {116, {R::PhraseOnly, 0, 115200, 0, 0}},            {117, {R::OpenOnly, 0, 115200, 0, 0}},
        {240, {R::RepeatedPhrase, 0, 57600, 57600, 0}},     {254, {R::SpeedCyclingPhrase, 0, 0, 19200, 1200}},
        {255, {R::SpeedCyclingPhrase, 0, 0, 9600, 1200}},
    };
    for (const auto& [k, e] : documented) {
        SCOPED_TRACE(k);
        const Family* f = FamilyOf(k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->built);
        EXPECT_EQ(f->entry, e.entry);
        if (e.baudWord != 0) {
            EXPECT_EQ(f->baudWord, e.baudWord);
        }
        if (e.phraseBaud != 0) {
            EXPECT_EQ(f->phraseBaud, e.phraseBaud);
        }
        if (e.restartBaud != 0) {
            EXPECT_EQ(f->restartBaud, e.restartBaud);
        }
        // The waits listed for 3, 8, 254 and 255 are not compared, because their two routines are
        // left out here. Rows with a wait of 0 are left out too.
        if (e.entry != R::FallingSpeedPhrase && e.entry != R::SpeedCyclingPhrase && e.waitMs != 0) {
            EXPECT_EQ(f->waitMs, e.waitMs);
        }
    }
    // Only 2 and 45 limit the wait at restart (to the same 180000 ms).
    EXPECT_EQ(FamilyOf(2)->restartWaitMs, 180000u);
    EXPECT_EQ(FamilyOf(4)->restartWaitMs, 0u);
    // The answer comes at 28800 after every falling-speed phrase, at 19200 after 10's.
    EXPECT_EQ(FamilyOf(3)->answerBaud, 28800u);
    // Kind 10 sends its phrase at 9600 and is answered at 19200, so the answer speed is a field of
    // its own beside phraseBaud.
    EXPECT_EQ(FamilyOf(10)->answerBaud, 19200u);
    EXPECT_TRUE(FamilyOf(47)->typeByteFollows);
    EXPECT_TRUE(FamilyOf(19)->morePhrases);
    // 19 and 56 agree in routine, speed word, speeds and wait, and differ in this flag. They
    // cannot be served by one Family.
    EXPECT_FALSE(FamilyOf(56)->morePhrases);
    EXPECT_FALSE(FamilyOf(116)->sendsStartIsp);

    // 254 and 255 cycle 4800, 9600 and 19200 with their own words; 255 starts
    // with the second.
    struct Cycle {
        uint16_t kind;
        SpeedSetting first[3];  // in the order the attempts take them
    };
    // The same speed goes with different words in the two families: 9600 takes 0xFFB2 for 254 and
    // 0xFFD9 for 255. Speed and word must therefore be kept together as a pair.
    const Cycle cycles[] = {{254, {{4800, 0xFF64}, {9600, 0xFFB2}, {19200, 0xFFD9}}},
                            {255, {{9600, 0xFFD9}, {19200, 0xFFEC}, {4800, 0xFFB2}}}};
    for (const Cycle& c : cycles) {
        SCOPED_TRACE(c.kind);
        const Family* f = FamilyOf(c.kind);
        // The length is settled before the loop because it is the divisor of the remainder below,
        // where 0 would be undefined, and because exactly three settings are expected.
        ASSERT_EQ(f->cycleLength, 3);
        for (int a = 0; a < 3; ++a) {
            // The start index shifts the order and the remainder wraps it round. With a start of 1
            // and a length of 3, attempts 0, 1 and 2 read entries 1, 2 and 0, which gives 9600,
            // 19200 and 4800 for kind 255.
            const SpeedSetting& s = f->cycle[(f->cycleStart + a) % f->cycleLength];
            EXPECT_EQ(s.baud, c.first[a].baud) << a;
            EXPECT_EQ(s.word, c.first[a].word) << a;
        }
    }
}

// The speed steps after the scrambler start, by loader kind code.
TEST(Families, SpeedIncreaseAfterTheScramblerStart) {
    // b1 and b2 are the two command bytes after the leading ':', which is the same for all steps
    // and is checked separately.
    struct Step {
        uint16_t kind;
        const char* line;
        uint8_t b1, b2;
        uint32_t baud;
    };
    // For 21, 92 and 52 the last byte times the speed is constant: 78 * 6400, 26 * 19200 and 13 *
    // 38400 are all 499200. That does not hold for every kind: 30199 also goes to 19200, but with
    // the bytes 0x01 and 0x34, so the command must be looked up by kind and not computed from the
    // speed.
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
    // A null pointer means that the kind has no speed step in this table.
    EXPECT_EQ(LoaderSpeedStepOf(199), nullptr) << "only the classic loader kind of 199";
    EXPECT_EQ(LoaderSpeedStepOf(1), nullptr);
}

}  // namespace
}  // namespace isp
