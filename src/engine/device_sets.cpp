/*
 * Answers questions about a 16-bit device type, loader kind or model code from constant range
 * tables. The one-line functions at the end hand their code and a table to InSet, and two others
 * choose an entry prompt or a service instruction. Nothing here changes at run time, so calls may
 * come in any order. The tables overlap freely: a new type needs a decision for each of them, and
 * where it is not listed it gets that function's fallback answer.
 */
#include "engine/device_sets.h"

#include <cstddef>

namespace isp {
namespace {

// Codes from `first` to `last`, both included.
struct Codes {
    // The smaller code must come first; a row with the bounds swapped compiles but matches
    // nothing.
    uint16_t first;
    uint16_t last;
};

// N is deduced from the table, so rows can be added without keeping a count. The scan does not
// rely on sorted rows; their order only helps the reader.
template <size_t N>
constexpr bool InSet(uint16_t type, const Codes (&set)[N]) {
    for (const Codes& r : set)
        if (type >= r.first && type <= r.last) return true;
    return false;
}

constexpr Codes kSelfCompleting[] = {
    {138, 138}, {159, 159}, {189, 190}, {208, 208}, {217, 217}, {225, 226}, {228, 228},
    {233, 238}, {286, 291}, {294, 300}, {311, 311}, {313, 314},
};

constexpr Codes kRestartForcedInFullModes[] = {
    {5, 5},     {34, 34},   {53, 55},   {79, 79},   {95, 95},   {99, 99},   {103, 103}, {129, 129},
    {135, 135}, {140, 140}, {227, 227}, {231, 231}, {240, 240}, {271, 271}, {292, 292},
};

constexpr Codes kCardAddress[] = {{14, 16}, {20, 20}, {59, 60}, {227, 227}};

// RestartEntryPrompt tries this table first, then kPromptStartingIsp, then kPromptNone. The last
// row is a loader kind rather than a plain type, so the lookup has to be given the kind.
constexpr Codes kPromptPowerCycle[] = {
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {42, 42},   {53, 55},
    {63, 64},   {67, 85},   {88, 91},   {93, 95},   {97, 97},   {99, 102},  {109, 109},
    {111, 113}, {117, 126}, {128, 129}, {132, 137}, {140, 140}, {143, 143}, {146, 153},
    {157, 158}, {160, 163}, {169, 176}, {178, 178}, {209, 209}, {215, 216}, {218, 220},
    {223, 225}, {229, 232}, {239, 248}, {256, 259}, {263, 272}, {292, 292}, {301, 305},
    {308, 308}, {kLoaderKind199Classic, kLoaderKind199Classic},
};
constexpr Codes kPromptStartingIsp[] = {
    {159, 159}, {166, 168}, {179, 179}, {189, 190}, {217, 217}, {226, 226}, {286, 287},
    {290, 291}, {294, 299}, {310, 311},
};
constexpr Codes kPromptNone[] = {
    {193, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}, {288, 289}, {300, 300}, {313, 314},
};

constexpr Codes kAutoChosenGroup[] = {
    {146, 148}, {152, 153}, {169, 175}, {241, 248}, {263, 269},
};

// Loader kind 199 (type 199 on an RS-485 line) is an expander as well.
constexpr Codes kExpander[] = {
    {159, 159}, {189, 190}, {193, 207}, {217, 217}, {225, 226},
    {286, 287}, {290, 291}, {294, 299}, {311, 311},
};

// The last row is open-ended: every code from 256 up is checked, including ones no other table
// mentions. Above 133 only 254 and 255 are left out.
constexpr Codes kModelChecked[] = {
    {26, 26}, {28, 28},   {34, 34},   {38, 39},   {41, 41},   {95, 96},
    {99, 100}, {105, 105}, {118, 118}, {124, 132}, {134, 253}, {256, 0xFFFF},
};

// Shares no code with kRecorded12MHzImage or kModelChecked, so a type falls under at most one of
// the three.
constexpr Codes kRecorded24MHzDevice[] = {
    {4, 4},   {11, 12}, {24, 25}, {27, 27}, {29, 30}, {33, 33}, {36, 37}, {40, 40},
    {42, 42}, {44, 45}, {51, 51}, {61, 61}, {65, 65}, {86, 86}, {106, 108}, {110, 110}, {254, 254},
};
constexpr Codes kRecorded12MHzImage[] = {
    {1, 1}, {7, 7}, {9, 9}, {19, 19}, {56, 56}, {58, 58}, {66, 66}, {104, 104},
};

constexpr Codes kCommunicationModule[] = {
    {39, 39}, {41, 41}, {100, 100}, {105, 105}, {261, 261}, {307, 308},
};

// Only the odd codes of 241 to 248; kAutoChosenGroup takes that whole range.
constexpr Codes kTwoProcessorModel[] = {{241, 241}, {243, 243}, {245, 245}, {247, 247}};

constexpr Codes kPolledForIdentity[] = {
    {166, 168}, {179, 179}, {208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253},
    {288, 289}, {300, 300}, {310, 310}, {313, 314},
};
// Close to kExpander but not the same: 189 and 199 are missing, while 43, 87, 96, 98 and 130 are
// added. It has no code in common with kPolledForIdentity.
constexpr Codes kReadyAtRestart[] = {
    {43, 43},   {87, 87},   {96, 96},   {98, 98},   {130, 130}, {159, 159}, {190, 190}, {193, 198},
    {200, 207}, {217, 217}, {225, 226}, {286, 287}, {290, 291}, {294, 299}, {311, 311},
};

// Includes every code of kCommunicationModule, as kKeepsPortAfterRestart does too.
constexpr Codes kSkipsFlashKeys[] = {
    {26, 26},   {39, 39},   {41, 41},   {100, 100}, {105, 105}, {137, 137}, {160, 160},
    {162, 162}, {165, 165}, {232, 232}, {261, 261}, {305, 305}, {307, 308},
};

// Each of these codes is also in kSecondStage and kWritesEveryBlock, and none is in kNotVerified.
constexpr Codes kRestartsAfterSecondStage[] = {{102, 102}, {116, 116}, {119, 125}, {136, 136}, {150, 150}, {239, 239}};

// Also affects comparison: when verifying, AskBlockCheck sends "C" instead of "L" for these types,
// unless the layout has already settled the letter.
constexpr Codes kSecondStage[] = {
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},
    {102, 102}, {105, 105}, {116, 116}, {119, 125}, {131, 131}, {135, 138}, {140, 140},
    {144, 144}, {146, 148}, {150, 150}, {152, 154}, {157, 160}, {162, 163}, {165, 165},
    {169, 176}, {178, 178}, {189, 191}, {208, 209}, {215, 220}, {223, 229}, {231, 248},
    {256, 259}, {261, 261}, {263, 272}, {286, 292}, {294, 305}, {307, 308}, {311, 311},
    {313, 314},
};

// Exactly kSecondStage without the codes of kRestartsAfterSecondStage; 136, for example, is in
// both of those and so is verified. A change to one of the three tables should be checked against
// the other two.
constexpr Codes kNotVerified[] = {
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},
    {105, 105}, {131, 131}, {135, 135}, {137, 138}, {140, 140}, {144, 144}, {146, 148},
    {152, 154}, {157, 160}, {162, 163}, {165, 165}, {169, 176}, {178, 178}, {189, 191},
    {208, 209}, {215, 220}, {223, 229}, {231, 238}, {240, 248}, {256, 259}, {261, 261},
    {263, 272}, {286, 292}, {294, 305}, {307, 308}, {311, 311}, {313, 314},
};

constexpr Codes kWritesEveryBlock[] = {
    {5, 5},     {29, 30},   {34, 34},   {37, 37},   {39, 39},   {41, 42},   {99, 100},
    {102, 102}, {105, 105}, {116, 116}, {119, 125}, {131, 131}, {135, 136}, {140, 142},
    {144, 144}, {150, 150}, {154, 154}, {165, 165}, {191, 191}, {227, 227}, {231, 231},
    {239, 240}, {261, 262}, {307, 308},
};

constexpr Codes kWritesWithoutErase[] = {{28, 30}, {37, 38}, {42, 42}, {176, 176}};
// CompareBlocks starts these types at block 24, byte 24 * 128 = 3072 of the image, in place of the
// layout's first block, so differences below that go unnoticed in a block-by-block comparison. All
// four are in kSerialNumber as well.
constexpr Codes kStartsAtBlock24[] = {{28, 28}, {38, 38}, {176, 176}, {230, 230}};
// All of these are also in kPolledForIdentity.
constexpr Codes kKeepsStopWhileWriting[] = {{166, 168}, {210, 214}, {249, 253}};

constexpr Codes kKeepsPortAfterRestart[] = {
    {28, 28},   {38, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131}, {144, 144},
    {154, 154}, {159, 159}, {165, 165}, {176, 176}, {189, 191}, {217, 217}, {220, 220},
    {225, 226}, {261, 261}, {286, 287}, {290, 291}, {294, 299}, {307, 308}, {311, 311},
};

constexpr Codes kSerialNumber[] = {
    {28, 28}, {38, 38}, {118, 118}, {134, 134}, {151, 151}, {176, 176}, {230, 230},
};

}  // namespace

bool IsSelfCompleting(uint16_t t) { return InSet(t, kSelfCompleting); }
bool IsRestartForcedInFullModes(uint16_t t) { return InSet(t, kRestartForcedInFullModes); }
bool IsCardAddressType(uint16_t t) { return InSet(t, kCardAddress); }

// A kind in none of the three tables, such as 227, waits for ISP. If a kind were listed twice, the
// earlier test would win.
EntryPrompt RestartEntryPrompt(uint16_t k) {
    if (InSet(k, kPromptPowerCycle)) return EntryPrompt::PowerCycle;
    if (InSet(k, kPromptStartingIsp)) return EntryPrompt::StartingIsp;
    if (InSet(k, kPromptNone)) return EntryPrompt::None;
    return EntryPrompt::WaitingForIsp;
}

const char* ServiceModeLine(uint16_t t) {
    switch (t) {
        case 2: case 45:
            return "Enter service mode and run service functions  11, 12, 13, 15  in this order";
        case 4: case 44: case 110:
            return "Enter service mode and run service function 244";
        case 51:
            return "Power off and next power on the device";
        case 53: case 54: case 55: case 95: case 129:
            return "Enter service mode and run service function 09";
        default:
            // Most types have no instruction, so callers must test for null before using the text.
            // The others get a string literal, which nobody has to free.
            return nullptr;
    }
}

bool IsAutoChosenGroupType(uint16_t t) { return InSet(t, kAutoChosenGroup); }
bool IsExpanderType(uint16_t k) { return InSet(k, kExpander); }
bool IsModelChecked(uint16_t t) { return InSet(t, kModelChecked); }
bool IsRecorded24MHzDevice(uint16_t t) { return InSet(t, kRecorded24MHzDevice); }
bool IsRecorded12MHzImage(uint16_t t) { return InSet(t, kRecorded12MHzImage); }
bool IsCommunicationModuleFamily(uint16_t t) { return InSet(t, kCommunicationModule); }
bool IsTwoProcessorModel(uint16_t m) { return InSet(m, kTwoProcessorModel); }
bool IsSecondStage(uint16_t t) { return InSet(t, kSecondStage); }
// The table lists the exceptions, so the answer is negated and an unlisted type is verified.
bool IsVerifiedAfterWrite(uint16_t t) { return !InSet(t, kNotVerified); }
bool WritesEveryBlock(uint16_t t) { return InSet(t, kWritesEveryBlock); }
bool WritesWithoutErase(uint16_t t) { return InSet(t, kWritesWithoutErase); }
bool StartsAtBlock24(uint16_t t) { return InSet(t, kStartsAtBlock24); }
bool KeepsStopWhileWriting(uint16_t t) { return InSet(t, kKeepsStopWhileWriting); }
bool KeepsPortAfterRestart(uint16_t t) { return InSet(t, kKeepsPortAfterRestart); }
bool IsSerialNumberType(uint16_t t) { return InSet(t, kSerialNumber); }
bool IsPolledForIdentity(uint16_t t) { return InSet(t, kPolledForIdentity); }
bool IsReadyAtRestart(uint16_t t) { return InSet(t, kReadyAtRestart); }
bool SkipsFlashKeys(uint16_t t) { return InSet(t, kSkipsFlashKeys); }
bool RestartsAfterSecondStage(uint16_t t) { return InSet(t, kRestartsAfterSecondStage); }

}  // namespace isp
