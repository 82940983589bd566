/*
 * Answers yes-or-no and small-choice questions about a device from its numeric type, using
 * constant tables of type ranges that include both ends. Most functions are a single lookup in one
 * TypeSet; a few walk rows that pair a TypeSet with a value, or test several sets in turn and fall
 * through to a default. Type 199 is the special case: LoaderKindCode splits it into an RS-485 kind
 * and a classic kind, so functions that depend on the loader take that kind instead of, or beside,
 * the type. Nothing here changes at run time, so calls may come in any order. Several tables are
 * exact unions or differences of others without being computed from them, so a new type usually
 * has to be entered in a number of tables by hand.
 */
#include "core/device_registry.h"

namespace isp {

namespace {

// ---------------------------------------------------------------- loader kind

constexpr TypeSet kOtherBusExpanders{{193, 198}, {200, 207}};

// ---------------------------------------------------------------- loader entry: group H

constexpr TypeSet kRawPhraseFirst{{94, 94}};
// With 94 from kRawPhraseFirst these make up the trio 94, 95 and 129 that also fills kVgEnvelope,
// kSlowScramblerStart and kDirectConnection.
constexpr TypeSet kRawJumpCommand{{95, 95}, {129, 129}};
// Holds 79 as well, which kFfRunFast lists again: the fast set refines this one and does not
// replace it.
constexpr TypeSet kFfRun{{76, 79}, {111, 111}, {119, 122}, {124, 125}, {136, 136}, {150, 150}, {239, 239}};
constexpr TypeSet kFfRunFast{{79, 79}};
// The same five kinds as kHSeedKeepSpeed, so a kind that gets wake bytes also gets the
// SeedKeepSpeed hand-shake. The two lists have to be changed together to keep that true.
constexpr TypeSet kWakeBytes{{91, 91}, {94, 94}, {113, 113}, {128, 128}, {133, 133}};
constexpr TypeSet kWakesAt9600{{91, 91}};
// Tables of this section are keyed by loader kind, which is why the classic form of 199 can be
// listed. Plain 199, the RS-485 form, is in none of the group H tables.
constexpr TypeSet kInterleavedPhrase{{90, 90},   {93, 93},   {112, 112}, {126, 126}, {132, 132},
                                     {143, 143}, {149, 149}, {kLoaderKind199Classic, kLoaderKind199Classic}};
constexpr TypeSet kRepeatsEntry{{kLoaderKind199Classic, kLoaderKind199Classic}};
// This set and the next four, up to kHSeed, share no numbered kind, so the order in which
// GroupHHandshakeOf tests them does not affect the result. A kind entered in two of them would
// take the hand-shake of the set tested first.
constexpr TypeSet kHSeedOpenEnded{{81, 82}, {97, 97}, {101, 101}};
constexpr TypeSet kHCountingOpenEnded{{109, 109}};
constexpr TypeSet kHSeedAt9600{{114, 115}};
constexpr TypeSet kHSeedKeepSpeed{{91, 91}, {94, 94}, {113, 113}, {128, 128}, {133, 133}};
// Kinds listed here get the Seed hand-shake even on an ordinary entry. A kind in none of the five
// sets gets it only when the entry follows a restart.
constexpr TypeSet kHSeed{{28, 28},   {38, 38},   {67, 67},   {76, 80},   {88, 90},   {93, 93},
                         {111, 112}, {119, 122}, {124, 126}, {132, 132}, {136, 136}, {143, 143},
                         {149, 150}, {176, 176}, {239, 239}, {kLoaderKind199Classic, kLoaderKind199Classic}};
// Some members, such as 118, 134, 151 and 230, are in none of the hand-shake sets. Their divisor
// therefore counts only on a restart entry; otherwise GroupHDivisor returns 1 before it looks
// here.
constexpr TypeSet kHDivisor24{{28, 28},   {38, 38},   {81, 82},   {90, 90},   {93, 93},   {97, 97},
                              {109, 109}, {112, 112}, {118, 118}, {126, 126}, {132, 132}, {134, 134},
                              {143, 143}, {149, 149}, {151, 151}, {176, 176}, {230, 230},
                              {kLoaderKind199Classic, kLoaderKind199Classic}};
constexpr TypeSet kHDivisor12{{91, 91}, {101, 101}, {114, 115}};
// Both kinds are also in kInterleavedPhrase.
constexpr TypeSet kHSeedsAtPhraseSpeed{{93, 93}, {132, 132}};
constexpr TypeSet kAnswersPerByte{{95, 95}, {129, 129}};

// ---------------------------------------------------------------- framing

constexpr TypeSet kHexText{{24, 24}, {86, 86}};
// 189 is the difference from kAddressedReply: its requests count as addressed but its replies do
// not, so the two directions need separate sets.
constexpr TypeSet kAddressedRequest{{189, 189}, {193, 207}};
constexpr TypeSet kAddressedReply{{193, 207}};
constexpr TypeSet kSummed{{159, 159}};
// With 159 added, this is exactly kDoNotScanOnUsb.
constexpr TypeSet kSFrame{{190, 190}, {217, 217}, {225, 226}, {286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kCrc32{{166, 168}};
// Equals the two plain-command sets below put together, except for 310, which is in
// kPlainByDeviceType but not here.
constexpr TypeSet kUnaddressed{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253},
                               {288, 289}, {300, 300}, {313, 314}};
constexpr TypeSet kVgEnvelope{{94, 95}, {129, 129}};
// The framed and plain command sets are each split in two because one half is looked up by framing
// type and the other by device type. Passing the wrong one of the two numbers would miss: 286 is
// found only in the device-type half, 217 only in this one.
constexpr TypeSet kFramedByFramingType{{159, 159}, {189, 190}, {193, 207}, {217, 217}, {225, 226}};
constexpr TypeSet kFramedByDeviceType{{286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kPlainByFramingType{{208, 208}, {210, 214}, {228, 228}, {233, 238}, {249, 253}};
constexpr TypeSet kPlainByDeviceType{{288, 289}, {300, 300}, {310, 310}, {313, 314}};
// Contains every type of the addressed, summed, S-frame, CRC-32, unaddressed and framed or plain
// command sets above. The types of kVgEnvelope are not in it, and they are the ones that need the
// slow scrambler start.
constexpr TypeSet kNoScrambler{{28, 28},   {38, 38},   {109, 109}, {159, 159}, {163, 163}, {166, 168}, {176, 176},
                               {179, 179}, {189, 190}, {193, 217}, {220, 220}, {223, 226}, {228, 229}, {232, 238},
                               {241, 241}, {243, 243}, {245, 245}, {247, 247}, {249, 253}, {263, 272}, {286, 292},
                               {294, 300}, {305, 305}, {310, 311}, {313, 314}};
constexpr TypeSet kSlowScramblerStart{{94, 95}, {129, 129}};
// 225 is an S-frame type too, so this marks an exception within kSFrame.
constexpr TypeSet kLowSFrameMarker{{225, 225}};
constexpr TypeSet kFirstVgProtocol{{94, 94}};

// ---------------------------------------------------------------- timing

constexpr TypeSet kLongKeepAlive{{166, 168}};
// These ten types together with kMultiUnit form kKeepsStopWhileWriting.
constexpr TypeSet kFourSecondLongOps{{210, 214}, {249, 253}};

// ---------------------------------------------------------------- USB

constexpr TypeSet kUsb{{39, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131}, {138, 138}, {141, 142},
                       {144, 144}, {154, 154}, {159, 159}, {165, 165}, {189, 189}, {191, 191}, {261, 262},
                       {307, 308}};
constexpr TypeSet kUsbSingleReport{{138, 138}, {159, 159}, {189, 189}};
// The trio 39, 100 and 308 returns under several names: kUsbModuleHosts, kNetworkModulesChecked,
// kPassiveWatchUsbPolling, kPanelsOfModules and kRestartsAgainUnstuffed. Another type of this
// family would have to be considered for each of them.
constexpr TypeSet kUsbStuffedRouted{{39, 39}, {100, 100}, {308, 308}};
constexpr TypeSet kDoNotScanOnUsb{{159, 159}, {190, 190}, {217, 217}, {225, 226},
                                  {286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kUsbInPortList{{159, 159}};
constexpr TypeSet kUsbSelfCompleting{{138, 138}, {159, 159}, {189, 189}};
// 138 completes by itself like 159 and 189 but is left out here, so the two properties cannot
// share one set.
constexpr TypeSet kUsbLeavesBus{{159, 159}, {189, 189}};
// 144 is absent, although it stands beside these three in kReportsUsbPartUpdated and
// kFirstReportAfterRestart. The same three types form one row of kCompleteProductSets.
constexpr TypeSet kUsbExclusiveProducts{{131, 131}, {154, 154}, {191, 191}};
// Same members as kPanelModules, which serves the order of updates and the check of the reported
// type.
constexpr TypeSet kUsbCarriedModules{{41, 41}, {105, 105}, {261, 261}, {307, 307}};
constexpr TypeSet kUsbModuleHosts{{39, 39}, {100, 100}, {308, 308}};
// Exactly the types that PassiveWatchOf answers with UsbArrival or UsbPolling. USB types outside
// it, such as 138, 141, 142, 159, 189 and 262, have no USB watch in the passive wait.
constexpr TypeSet kUsbKeptAtRestart{{39, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131}, {144, 144},
                                    {154, 154}, {165, 165}, {191, 191}, {261, 261}, {307, 308}};

// ---------------------------------------------------------------- port dialog

constexpr TypeSet kSlowModeOffered{{1, 2},     {5, 5},     {7, 7},     {11, 12},   {25, 25},   {27, 27},
                                   {29, 30},   {33, 34},   {36, 37},   {40, 40},   {42, 42},   {45, 45},
                                   {58, 58},   {61, 61},   {99, 99},   {126, 126}, {135, 135}, {140, 140},
                                   {159, 159}, {231, 231}, {240, 240}, {271, 271}, {292, 292}};
// 199 is left out on purpose, between 198 and 200, because IsRestartForced decides it from the
// loader kind. Closing the gap here would change nothing for that function, which handles 199
// before it reads this set.
constexpr TypeSet kRestartForced{{28, 28},   {38, 38},   {68, 75},   {80, 85},   {88, 88},   {97, 97},
                                 {101, 102}, {109, 109}, {114, 118}, {123, 123}, {134, 134}, {151, 151},
                                 {159, 160}, {162, 163}, {176, 176}, {179, 179}, {189, 190}, {193, 198},
                                 {200, 217}, {220, 220}, {223, 226}, {228, 230}, {233, 238}, {249, 253},
                                 {270, 270}, {272, 272}, {286, 291}, {294, 300}, {310, 311}, {313, 314}};
constexpr TypeSet kDirectConnection{{94, 95}, {129, 129}};
// The same range as kCrc32, kLongKeepAlive and kMultiUnit: 166 to 168 share all four properties.
constexpr TypeSet kExpanderServer{{166, 168}};

// ---------------------------------------------------------------- run driver

constexpr TypeSet kSelfCompleting{{138, 138}, {159, 159}, {189, 190}, {208, 208}, {217, 217}, {225, 226},
                                  {228, 228}, {233, 238}, {286, 291}, {294, 300}, {311, 311}, {313, 314}};
// Shares no type with kRestartForced, so this set adds types for the full modes and does not
// repeat those that are forced anyway.
constexpr TypeSet kRestartForcedInFullModes{{5, 5},     {34, 34},   {53, 55},   {79, 79},   {95, 95},
                                            {99, 99},   {103, 103}, {129, 129}, {135, 135}, {140, 140},
                                            {227, 227}, {231, 231}, {240, 240}, {271, 271}, {292, 292}};
constexpr TypeSet kCardAddress{{14, 16}, {20, 20}, {59, 60}, {227, 227}};
// The same two types as kRewritesBlock127.
constexpr TypeSet kFreshKeyBytes{{6, 6}, {57, 57}};
constexpr TypeSet kNetworkModulesChecked{{39, 39}, {100, 100}, {308, 308}};

// ---------------------------------------------------------------- passive wait

constexpr TypeSet kPassiveWatchRawRun{{102, 102}, {119, 125}, {136, 136}, {150, 150}, {239, 239}};
constexpr TypeSet kPassiveWatchRawQuestion{{29, 30}, {37, 37}, {42, 42}, {135, 135}, {140, 140}, {227, 227},
                                           {240, 240}};
constexpr TypeSet kPassiveWatchUsbArrival{{41, 41},   {105, 105}, {131, 131}, {144, 144}, {154, 154},
                                          {165, 165}, {191, 191}, {261, 261}, {307, 307}};
// 28, 38 and 176 stay together through the passive wait: they are watched for this reply at 4800
// baud with the shortest limit, 15 seconds. Later they also share writing without erase, the start
// at block 24 and the skipped copy into place.
constexpr TypeSet kPassiveWatchRdy{{28, 28}, {38, 38}, {176, 176}};
// The largest of the watch sets. The seven sets share no type, so each type has one kind of watch
// whichever set is tested first.
constexpr TypeSet kPassiveWatchRestartCaught{
    {5, 5},     {26, 26},   {34, 34},   {99, 99},   {137, 137}, {146, 148}, {152, 153}, {157, 158},
    {160, 160}, {162, 163}, {169, 175}, {178, 178}, {209, 209}, {215, 216}, {218, 220}, {223, 224},
    {229, 229}, {231, 232}, {241, 248}, {256, 259}, {263, 270}, {272, 272}, {301, 305}};
constexpr TypeSet kPassiveWatchUsbPolling{{39, 39}, {100, 100}, {308, 308}};
constexpr TypeSet kPassiveWatchEightQuestionMarks{{271, 271}, {292, 292}};

// The speed of the wait, by rows applied in order: a later row wins.
struct PassiveSpeed {
    // Types that wait at the speed of this row.
    TypeSet types;
    uint32_t baud;
};
// The types listed in these rows are exactly those whose watch is neither a USB watch nor
// PortPresence. A type given a new watch on the serial line needs a row here too, or
// PassiveWaitBaud returns 0 for it. No type stands in two rows at present, so the rule that a
// later row wins does not yet decide anything.
constexpr PassiveSpeed kPassiveSpeeds[] = {
    {{{26, 26},   {102, 102}, {119, 125}, {136, 137}, {146, 148}, {150, 150}, {152, 153}, {157, 158},
      {160, 160}, {162, 163}, {169, 175}, {178, 178}, {209, 209}, {215, 216}, {218, 220}, {223, 224},
      {227, 227}, {229, 229}, {232, 232}, {239, 239}, {241, 248}, {256, 259}, {263, 270}, {272, 272},
      {301, 305}},
     115200},
    {{{28, 28}, {38, 38}, {176, 176}}, 4800},
    {{{5, 5},   {29, 30},   {34, 34},   {37, 37},   {42, 42},   {99, 99},
      {135, 135}, {140, 140}, {231, 231}, {271, 271}, {292, 292}},
     19200},
    {{{240, 240}}, 57600},
};

// The length of the wait, by rows applied in order after the default: a later row wins.
constexpr uint32_t kPassiveDefaultMs = 75000;
// A limit in milliseconds for a set of types, replacing kPassiveDefaultMs.
struct PassiveTimeout {
    TypeSet types;
    uint32_t ms;
};
// Neighbouring types can differ: 160 and 162 wait 50000 ms, 163 waits 45000 ms, and 102, which is
// in no row, keeps the default of 75000 ms.
constexpr PassiveTimeout kPassiveTimeouts[] = {
    {{{28, 28}, {38, 38}, {176, 176}}, 15000},
    {{{5, 5},     {26, 26},   {29, 30},   {34, 34},   {37, 37},   {39, 39},   {41, 42},   {99, 100},
      {105, 105}, {137, 137}, {146, 148}, {152, 153}, {157, 158}, {163, 163}, {169, 175}, {178, 178},
      {209, 209}, {215, 216}, {218, 220}, {223, 224}, {229, 229}, {231, 232}, {241, 248}, {256, 259},
      {261, 261}, {263, 272}, {292, 292}, {301, 305}, {307, 308}},
     45000},
    {{{160, 160}, {162, 162}}, 50000},
    {{{165, 165}}, 120000},
    {{{131, 131}, {144, 144}, {154, 154}, {191, 191}}, 90000},
};

// The same members as kAutoChosenGroup in the catalogue section.
constexpr TypeSet kPassiveKeepAliveCleared{{146, 148}, {152, 153}, {169, 175}, {241, 248}, {263, 269}};
// Both types are watched as RestartCaughtRdy, so the port errors are an addition to that watch and
// not a watch of their own.
constexpr TypeSet kPassivePortErrorWatch{{232, 232}, {305, 305}};
// After the wait their loader is already waiting.
constexpr TypeSet kPassiveThenAfterEntry{{29, 30}, {37, 37}, {42, 42}, {135, 135}, {140, 140}, {227, 227},
                                         {240, 240}, {271, 271}, {292, 292}};
// Restart-only devices that come back to be entered again after the wait.
constexpr TypeSet kPassiveReconnecting{{28, 28},   {38, 38},   {116, 116}, {160, 160}, {162, 163}, {176, 176},
                                       {209, 209}, {215, 216}, {220, 220}, {223, 224}, {229, 229}, {270, 270},
                                       {272, 272}};

// ---------------------------------------------------------------- USB serial

constexpr TypeSet kUsbSerialReconnecting{{43, 43}, {87, 87}, {96, 96}, {98, 98}, {130, 130}};
// A subset of kUsbSerialReconnecting: of the five types that reconnect, only 87 asks for the
// cable.
constexpr TypeSet kUsbCableReplugged{{87, 87}};
// The bridges that name the part they updated.
constexpr TypeSet kReportsUsbPartUpdated{{131, 131}, {144, 144}, {154, 154}, {191, 191}};

// ---------------------------------------------------------------- prompts

constexpr TypeSet kPromptPowerCycle{
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {42, 42},   {53, 55},   {63, 64},
    {67, 85},   {88, 91},   {93, 95},   {97, 97},   {99, 102},  {109, 109}, {111, 113}, {117, 126},
    {128, 129}, {132, 137}, {140, 140}, {143, 143}, {146, 153}, {157, 158}, {160, 163}, {169, 176},
    {178, 178}, {209, 209}, {215, 216}, {218, 220}, {223, 225}, {229, 232}, {239, 248}, {256, 259},
    {263, 272}, {292, 292}, {301, 305}, {308, 308}, {kLoaderKind199Classic, kLoaderKind199Classic},
};
// Differs from kPromptPowerCycle in details that are easy to miss: 225 is prompted for a power
// cycle, while its neighbour 226 belongs here.
constexpr TypeSet kPromptStartingIsp{{159, 159}, {166, 168}, {179, 179}, {189, 190}, {217, 217},
                                     {226, 226}, {286, 287}, {290, 291}, {294, 299}, {310, 311}};
// The range from 193 covers 199 in its RS-485 form, which thus gets no prompt. The classic form
// has its own code in kPromptPowerCycle, so the prompt depends on which loader kind was settled.
constexpr TypeSet kPromptNone{{193, 208}, {210, 214}, {228, 228}, {233, 238},
                              {249, 253}, {288, 289}, {300, 300}, {313, 314}};

// Pairs types with the instruction for the user; the text is a literal, so the pointer stays valid
// for the whole run.
struct ServiceMode {
    TypeSet types;
    const char* line;
};
constexpr ServiceMode kServiceModes[] = {
    {{{2, 2}, {45, 45}}, "Enter service mode and run service functions  11, 12, 13, 15  in this order"},
    {{{4, 4}, {44, 44}, {110, 110}}, "Enter service mode and run service function 244"},
    {{{51, 51}}, "Power off and next power on the device"},
    {{{53, 55}, {95, 95}, {129, 129}}, "Enter service mode and run service function 09"},
};

// ---------------------------------------------------------------- multi-unit

constexpr TypeSet kMultiUnit{{166, 168}};
// Looked up by model, not by type: 168 is a multi-unit type but not a two-unit model.
constexpr TypeSet kTwoUnitModels{{166, 167}};
constexpr TypeSet kTwoProcessorModels{{241, 241}, {243, 243}, {245, 245}, {247, 247}};

// ---------------------------------------------------------------- expanders

constexpr TypeSet kExpander{{159, 159}, {189, 190}, {193, 207}, {217, 217}, {225, 226},
                            {286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kRegionlessExpander{{200, 200}};
// Without 199, which IsExpanderLoaderModel settles from the loader kind. This set, 199 and
// kReportsExpanderModel together make up kExpander.
constexpr TypeSet kExpanderLoaderModels{{159, 159}, {189, 190}, {193, 198}, {200, 207}, {217, 217}, {225, 226}};
constexpr TypeSet kReportsExpanderModel{{286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kWokenOnBroadcast{{200, 200}};
// This is kExpander without 189 and 225. It is looked up by loader kind, so the classic form of
// 199 shows no expander caption.
constexpr TypeSet kExpanderCaption{{159, 159}, {190, 190}, {193, 207}, {217, 217}, {226, 226},
                                   {286, 287}, {290, 291}, {294, 299}, {311, 311}};

// ---------------------------------------------------------------- identification

constexpr uint16_t kSharedModel = 177;
// Devices of both types report model 177, so the reported model alone cannot tell them apart.
// PairOf accepts either image for that model, and both types are also the ones with three header
// blocks.
constexpr TypeSet kBuildsOfSharedModel{{266, 266}, {268, 268}};
// The last range is open upwards, so types from 256 on are checked without a change here. 254 and
// 255 lie in the gap and are not checked.
constexpr TypeSet kModelChecked{{26, 26},  {28, 28},   {34, 34},   {38, 39},   {41, 41},   {95, 96},
                                {99, 100}, {105, 105}, {118, 118}, {124, 132}, {134, 253}, {256, 0xFFFF}};
// Looked up by the type of the device, whereas kRecorded12MHzImage is looked up by the type of the
// image; the two sets have no type in common.
constexpr TypeSet kRecorded24MHzDevice{{4, 4},   {11, 12}, {24, 25}, {27, 27}, {29, 30}, {33, 33},
                                       {36, 37}, {40, 40}, {42, 42}, {44, 45}, {51, 51}, {61, 61},
                                       {65, 65}, {86, 86}, {106, 108}, {110, 110}, {254, 254}};
constexpr TypeSet kRecorded12MHzImage{{1, 1}, {7, 7}, {9, 9}, {19, 19}, {56, 56}, {58, 58}, {66, 66}, {104, 104}};
constexpr TypeSet kIgnoresRecordCheck{{225, 225}};

// ---------------------------------------------------------------- version and decision

struct PairRule {
    // The type the device gave; together with the image type it forms an ordered pair, so swapping
    // them selects another rule or none.
    uint16_t reported;
    uint16_t image;
    TypePair pair;
};
// Each rule holds in one direction only. A device reporting 110 offered image 44 is CrossModel,
// but 44 offered 110 is NewSerialBlock. 140 accepts image 135, while 135 offered image 140 matches
// no rule and ends as Conflict.
constexpr PairRule kPairRules[] = {
    {110, 110, TypePair::KeepSerialBlock},  // the device keeps its serial block across updates
    // Models built on one board: either firmware runs on either.
    {76, 111, TypePair::CrossModel},
    {111, 76, TypePair::CrossModel},
    {120, 119, TypePair::CrossModel},
    {119, 120, TypePair::CrossModel},
    {110, 44, TypePair::CrossModel},
    {44, 110, TypePair::NewSerialBlock},  // becomes a 110 with a serial block of its own
    {14, 15, TypePair::Override},
    // The successor of 135 and the two builds of the shared model take these images.
    {140, 135, TypePair::Allowed},
    {kSharedModel, 266, TypePair::Allowed},
    {kSharedModel, 268, TypePair::Allowed},
};

// The union of kPanelModules and kPanelsOfModules; a type added to either of those belongs here as
// well for the family to stay complete.
constexpr TypeSet kCommunicationModule{{39, 39}, {41, 41}, {100, 100}, {105, 105}, {261, 261}, {307, 308}};
constexpr TypeSet kPanelModules{{41, 41}, {105, 105}, {261, 261}, {307, 307}};
constexpr TypeSet kPanelsOfModules{{39, 39}, {100, 100}, {308, 308}};
// An array and not a TypeSet because it is handed out as an ordered list: 100, then 308, then 39.
// Its members are those of kPanelsOfModules.
constexpr uint16_t kPanelsAfterModule[] = {100, 308, 39};
constexpr TypeSet kSerialBlockShown{{110, 110}};
constexpr TypeSet kLosesSettingsFrom100{{50, 50}};
// 79 is also the one kind that gets the fast FF run on entry.
constexpr TypeSet kKeepsEntrySpeed{{79, 79}};
constexpr TypeSet kLoaderModuleFirst{{40, 40}};
constexpr TypeSet kKeepsMajorVersion{{44, 44}};
constexpr TypeSet kNeverMatchesFingerprint{{45, 45}};
constexpr TypeSet kNeedsVersionForOldModelCode{{kModelOfOldCode, kModelOfOldCode}};

struct Fallback {
    uint16_t reported;
    uint16_t image;
};
// The pair 140 and 135 is also Allowed in kPairRules. A fallback entered here without such a rule
// would find an image that PairOf then calls a Conflict.
constexpr Fallback kFallbacks[] = {{140, 135}};

// ---------------------------------------------------------------- writing

constexpr TypeSet kSecondStage{
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},  {102, 102},
    {105, 105}, {116, 116}, {119, 125}, {131, 131}, {135, 138}, {140, 140}, {144, 144}, {146, 148},
    {150, 150}, {152, 154}, {157, 160}, {162, 163}, {165, 165}, {169, 176}, {178, 178}, {189, 191},
    {208, 209}, {215, 220}, {223, 229}, {231, 248}, {256, 259}, {261, 261}, {263, 272}, {286, 292},
    {294, 305}, {307, 308}, {311, 311}, {313, 314},
};
// Equals kSecondStage without the types of kRestartsAfterSecondStage. Second-stage types that
// restart afterwards, such as 102 and 119, are thus still verified, and the three sets have to
// change together.
constexpr TypeSet kNotVerified{
    {5, 5},     {26, 26},   {28, 30},   {34, 34},   {37, 39},   {41, 42},   {99, 100},  {105, 105},
    {131, 131}, {135, 135}, {137, 138}, {140, 140}, {144, 144}, {146, 148}, {152, 154}, {157, 160},
    {162, 163}, {165, 165}, {169, 176}, {178, 178}, {189, 191}, {208, 209}, {215, 220}, {223, 229},
    {231, 238}, {240, 248}, {256, 259}, {261, 261}, {263, 272}, {286, 292}, {294, 305}, {307, 308},
    {311, 311}, {313, 314},
};
// Includes all of kRestartsAfterSecondStage, but also types outside the second stage, such as 141,
// 142 and 262.
constexpr TypeSet kWritesEveryBlock{{5, 5},     {29, 30},   {34, 34},   {37, 37},   {39, 39},   {41, 42},
                                    {99, 100},  {102, 102}, {105, 105}, {116, 116}, {119, 125}, {131, 131},
                                    {135, 136}, {140, 142}, {144, 144}, {150, 150}, {154, 154}, {165, 165},
                                    {191, 191}, {227, 227}, {231, 231}, {239, 240}, {261, 262}, {307, 308}};
constexpr TypeSet kWritesWithoutErase{{28, 30}, {37, 38}, {42, 42}, {176, 176}};
// 230 starts at block 24 like the other three but is not in kWritesWithoutErase or
// kSkipsCopyIntoPlace, so these sets cannot be merged.
constexpr TypeSet kStartsAtBlock24{{28, 28}, {38, 38}, {176, 176}, {230, 230}};
constexpr TypeSet kKeepsStopWhileWriting{{166, 168}, {210, 214}, {249, 253}};
// Covers the whole communication module family and some others. It shares no type with
// kFlashKeyTypes or kProgramKeyTypes, so no type is told both to skip the keys and to unlock with
// them.
constexpr TypeSet kSkipsFlashKeys{{26, 26},   {39, 39},   {41, 41},   {100, 100}, {105, 105}, {137, 137}, {160, 160},
                                  {162, 162}, {165, 165}, {232, 232}, {261, 261}, {305, 305}, {307, 308}};
constexpr TypeSet kFlashKeyTypes{{201, 207}};
constexpr TypeSet kProgramKeyTypes{{262, 262}};
constexpr TypeSet kLatchesFlash{{49, 49}, {92, 92}};
// These are the types of kUnaddressed that are not in kFourSecondLongOps, so each unaddressed type
// has exactly one of the two long timings.
constexpr TypeSet kLongBlankCheck{{208, 208}, {228, 228}, {233, 238}, {288, 289}, {300, 300}, {313, 314}};
constexpr TypeSet kThreeHeaderBlocks{{266, 266}, {268, 268}};
constexpr TypeSet kSkipsCopyIntoPlace{{28, 28}, {38, 38}, {176, 176}};
constexpr TypeSet kRewritesBlock127{{6, 6}, {57, 57}};

// ---------------------------------------------------------------- option registers

constexpr TypeSet kNoOptionCheck{{28, 28}, {38, 38}, {101, 101}, {176, 176}};
constexpr TypeSet kLacksOptionBlock{{256, 259}, {303, 304}};
// The expanders without the bus range 193 to 207.
constexpr TypeSet kLacksProtectionFlag{{159, 159}, {189, 190}, {217, 217}, {225, 226},
                                       {286, 287}, {290, 291}, {294, 299}, {311, 311}};
constexpr TypeSet kReadsNoOptionBytes{{161, 161}};

// ---------------------------------------------------------------- region and downgrade limits

constexpr TypeSet kRegionWrite{{19, 19}, {56, 56}, {104, 104}};

// Once a device's region is set, its firmware must not go below these versions.
struct DowngradeLimit {
    TypeSet types;
    // Version as text, in the form that MinimumFirmwareVersion hands out; it is not parsed or
    // compared here.
    const char* minimum;
};
// No type is in two rows, so the first match is the only one. 199 is listed by device type, which
// makes its limit the same for both loader kinds.
constexpr DowngradeLimit kDowngradeLimits[] = {
    {{{19, 19}, {56, 56}, {104, 104}}, "6.15"},
    {{{21, 21}, {52, 52}}, "1.12"},
    {{{22, 23}, {114, 115}}, "1.03"},
    {{{38, 38}, {90, 90}, {118, 118}, {135, 135}, {143, 143}}, "2.03"},
    {{{49, 49}}, "1.14"},
    {{{53, 55}, {131, 131}, {142, 142}, {144, 144}}, "1.07"},
    {{{81, 81}, {127, 127}}, "2.02"},
    {{{93, 93}, {132, 132}, {199, 199}}, "2.15"},
    {{{101, 101}}, "3.01"},
    {{{103, 103}}, "1.01"},
    {{{128, 128}, {133, 133}}, "5.02"},
    {{{154, 154}, {191, 191}}, "1.09"},
    {{{193, 193}, {201, 202}}, "5.04"},
    {{{194, 197}, {203, 206}}, "2.04"},
    {{{198, 198}, {207, 207}}, "2.05"},
    {{{200, 200}}, "2.01"},
};

// ---------------------------------------------------------------- restart

constexpr TypeSet kRestartsAfterSecondStage{{102, 102}, {116, 116}, {119, 125}, {136, 136}, {150, 150}, {239, 239}};
// Made up of kUsbKeptAtRestart, kLacksProtectionFlag and the four types 28, 38, 176 and 220.
constexpr TypeSet kKeepsPortAfterRestart{{28, 28},   {38, 39},   {41, 41},   {100, 100}, {105, 105}, {131, 131},
                                         {144, 144}, {154, 154}, {159, 159}, {165, 165}, {176, 176}, {189, 191},
                                         {217, 217}, {220, 220}, {225, 226}, {261, 261}, {286, 287}, {290, 291},
                                         {294, 299}, {307, 308}, {311, 311}};
// Every member is in kHDivisor24 too, and the four types of kStartsAtBlock24 are all among them.
constexpr TypeSet kSerialNumber{{28, 28}, {38, 38}, {118, 118}, {134, 134}, {151, 151}, {176, 176}, {230, 230}};
constexpr TypeSet kRestartsUnacknowledged{{43, 43}};
constexpr TypeSet kRestartsAgainUnstuffed{{39, 39}, {100, 100}, {308, 308}};
// The same four types as kReportsUsbPartUpdated; they also have the 90-second passive limit.
constexpr TypeSet kFirstReportAfterRestart{{131, 131}, {144, 144}, {154, 154}, {191, 191}};
constexpr TypeSet kDrainsAfterRestart{{21, 23}, {52, 52}};
constexpr TypeSet kDefaultSettings{{12, 12}, {25, 25}, {27, 27}, {29, 30}, {33, 33},
                                   {36, 37}, {40, 40}, {42, 42}, {61, 61}};

// ---------------------------------------------------------------- catalogue

constexpr TypeSet kFileable{{5, 5},     {26, 26},   {28, 28},   {34, 34},   {39, 39},   {41, 41},   {99, 100},
                            {105, 105}, {131, 131}, {135, 135}, {137, 137}, {146, 148}, {152, 154}, {157, 159},
                            {166, 176}, {189, 191}, {193, 207}, {210, 214}, {217, 219}, {225, 226}, {231, 232},
                            {241, 253}, {256, 259}, {261, 261}, {263, 269}, {271, 271}, {286, 287}, {290, 292},
                            {294, 299}, {301, 304}, {307, 308}, {311, 311}};
// Bus expanders, 199 included, count as fileable, yet IsStoredType takes them out again.
constexpr TypeSet kFiledNotStored{{193, 207}};
// Equals kFileable without the expanders, plus the bus expanders other than 199. That one is
// decided at run time in EndsPassLoopWhenCarried.
constexpr TypeSet kSinglePass{{5, 5},     {26, 26},   {28, 28},   {34, 34},   {39, 39},   {41, 41},   {99, 100},
                              {105, 105}, {131, 131}, {135, 135}, {137, 137}, {146, 148}, {152, 154}, {157, 158},
                              {166, 176}, {191, 191}, {210, 214}, {218, 219}, {231, 232}, {241, 253}, {256, 259},
                              {261, 261}, {263, 269}, {271, 271}, {292, 292}, {301, 304}, {307, 308},
                              // bus expanders; the RS-485 controller only on an RS-485 line
                              {193, 198}, {200, 207}};
constexpr TypeSet kAutoChosenGroup{{146, 148}, {152, 153}, {169, 175}, {241, 248}, {263, 269}};
// Sets may overlap, and one may contain another: 26 with 232 is a row by itself and also part of
// the last row with 137. Finding a type in one row therefore does not exclude the rows after it.
constexpr TypeSet kCompleteProductSets[] = {
    {{166, 168}},
    {{131, 131}, {154, 154}, {191, 191}},
    {{135, 135}, {271, 271}, {292, 292}},
    {{157, 158}, {256, 257}},
    {{218, 219}, {258, 259}},
    {{301, 304}},
    {{28, 28}, {176, 176}},
    {{210, 214}, {249, 253}},
    {{5, 5}, {34, 34}, {99, 99}, {231, 231}},
    {{39, 39}, {41, 41}, {100, 100}, {105, 105}, {308, 308}},
    {{39, 39}, {100, 100}, {105, 105}, {261, 261}, {308, 308}},
    {{39, 39}, {100, 100}, {307, 308}},
    {{26, 26}, {232, 232}},
    {{26, 26}, {137, 137}, {232, 232}},
};

}  // namespace

// ---------------------------------------------------------------- loader kind

bool IsOtherBusExpander(uint16_t t) { return kOtherBusExpanders.Has(t); }

// Offers RS-485 only when type 199 is carried and no other bus expander is. Carrying 199 alone
// gives true; 199 together with 200 gives false. An empty callback gives false instead of being
// called.
bool IsRs485Offered(const std::function<bool(uint16_t)>& carries) {
    if (!carries || !carries(kRs485ControllerType)) return false;
    bool other = false;
    // ForEach visits the whole set, but the short-circuit keeps `carries` from being called again
    // once one expander has been found.
    kOtherBusExpanders.ForEach([&](uint16_t t) { other = other || carries(t); });
    return !other;
}

// Only an offered and unticked choice turns 199 into the classic kind. When RS-485 is not offered,
// 199 stays 199 whatever `rs485Ticked` says; every other type is its own loader kind.
uint16_t LoaderKindCode(uint16_t type, bool rs485Offered, bool rs485Ticked) {
    if (type == kRs485ControllerType && rs485Offered && !rs485Ticked) return kLoaderKind199Classic;
    return type;
}

// ---------------------------------------------------------------- loader entry: group H

bool SendsRawPhraseFirst(uint16_t k) { return kRawPhraseFirst.Has(k); }
bool SendsRawJumpCommand(uint16_t k) { return kRawJumpCommand.Has(k); }
bool SendsFfRun(uint16_t k) { return kFfRun.Has(k); }
bool SendsFfRunFast(uint16_t k) { return kFfRunFast.Has(k); }
bool SendsWakeBytes(uint16_t k) { return kWakeBytes.Has(k); }
bool WakesAt9600(uint16_t k) { return kWakesAt9600.Has(k); }

// Returns null for a kind without a slow phrase, so the result has to be tested before it is used
// as text.
const char* SlowPhraseText(uint16_t k) {
    // The applications of these two listen at 1200 baud for a text of their own.
    static constexpr struct {
        TypeSet kinds;
        const char* text;
    } kSlowPhrases[] = {
        {{{67, 67}}, "Start ISP mode"},
        {{{89, 89}}, "Start-ISP-mode"},
    };
    for (const auto& p : kSlowPhrases)
        if (p.kinds.Has(k)) return p.text;
    return nullptr;
}

bool SendsInterleavedPhrase(uint16_t k) { return kInterleavedPhrase.Has(k); }
bool RepeatsEntry(uint16_t k) { return kRepeatsEntry.Has(k); }

// The sets are tested before `restartEntry`, so a listed kind keeps its own hand-shake on a
// restart as well. The flag matters only for unlisted kinds: 118 gets Challenge on an ordinary
// entry and Seed on a restart entry.
GroupHHandshake GroupHHandshakeOf(uint16_t k, bool restartEntry) {
    if (kHSeedOpenEnded.Has(k)) return GroupHHandshake::SeedOpenEnded;
    if (kHCountingOpenEnded.Has(k)) return GroupHHandshake::CountingOpenEnded;
    if (kHSeedAt9600.Has(k)) return GroupHHandshake::SeedAt9600;
    if (kHSeedKeepSpeed.Has(k)) return GroupHHandshake::SeedKeepSpeed;
    if (kHSeed.Has(k) || restartEntry) return GroupHHandshake::Seed;
    return GroupHHandshake::Challenge;
}

uint8_t GroupHDivisor(uint16_t k, bool restartEntry) {
    // After a challenge the hand-shake runs at 115200 whatever the kind.
    if (GroupHHandshakeOf(k, restartEntry) == GroupHHandshake::Challenge) return 1;
    // The divisor applies to 115200 baud: 24 gives 4800 and 12 gives 9600. Kind 118 gets 24 on a
    // restart entry, while on an ordinary one it has already left with 1. Kinds 114 and 115 get
    // 12, which agrees with their SeedAt9600 hand-shake.
    if (kHDivisor24.Has(k)) return 24;
    if (kHDivisor12.Has(k)) return 12;
    return 1;
}

bool SeedsAtPhraseSpeed(uint16_t k) { return kHSeedsAtPhraseSpeed.Has(k); }
bool AnswersChallengePerByte(uint16_t k) { return kAnswersPerByte.Has(k); }

// ---------------------------------------------------------------- framing

bool IsHexTextType(uint16_t t) { return kHexText.Has(t); }
bool IsAddressedRequestType(uint16_t t) { return kAddressedRequest.Has(t); }
bool IsAddressedReplyType(uint16_t t) { return kAddressedReply.Has(t); }
bool IsSummedFrameType(uint16_t t) { return kSummed.Has(t); }
bool IsSFrameType(uint16_t t) { return kSFrame.Has(t); }
bool IsCrc32FrameType(uint16_t t) { return kCrc32.Has(t); }
bool IsUnaddressedFrameType(uint16_t t) { return kUnaddressed.Has(t); }
bool IsVgEnvelopeType(uint16_t t) { return kVgEnvelope.Has(t); }
bool SendsFramedCommandByFramingType(uint16_t t) { return kFramedByFramingType.Has(t); }
bool SendsFramedCommandByDeviceType(uint16_t t) { return kFramedByDeviceType.Has(t); }
bool SendsPlainCommandByFramingType(uint16_t t) { return kPlainByFramingType.Has(t); }
bool SendsPlainCommandByDeviceType(uint16_t t) { return kPlainByDeviceType.Has(t); }
bool UsesNoScrambler(uint16_t t) { return kNoScrambler.Has(t); }
bool NeedsSlowScramblerStart(uint16_t t) { return kSlowScramblerStart.Has(t); }

// ---------------------------------------------------------------- timing

bool HasLongKeepAlive(uint16_t t) { return kLongKeepAlive.Has(t); }
bool HasFourSecondLongOperations(uint16_t t) { return kFourSecondLongOps.Has(t); }

// ---------------------------------------------------------------- USB

bool HasLowSFrameMarker(uint16_t t) { return kLowSFrameMarker.Has(t); }
bool UsesFirstVgProtocol(uint16_t t) { return kFirstVgProtocol.Has(t); }
bool IsUsbType(uint16_t t) { return kUsb.Has(t); }
bool IsUsbSingleReportType(uint16_t t) { return kUsbSingleReport.Has(t); }
bool IsUsbStuffedRoutedType(uint16_t t) { return kUsbStuffedRouted.Has(t); }
bool ShowsDoNotScanOnUsb(uint16_t t) { return kDoNotScanOnUsb.Has(t); }
bool OffersUsbInPortList(uint16_t t) { return kUsbInPortList.Has(t); }
bool IsUsbSelfCompleting(uint16_t t) { return kUsbSelfCompleting.Has(t); }
bool LeavesBusToSelfUpdate(uint16_t t) { return kUsbLeavesBus.Has(t); }
bool IsExclusiveUsbProduct(uint16_t t) { return kUsbExclusiveProducts.Has(t); }
bool IsCarriedUsbModule(uint16_t t) { return kUsbCarriedModules.Has(t); }
bool IsUsbModuleHost(uint16_t t) { return kUsbModuleHosts.Has(t); }
bool KeepsUsbDeviceAtRestart(uint16_t t) { return kUsbKeptAtRestart.Has(t); }

// ---------------------------------------------------------------- port dialog

bool IsSlowModeOffered(uint16_t t) { return kSlowModeOffered.Has(t); }

// For 199 the loader kind decides: the RS-485 form must be restarted, the classic form need not
// be. For other types `loaderKind` is ignored.
bool IsRestartForced(uint16_t type, uint16_t loaderKind) {
    if (type == kRs485ControllerType) return loaderKind == kRs485ControllerType;
    return kRestartForced.Has(type);
}

bool IsDirectConnectionType(uint16_t t) { return kDirectConnection.Has(t); }
bool IsExpanderServerType(uint16_t t) { return kExpanderServer.Has(t); }

// ---------------------------------------------------------------- run driver

bool IsSelfCompleting(uint16_t t) { return kSelfCompleting.Has(t); }
bool IsRestartForcedInFullModes(uint16_t t) { return kRestartForcedInFullModes.Has(t); }
bool IsCardAddressType(uint16_t t) { return kCardAddress.Has(t); }
bool TakesFreshKeyBytes(uint16_t t) { return kFreshKeyBytes.Has(t); }
bool ChecksNetworkModulesAtEntry(uint16_t t) { return kNetworkModulesChecked.Has(t); }
// The bus expanders too (a bus of many takes long, and one dead expander must
// not hold the program), and the expander file server, which only Stop ends.
bool KeepsStopDuringAutoRun(uint16_t t) { return kMultiUnit.Has(t) || kExpander.Has(t) || kExpanderServer.Has(t); }

// ---------------------------------------------------------------- passive wait

PassiveWatch PassiveWatchOf(uint16_t t) {
    // The first matching set decides, and a type in none of them is watched by the presence of its
    // port, as 116 is.
    if (kPassiveWatchRawRun.Has(t)) return PassiveWatch::RawRun;
    if (kPassiveWatchRawQuestion.Has(t)) return PassiveWatch::RawQuestionMark;
    if (kPassiveWatchUsbArrival.Has(t)) return PassiveWatch::UsbArrival;
    if (kPassiveWatchRdy.Has(t)) return PassiveWatch::ReplyRdy;
    if (kPassiveWatchRestartCaught.Has(t)) return PassiveWatch::RestartCaughtRdy;
    if (kPassiveWatchUsbPolling.Has(t)) return PassiveWatch::UsbPolling;
    if (kPassiveWatchEightQuestionMarks.Has(t)) return PassiveWatch::EightQuestionMarks;
    return PassiveWatch::PortPresence;
}

uint32_t PassiveWaitBaud(uint16_t t) {
    uint32_t baud = 0;
    // The loop runs through all rows without stopping, which is what lets a later row override an
    // earlier one. The result stays 0 for a type in no row, such as 41, so 0 means that no speed
    // is laid down and must not be taken as a baud rate.
    for (const PassiveSpeed& s : kPassiveSpeeds)
        if (s.types.Has(t)) baud = s.baud;
    return baud;
}

uint32_t PassiveTimeoutMsOf(uint16_t t) {
    uint32_t ms = kPassiveDefaultMs;
    // As with the speeds, there is no early exit, so an exception can be added as a later row
    // without taking the type out of an earlier one.
    for (const PassiveTimeout& row : kPassiveTimeouts)
        if (row.types.Has(t)) ms = row.ms;
    return ms;
}

bool ClearsKeepAliveBeforePassiveWait(uint16_t t) { return kPassiveKeepAliveCleared.Has(t); }
bool WatchesPortErrorsWhilePassive(uint16_t t) { return kPassivePortErrorWatch.Has(t); }

// Three outcomes: 29 goes on as after an entry; 102, which is forced to restart and does not
// reconnect, ends the pass; 28 is forced as well but reconnects, so its link is opened again. A
// type that is not forced, such as 5, also opens the link. Type 199 depends on `loaderKind`
// through IsRestartForced.
AfterPassiveWait AfterPassiveWaitOf(uint16_t type, uint16_t loaderKind) {
    if (kPassiveThenAfterEntry.Has(type)) return AfterPassiveWait::AfterEntry;
    if (IsRestartForced(type, loaderKind) && !kPassiveReconnecting.Has(type)) return AfterPassiveWait::EndOfPass;
    return AfterPassiveWait::OpenLink;
}

// ---------------------------------------------------------------- USB serial

bool ReconnectsAsUsbSerial(uint16_t t) { return kUsbSerialReconnecting.Has(t); }
bool AsksToReplugUsbCable(uint16_t t) { return kUsbCableReplugged.Has(t); }

// Derived from PassiveWatchOf instead of the set itself, so that this answer and the chosen watch
// cannot drift apart if the sets ever overlap.
bool WatchesUsbModulePolls(uint16_t t) { return PassiveWatchOf(t) == PassiveWatch::UsbPolling; }
bool WatchesUsbReturn(uint16_t t) { return PassiveWatchOf(t) == PassiveWatch::UsbArrival; }
bool ReportsUsbPartUpdated(uint16_t t) { return kReportsUsbPartUpdated.Has(t); }

// ---------------------------------------------------------------- prompts

EntryPrompt RestartEntryPrompt(uint16_t k) {
    // The three sets share no kind, so each has one prompt; a kind in none of them gets
    // WaitingForIsp.
    if (kPromptPowerCycle.Has(k)) return EntryPrompt::PowerCycle;
    if (kPromptStartingIsp.Has(k)) return EntryPrompt::StartingIsp;
    if (kPromptNone.Has(k)) return EntryPrompt::None;
    return EntryPrompt::WaitingForIsp;
}

const char* ServiceModeLine(uint16_t t) {
    // Null means that the type has no service-mode instruction, so callers need to test for it
    // before printing.
    for (const ServiceMode& m : kServiceModes)
        if (m.types.Has(t)) return m.line;
    return nullptr;
}

// ---------------------------------------------------------------- multi-unit

bool IsMultiUnitType(uint16_t t) { return kMultiUnit.Has(t); }
bool IsTwoUnitModel(uint16_t m) { return kTwoUnitModels.Has(m); }
bool IsTwoProcessorModel(uint16_t m) { return kTwoProcessorModels.Has(m); }

// ---------------------------------------------------------------- expanders

bool IsExpanderType(uint16_t k) { return kExpander.Has(k); }
bool IsRegionlessExpander(uint16_t t) { return kRegionlessExpander.Has(t); }

bool IsExpanderLoaderModel(uint16_t model, uint16_t loaderKind) {
    // Model 199 counts with any loader kind except the classic one, which is looser than
    // IsRestartForced, where the kind has to be 199 itself.
    if (model == kRs485ControllerType) return loaderKind != kLoaderKind199Classic;
    return kExpanderLoaderModels.Has(model);
}

bool ReportsExpanderModel(uint16_t t) { return kReportsExpanderModel.Has(t); }

bool IsWokenByA4(uint16_t type, uint16_t loaderKind) {
    // 199 qualifies through its loader kind and the other bus expanders through their type, so a
    // 199 in classic form is not woken this way.
    return loaderKind == kRs485ControllerType || kOtherBusExpanders.Has(type);
}

bool IsWokenOnBroadcast(uint16_t t) { return kWokenOnBroadcast.Has(t); }
bool ShowsExpanderCaption(uint16_t loaderKind) { return kExpanderCaption.Has(loaderKind); }

// ---------------------------------------------------------------- identification

bool TakesModelFromDeviceType(uint16_t model, uint16_t type) {
    // Both conditions are needed: a reported 177 is replaced only when the device type is 266 or
    // 268, and any other model is left as reported.
    return model == kSharedModel && kBuildsOfSharedModel.Has(type);
}
bool IsModelChecked(uint16_t t) { return kModelChecked.Has(t); }
bool IsRecorded24MHzDevice(uint16_t t) { return kRecorded24MHzDevice.Has(t); }
bool IsRecorded12MHzImage(uint16_t t) { return kRecorded12MHzImage.Has(t); }
bool IgnoresRecordCheck(uint16_t t) { return kIgnoresRecordCheck.Has(t); }

// ---------------------------------------------------------------- version and decision

TypePair PairOf(uint16_t reported, uint16_t image) {
    // The rules come before the test for equality. Device 110 with image 110 therefore gives
    // KeepSerialBlock, where plain equality would have given Same.
    for (const PairRule& r : kPairRules)
        if (r.reported == reported && r.image == image) return r.pair;
    return reported == image ? TypePair::Same : TypePair::Conflict;
}

bool IsCommunicationModuleFamily(uint16_t t) { return kCommunicationModule.Has(t); }
bool IsPanelModuleReport(uint16_t reported, uint16_t type) {
    // Direction matters: a reported 41 while 39 is being updated is accepted, a reported 39 while
    // 41 is being updated is not.
    return kPanelModules.Has(reported) && kPanelsOfModules.Has(type);
}
bool IsModuleBeforePanel(uint16_t t) { return kPanelModules.Has(t); }
std::span<const uint16_t> PanelsAfterModule() { return kPanelsAfterModule; }
bool ShowsSerialBlock(uint16_t t) { return kSerialBlockShown.Has(t); }
bool LosesSettingsFrom100(uint16_t t) { return kLosesSettingsFrom100.Has(t); }
bool KeepsEntrySpeed(uint16_t t) { return kKeepsEntrySpeed.Has(t); }
bool UpdatesLoaderModuleFirst(uint16_t t) { return kLoaderModuleFirst.Has(t); }
bool KeepsMajorVersionWhenFingerprinted(uint16_t t) { return kKeepsMajorVersion.Has(t); }
bool NeverMatchesFingerprint(uint16_t t) { return kNeverMatchesFingerprint.Has(t); }
bool NeedsVersionForOldModelCode(uint16_t t) { return kNeedsVersionForOldModelCode.Has(t); }

uint16_t FallbackImageType(uint16_t reported) {
    // A type without a fallback yields kNoDeviceType, which callers have to tell apart from a real
    // image type.
    for (const Fallback& f : kFallbacks)
        if (f.reported == reported) return f.image;
    return kNoDeviceType;
}

// ---------------------------------------------------------------- writing

bool IsSecondStage(uint16_t t) { return kSecondStage.Has(t); }
// The table lists the exceptions, so a type nobody has entered there is verified after writing.
bool IsVerifiedAfterWrite(uint16_t t) { return !kNotVerified.Has(t); }
bool WritesEveryBlock(uint16_t t) { return kWritesEveryBlock.Has(t); }
bool WritesWithoutErase(uint16_t t) { return kWritesWithoutErase.Has(t); }
bool StartsAtBlock24(uint16_t t) { return kStartsAtBlock24.Has(t); }
bool KeepsStopWhileWriting(uint16_t t) { return kKeepsStopWhileWriting.Has(t); }
bool SkipsFlashKeys(uint16_t t) { return kSkipsFlashKeys.Has(t); }
bool UnlocksWithFlashKeys(uint16_t t) { return kFlashKeyTypes.Has(t); }
bool UnlocksWithProgramKeys(uint16_t t) { return kProgramKeyTypes.Has(t); }
bool LatchesFlash(uint16_t t) { return kLatchesFlash.Has(t); }
bool HasLongBlankCheck(uint16_t t) { return kLongBlankCheck.Has(t); }
bool HasThreeHeaderBlocks(uint16_t t) { return kThreeHeaderBlocks.Has(t); }
bool SkipsCopyIntoPlace(uint16_t t) { return kSkipsCopyIntoPlace.Has(t); }
bool RewritesBlock127(uint16_t t) { return kRewritesBlock127.Has(t); }

// ---------------------------------------------------------------- option registers

bool HasNoOptionCheck(uint16_t t) { return kNoOptionCheck.Has(t); }
bool LacksOptionBlock(uint16_t t) { return kLacksOptionBlock.Has(t); }
bool LacksProtectionFlag(uint16_t t) { return kLacksProtectionFlag.Has(t); }
bool ReadsNoOptionBytes(uint16_t t) { return kReadsNoOptionBytes.Has(t); }

// ---------------------------------------------------------------- region and downgrade limits

bool TakesRegionWrite(uint16_t t) { return kRegionWrite.Has(t); }

const char* MinimumFirmwareVersion(uint16_t t) {
    // Null means that no limit is laid down for the type. The limit returned does not depend on
    // whether a region has been set; this function is not told.
    for (const DowngradeLimit& limit : kDowngradeLimits)
        if (limit.types.Has(t)) return limit.minimum;
    return nullptr;
}

// ---------------------------------------------------------------- restart

bool RestartsAfterSecondStage(uint16_t t) { return kRestartsAfterSecondStage.Has(t); }
bool KeepsPortAfterRestart(uint16_t t) { return kKeepsPortAfterRestart.Has(t); }
bool IsSerialNumberType(uint16_t t) { return kSerialNumber.Has(t); }
bool RestartsUnacknowledged(uint16_t t) { return kRestartsUnacknowledged.Has(t); }
bool RestartsAgainUnstuffed(uint16_t t) { return kRestartsAgainUnstuffed.Has(t); }
bool SendsFirstReportAfterRestart(uint16_t t) { return kFirstReportAfterRestart.Has(t); }
bool DrainsAfterRestart(uint16_t t) { return kDrainsAfterRestart.Has(t); }
bool HasDefaultSettings(uint16_t t) { return kDefaultSettings.Has(t); }

// ---------------------------------------------------------------- catalogue

bool IsFileableType(uint16_t t) { return kFileable.Has(t); }
// A type must be fileable first; adding one to kFiledNotStored alone has no effect. 166 is both
// filed and stored, 193 is only filed.
bool IsStoredType(uint16_t t) { return kFileable.Has(t) && !kFiledNotStored.Has(t); }

bool EndsPassLoopWhenCarried(uint16_t type, bool useRs485) {
    // `useRs485` decides for type 199 alone and is ignored for the rest: 200 ends the loop either
    // way.
    if (type == kRs485ControllerType) return useRs485;
    return kSinglePass.Has(type);
}

bool IsAutoChosenGroupType(uint16_t t) { return kAutoChosenGroup.Has(t); }
// The span refers to a constant table that lives as long as the program, so callers may keep it.
std::span<const TypeSet> CompleteProductSets() { return kCompleteProductSets; }

}  // namespace isp
