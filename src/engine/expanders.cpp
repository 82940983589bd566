// Bus expanders on a panel's RS-485 bus: finding them by address, reading what
// each one runs, the check list of the ones to update, and the report at the
// end. The updating itself is in expander_groups.cpp.

#include <algorithm>
#include <string>
#include <vector>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/expander_state.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/expander_frames.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr ExpanderFamily kExpanderFamilies[] = {
    // summed frames: one mask scan
    {.types = {{159, 159}}, .scan = ExpanderScan::Mask, .built = true, .restartStepMs = 350},
    // S frames: a free broadcast address and a range scan
    {.types = {{190, 190}, {217, 217}, {226, 226}, {286, 287}, {290, 291}, {294, 299}, {311, 311}},
     .scan = ExpanderScan::Range, .built = true, .restartStepMs = 1000},
    // the one S-frame module at 127: never scanned, compared and verified like a device
    {.types = {{225, 225}}, .scan = ExpanderScan::Range, .built = true, .loneModule = true,
     .restartStepMs = 1000},
    // addressed frames: two mask scans; one ordinary pass per address
    {.types = {{193, 207}}, .scan = ExpanderScan::TwoStage, .built = true, .groups = false},
};

constexpr uint32_t kBusBaud = 38400;
// A mask or range query listens this long for any answer.
constexpr uint32_t kQueryListenLoadMs = 280;
constexpr uint32_t kListenEndMs = 200;
constexpr int kMaskLevels = 10;
constexpr int kMaskTries = 3;
constexpr int kIdentifyRequests = 9;
constexpr int kIdentifyEqual = 3;
constexpr uint32_t kReplyMs = 500;
// A healthy expander answers a repeated request within a few tries; one that
// has not answered after this many is given up, so a dead expander cannot hold
// the run (or the window) for ever.
constexpr int kMaxRepeatedRequests = 20;
constexpr size_t kVersionReplyLength = 65;
constexpr size_t kRegionReplyLength = 12;
constexpr size_t kCheckValueLength = 4;
constexpr uint32_t kCheckValueMs = 6000;
constexpr int kMaxCheckValueRequests = 5;
constexpr size_t kCompareWidth = 52;
constexpr uint16_t kRangeScanHigh = 126;
constexpr uint16_t kLoneModuleAddress = 127;
constexpr uint16_t kBroadcastBit = 0x8000;
constexpr int kFreeAddressRequests = 8;
constexpr int kEqualProbeReplies = 3;
// Two range queries in a row agree on a healthy bus; a bus whose answers keep
// changing is taken as answering after this many.
constexpr int kMaxRangeQueries = 10;
constexpr int kProbeAttempts = 8;
constexpr uint32_t kProbeLoadMs = 600;
constexpr size_t kProbeReplyLength = 13;
// The lone module is identified by sixteen equal replies, the port reopened
// after every silence; it answers each within a second, so this many requests
// mean it is not there.
constexpr int kModuleEqualReplies = 16;
constexpr int kMaxModuleRequests = 120;

const std::string kChoiceCaption = "Choose which ones you want to update";

std::string Hex4(uint16_t v) { return HexDigits(v >> 8, 2) + HexDigits(v & 0xFF, 2); }

std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool LanguageFits(uint8_t expander, uint8_t image) {
    auto both = [&](uint8_t a, uint8_t b) {
        return (expander == a || expander == b) && (image == a || image == b);
    };
    return expander == kNoLanguage || expander == image || both(2, 3) || both(9, 15);
}

}  // namespace

const ExpanderFamily* ExpanderFamilyOf(uint16_t type) {
    for (const ExpanderFamily& f : kExpanderFamilies)
        if (f.types.Has(type)) return &f;
    return nullptr;
}

std::span<const ExpanderFamily> ExpanderFamilies() { return kExpanderFamilies; }

// ------------------------------------------------------------------ entry

// The bus-expander families: the bus is scanned once per run, the user ticks
// the expanders to update, and the ticked ones are updated in groups of one
// type, or (the addressed family) one ordinary pass per address. The lone
// module at 127 is identified first and updated on its own.
Place ProgrammingRun::ExpanderEntry() {
    const ExpanderFamily* family = ExpanderFamilyOf(run_.DeviceType);
    if (!family || !family->built)
        return NotBuilt("Updating these bus expanders is not supported by this program yet");
    if (family->loneModule) {
        s_.link.BusAddress = kLoneModuleAddress;
        if (!IdentifyLoader(true, 0, kModuleEqualReplies, kMaxModuleRequests)) {
            if (!run_.StopPressed) {
                Add("No ISP module answered at address " + std::to_string(kLoneModuleAddress));
                Status("ERROR", 4, kAttrError);
            }
            if (run_.ExitWhenDone) s_.app.terminationRequested = true;
            return Place::EndOfRun;
        }
    }
    if (run_.LinkSource == 0) return NotBuilt("Updating a bus expander over USB is not supported by this program yet");
    if (!OpenAt(kBusBaud)) {
        Add(ctx_.rs.OpenFailure());
        run_.SetResult(kExitPortFailed);
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    if (st_.ExpanderCursor >= kExpanderAddresses) {
        ScanExpanders();
        st_.ExpanderCursor = 0;
    }
    if (Aborted()) return Place::EndOfRun;
    if (!family->groups) return NextExpanderAddress();
    ProgramExpanderGroups();
    run_.TimeoutMs = 0;
    if (family->loneModule) {
        const ExpanderState& ex = s_.expanders;
        const ExpanderRecord& module = ex.Table[kLoneModuleAddress];
        if (ex.Choice.size() == 1 && ex.Choice[0].number == kLoneModuleAddress &&
            module.Type == run_.DeviceType && module.Result == kExitUpdated) {
            Add("");
            Status("firmware successfully updated", 0, kAttrSuccess);
        } else if (!run_.StopPressed) {
            Status("ERROR", 4, kAttrError);
        }
        // A module left untouched (the run was stopped before anything was
        // done to it) keeps the code the run had: it was not updated.
        if (module.Result != 0) run_.ExitCode = module.Result;
        return Place::EndOfRun;
    }
    run_.LoaderEntered = true;
    if (!run_.StopPressed) ExpanderReport();
    return Place::EndOfRun;
}

// ----------------------------------------------- one pass per address

Place ProgrammingRun::NextExpanderAddress() {
    const ExpanderState& ex = s_.expanders;
    for (; st_.ExpanderCursor < kExpanderAddresses; ++st_.ExpanderCursor) {
        const bool ticked = std::any_of(ex.Choice.begin(), ex.Choice.end(), [&](const CheckItem& it) {
            return it.number == st_.ExpanderCursor && it.enabled && it.checked;
        });
        if (!ticked) continue;
        s_.link.BusAddress = st_.ExpanderCursor;
        // Each expander's pass has its own result, from "not reached" on.
        run_.SetResult(kExitNoDevice);
        expanderPass_ = true;
        return Place::AfterEntry;
    }
    st_.ExpanderCursor = kExpanderAddresses - 1;
    expanderPass_ = true;
    return Place::EndOfPass;
}

// The pass's exit code is the expander's result. A pass that ended the run
// without Stop (its loader did not answer, its write did not verify) fails
// that expander only: the others still get their pass.
Place ProgrammingRun::EndOfExpanderPass(bool endedRun) {
    expanderPass_ = false;
    if (endedRun) {
        run_.SetResult(kExitError);
        run_.AbortFlag = false;
        run_.TimeoutMs = 0;
        s_.app.terminationRequested = false;
    }
    ExpanderRecord& r = s_.expanders.Table[st_.ExpanderCursor];
    r.Result = run_.Result();
    if (++st_.ExpanderCursor < kExpanderAddresses) {
        // The write kept Stop back; the next expander's pass may be stopped again.
        ctx_.host.AllDisable(run_.AutoMode && !KeepsStopDuringAutoRun(run_.DeviceType));
        return Place::PassStart;
    }
    ExpanderReport();
    return Place::EndOfRun;
}

// ------------------------------------------------------- request and reply

bool ProgrammingRun::RequestReply(std::string_view body, bool routed, size_t n, std::string& reply, bool repeat,
                                  uint32_t timeoutMs, int maxRequests) {
    std::string framed(body);
    if (s_.link.ExpectFFPrefix && IsExpanderServerType(run_.DeviceType)) framed.insert(framed.begin(), '\xFF');
    for (int sent = 0; sent < maxRequests; ++sent) {
        reply.clear();
        if (routed)
            link_.SendCommand(framed, 0);
        else
            link_.SendFrame(framed, 0);
        run_.TimeoutMs = timeoutMs + kListenEndMs;
        while (reply.size() < n && run_.TimeoutMs >= kListenEndMs) {
            link_.TickTimers();
            if (Aborted()) return false;
            uint8_t b;
            if (link_.ReceiveByte(b)) reply.push_back(static_cast<char>(b));
        }
        if (reply.size() >= n || !repeat) break;
    }
    return reply.size() >= n;
}

// ---------------------------------------------------------------- the scan

void ProgrammingRun::ScanExpanders() {
    ExpanderState& ex = s_.expanders;
    ex.BroadcastAddress = kExpanderAddresses;
    s_.link.BusAddress = kExpanderAddresses;
    ex.Choice.clear();
    ex.EnabledExpanderCount = 0;
    std::vector<bool> inFirmware(kExpanderAddresses, false);

    std::vector<uint16_t> types(kExpanderAddresses, 0);
    const ExpanderFamily& family = *ExpanderFamilyOf(run_.DeviceType);
    if (family.loneModule) {
        // Never scanned: the module is at 127, and so are the frames meant for all.
        ex.BroadcastAddress = kLoneModuleAddress;
        s_.link.BusAddress = kLoneModuleAddress;
        types[kLoneModuleAddress] = kExpanderUnidentified;
    } else if (family.scan == ExpanderScan::Range) {
        RangeScanTop("Identification", types, 0, kRangeScanHigh);
        if (Aborted()) return;
        bool any = false;
        for (uint16_t t : types) any = any || t != kNoDeviceType;
        if (!any) {
            // A lone module that is not on the scanned range answers at 127.
            s_.link.BusAddress = kLoneModuleAddress;
            if (ProbeBusModule()) types[kLoneModuleAddress] = kExpanderUnidentified;
        }
    } else if (family.scan == ExpanderScan::TwoStage) {
        // First every expander, whether its loader or its firmware runs; then,
        // after the start of ISP mode by broadcast, those whose loader runs.
        std::vector<uint16_t> stageOne(kExpanderAddresses, 0);
        MaskScan("Identification 1/2", stageOne, 0xFD);
        if (Aborted()) return;
        if (IsRegionlessExpander(run_.DeviceType)) std::fill(stageOne.begin(), stageOne.end(), 0);
        Add("Starting ISP mode");
        s_.link.BusAddress = kExpanderAddresses;
        for (int n = 0; n < 10; ++n) {
            panel_.AMprogress(n, 9, 1);
            link_.SendFrame(std::string(1, '\xA4'), 0);
            Drain(static_cast<uint16_t>(860 - 60 * n));
            run_.TimeoutMs = 0;
            link_.TickTimers();
            if (Aborted()) return;
        }
        Status("ok", 4, kAttrNormal);
        MaskScan("Identification 2/2", types, 0xFE);
        if (Aborted()) return;
        for (uint16_t a = 0; a < kExpanderAddresses; ++a)
            if (stageOne[a] == kExpanderUnidentified && types[a] == 0) {
                types[a] = kExpanderUnidentified;
                inFirmware[a] = true;
            }
    } else {
        MaskScan("Identification", types, 0xFD);
    }
    if (Aborted()) return;
    for (uint16_t a = 0; a < kExpanderAddresses; ++a) {
        ex.Table[a] = ExpanderRecord{};
        ex.Table[a].Type = types[a];
    }

    int found = 0;
    for (const ExpanderRecord& r : ex.Table) found += r.Type != kNoDeviceType;
    if (found == 0) {
        AskUser(ctx_.host, "No one was found.", BoxKind::Info, run_.AnswerCounters[kAnswerExpanderNotFound]);
        run_.AbortFlag = true;
        run_.StopPressed = true;
        return;
    }
    ReadExpanderVersions(inFirmware, found);
    if (Aborted()) return;
    BuildExpanderChoice();
    if (family.loneModule) {
        CompareLoneModule();
        return;
    }

    if (!run_.AutoMode) {
        for (;;) {
            if (!ctx_.host.ChooseChecked(kChoiceCaption, ex.Choice)) {
                run_.AbortFlag = true;
                return;
            }
            int enabled = 0, ticked = 0;
            for (const CheckItem& it : ex.Choice) {
                enabled += it.enabled;
                ticked += it.enabled && it.checked;
            }
            if (enabled == 0 || ticked != 0) break;
        }
    }
    ex.EnabledExpanderCount = 0;
    for (const CheckItem& it : ex.Choice) ex.EnabledExpanderCount += it.enabled;
}

// A binary search of the address space by address prefixes: every expander
// whose address AND M equals V answers the query; several answering at once
// garble each other, so only the count of raw bytes decides.
void ProgrammingRun::MaskScan(std::string_view caption, std::vector<uint16_t>& types, uint8_t command) {
    std::fill(types.begin(), types.end(), kExpanderUnidentified);
    Add(caption);
    uint16_t mask = 0x200, step = 0x200;
    for (int level = 0; level < kMaskLevels; ++level) {
        panel_.AMprogress(level, kMaskLevels, 1);
        for (uint32_t v = 0; v < kExpanderAddresses; v += step) {
            bool candidate = false;
            for (uint16_t a = 0; a < kExpanderAddresses && !candidate; ++a)
                candidate = (a & mask) == v && types[a] != 0;
            if (!candidate) continue;
            bool answered = false;
            for (int tries = 0; tries < kMaskTries && !answered; ++tries) {
                run_.TimeoutMs = 0;
                link_.TickTimers();
                const std::string body{static_cast<char>(command), static_cast<char>(mask >> 8),
                                       static_cast<char>(mask & 0xFF), static_cast<char>(v >> 8),
                                       static_cast<char>(v & 0xFF)};
                link_.SendFrame(body, 0);
                link_.TickTimers();
                run_.TimeoutMs = kQueryListenLoadMs;
                while (run_.TimeoutMs >= kListenEndMs && !Aborted()) {
                    link_.TickTimers();
                    uint8_t b;
                    link_.ReceiveByte(b);
                }
                if (Aborted()) return;
                answered = s_.link.RawByteCount >= 2;
            }
            if (!answered)
                for (uint16_t a = 0; a < kExpanderAddresses; ++a)
                    if ((a & mask) == v) types[a] = 0;
        }
        mask = static_cast<uint16_t>(mask | (mask >> 1));
        step = static_cast<uint16_t>(step / 2);
    }
    panel_.AMprogress(100, 100, 1);
}

// The S-frame family: first a free address for the frames meant for all (the
// highest address of the range that nobody answers), then the range query,
// split in halves wherever an expander answered.
void ProgrammingRun::RangeScanTop(std::string_view caption, std::vector<uint16_t>& types, uint16_t low,
                                  uint16_t high) {
    ExpanderState& ex = s_.expanders;
    int done = 0;
    const int total = high + 1 - low;
    Add(caption);
    panel_.AMprogress(done, total, 1);
    s_.link.BusAddress = high;
    for (;;) {
        std::string last;
        int equal = 0;
        for (int i = 0; i < kFreeAddressRequests && equal < kEqualProbeReplies; ++i) {
            link_.SendFrame("Y", 0);
            std::string reply;
            run_.TimeoutMs = kQueryListenLoadMs;
            while (run_.TimeoutMs >= kListenEndMs) {
                link_.TickTimers();
                if (Aborted()) return;
                uint8_t b;
                if (link_.ReceiveByte(b)) reply.push_back(static_cast<char>(b));
            }
            equal = (i > 0 && reply == last) ? equal + 1 : 1;
            last = reply;
        }
        if (last.empty() || s_.link.BusAddress == 0) break;
        --s_.link.BusAddress;
    }
    s_.link.BusAddress = static_cast<uint16_t>(s_.link.BusAddress | kBroadcastBit);
    ex.BroadcastAddress = s_.link.BusAddress;
    std::fill(types.begin(), types.end(), 0);
    RangeScan(types, low, high, done, total);
}

void ProgrammingRun::RangeScan(std::vector<uint16_t>& types, uint16_t low, uint16_t high, int& done, int total) {
    s_.link.BusAddress = s_.expanders.BroadcastAddress;
    // Answers that never agree count as an answer.
    bool present = true, previous = false;
    for (int q = 0; q < kMaxRangeQueries; ++q) {
        run_.TimeoutMs = 0;
        link_.TickTimers();
        const std::string body{'\xFC', static_cast<char>(low >> 8), static_cast<char>(low & 0xFF),
                               static_cast<char>(high >> 8), static_cast<char>(high & 0xFF)};
        link_.SendFrame(body, 0);
        link_.TickTimers();
        bool answered = false;
        run_.TimeoutMs = kQueryListenLoadMs;
        while (run_.TimeoutMs >= kListenEndMs) {
            link_.TickTimers();
            if (Aborted()) return;
            uint8_t b;
            // Any byte at all: answers of several expanders garble each other.
            while (ctx_.rs.RSread(b)) answered = true;
        }
        if (q > 0 && answered == previous) {
            present = answered;
            break;
        }
        previous = answered;
    }
    if (present && low == high) {
        panel_.AMprogress(++done, total, 1);
        types[low] = kExpanderUnidentified;
    } else if (present) {
        const uint16_t mid = static_cast<uint16_t>((low + high) / 2);
        RangeScan(types, low, mid, done, total);
        if (Aborted()) return;
        RangeScan(types, static_cast<uint16_t>(mid + 1), high, done, total);
    } else {
        done += high + 1 - low;
        panel_.AMprogress(done, total, 1);
    }
}

// Whether a module answers the bus probe at the current address: three equal
// 13-byte replies that begin as the module's do.
bool ProgrammingRun::ProbeBusModule() {
    std::string last;
    int equal = 0;
    for (int attempt = 0; attempt < kProbeAttempts && equal < kEqualProbeReplies; ++attempt) {
        Drain(60);
        s_.link.PendingSBody = std::string("a\0", 2);
        link_.SendCommand("Y", 0);
        std::string reply;
        run_.TimeoutMs = kProbeLoadMs;
        while (run_.TimeoutMs >= kListenEndMs) {
            link_.TickTimers();
            if (Aborted()) return false;
            uint8_t b;
            if (link_.ReceiveByte(b)) reply.push_back(static_cast<char>(b));
        }
        equal = (attempt > 0 && reply == last) ? equal + 1 : 1;
        last = reply;
    }
    return equal >= kEqualProbeReplies && last.size() == kProbeReplyLength &&
           last.compare(0, 4, std::string("E\x00\x1B\x9C", 4)) == 0;
}

// Every address that answered the scan: its loader's identification (three
// equal replies), then the firmware's version record and check value.
void ProgrammingRun::ReadExpanderVersions(const std::vector<bool>& inFirmware, int found) {
    ExpanderState& ex = s_.expanders;
    const bool module = ExpanderFamilyOf(run_.DeviceType)->loneModule;
    if (module) {
        Add("ISP module version");
        run_.KeepAliveTicks = 1;
    } else {
        Add("Reading versions");
    }
    int k = 0;
    for (int pass = 0; pass < 2; ++pass) {
        bool firstOfPass = true;
        for (uint16_t a = 0; a < kExpanderAddresses; ++a) {
            ExpanderRecord& rec = ex.Table[a];
            if (rec.Type != kExpanderUnidentified || inFirmware[a] != (pass == 1)) continue;
            if (!module) panel_.AMprogress(k, found, 1);
            if (pass == 0 && k % 5 == 4) {
                // The expander read before goes back to listening for its loader.
                link_.SendFrame(std::string(1, '\xA4'), 0);
                Drain(100);
            }
            if (pass == 1 && firstOfPass) {
                s_.link.BusAddress = ex.BroadcastAddress;
                for (int i = 0; i < 2; ++i) {
                    link_.SendFrame(std::string(1, '\xF4'), 0);
                    Drain(2400);
                }
            }
            firstOfPass = false;
            ++k;
            s_.link.BusAddress = a;
            if (pass == 1)
                for (int i = 0; i < 5; ++i) {
                    link_.SendFrame(std::string(1, '\xA4'), 0);
                    Drain(static_cast<uint16_t>(600 - 100 * i));
                    run_.TimeoutMs = 0;
                    link_.TickTimers();
                }

            // Identification: three valid, equal replies in a row.
            std::string last, reply;
            int equal = 0;
            uint16_t type = kExpanderConflict;
            std::string version;
            for (int requests = 0; requests < kIdentifyRequests && equal < kIdentifyEqual; ++requests) {
                if (!RequestReply("Y", false, kExpanderIdentLength, reply, true, kReplyMs, kMaxRepeatedRequests)) {
                    if (Aborted()) return;
                    break;
                }
                auto id = DecodeExpanderIdent(reply);
                if (!id) {
                    equal = 0;
                    last.clear();
                    continue;
                }
                if (equal > 0 && id->normalised == last) {
                    ++equal;
                } else {
                    equal = 1;
                    last = id->normalised;
                }
                if (equal == kIdentifyEqual) {
                    type = id->type;
                    version = reply.substr(1, 4);
                }
            }
            // No valid reply within the bound is what colliding answers of two
            // expanders at one address look like: a conflict, never enabled.
            rec.Type = type;
            if (rec.Type == kExpanderConflict || rec.Type == kExpanderUnidentified) continue;
            if (module) Status(version, 4, kAttrNormal);

            if (!IsRegionlessExpander(run_.DeviceType)) {
                std::string region;
                RequestReply(std::string(1, '\xDD'), false, kRegionReplyLength, region, true, kReplyMs,
                             kMaxRepeatedRequests);
                if (Aborted()) return;
            }
            std::string record;
            if (!RequestReply("W", false, kVersionReplyLength, record, true, kReplyMs, kMaxRepeatedRequests)) {
                if (Aborted()) return;
                continue;
            }
            RecordNames names;
            const Identity id = ParseVersionRecord(std::string_view(record).substr(0, kVersionRecordSize), names);
            rec.Version = id.Version;
            rec.LanguageCode = id.LanguageCode;
            if (IsSummedFrameType(id.ImageDeviceType) || IsSFrameType(id.ImageDeviceType)) {
                std::string check;
                if (RequestReply("I", false, kCheckValueLength, check, true, kCheckValueMs, kMaxCheckValueRequests))
                    rec.Check = check.substr(0, kCheckValueLength);
                if (Aborted()) return;
            }
        }
    }
    if (!module) panel_.AMprogress(100, 100, 1);
}

// The lone module holds the carried firmware when its version text and its
// check value equal the image's: then the run ends with "the same" (5);
// otherwise it is new, and the user is asked unless the run is automatic.
void ProgrammingRun::CompareLoneModule() {
    const ExpanderRecord& r = s_.expanders.Table[kLoneModuleAddress];
    std::string inDevice = r.Version.Kind() == VersionKind::Recorded ? "v" + std::string(r.Version.Text()) : "???";
    std::string inFile = "v" + std::string(s_.firmware.Loaded.Id.Version.Text());
    const size_t width = std::max(inDevice.size(), inFile.size());
    inDevice.resize(width, ' ');
    inFile.resize(width, ' ');
    Add("Firmware version in hardware");
    Status(inDevice, 4, kAttrNormal);
    Add("Firmware version in file");
    Status(inFile, 0, kAttrNormal);
    Add("Comparing");
    inDevice += r.Check;
    inFile += s_.firmware.Cat.Captions.empty() ? std::string() : s_.firmware.Cat.Captions.front().Tag;
    if (inDevice == inFile) {
        Status("the same", 4, kAttrNormal);
        run_.ExitCode = kExitSame;
        run_.AbortFlag = true;
        return;
    }
    Status("new", 4, kAttrNormal);
    if (!run_.AutoMode && !AskUser(ctx_.host, "Continue ?", BoxKind::Confirm, run_.AnswerCounters[kAnswerContinue]))
        run_.AbortFlag = true;
}

// The firmware of the expander at `r` equals a carried image of its type: the
// version texts (and, for images with their record at the end, the check value
// against the image's tag).
bool ProgrammingRun::ExpanderUpToDate(const ExpanderRecord& r, uint16_t type) const {
    uint16_t shown = type;
    const std::string prefix = DeviceCaption(shown, s_.firmware.Names) + " v";
    for (const CatalogueCaption& c : s_.firmware.Cat.Captions) {
        if (c.Caption.compare(0, prefix.size(), prefix) != 0) continue;
        std::string s1 = TrimRight(std::string(r.Version.Text().substr(0, kCompareWidth)));
        std::string s2 = TrimRight(c.Caption.substr(prefix.size(), kCompareWidth));
        if (BlockKind() == kKindRecordAtEnd) {
            s1 += r.Check;
            s2 += c.Tag;
        }
        if (s1 == s2) return true;
    }
    return false;
}

// The check list: one line per address that answered, its caption and the
// version it runs, all "): " in one column; enabled when the program carries
// firmware for it in a fitting language, ticked when that firmware differs.
void ProgrammingRun::BuildExpanderChoice() {
    ExpanderState& ex = s_.expanders;
    ex.Choice.clear();
    size_t width = 0;
    std::vector<std::string> captions(kExpanderAddresses);
    for (uint16_t a = 0; a < kExpanderAddresses; ++a) {
        const uint16_t t = ex.Table[a].Type;
        if (t == kNoDeviceType || !ExpanderFamilyOf(t)) continue;
        uint16_t shown = t;
        captions[a] = "0x" + Hex4(a) + " (" + DeviceCaption(shown, s_.firmware.Names);
        width = std::max(width, captions[a].size());
    }
    for (uint16_t a = 0; a < kExpanderAddresses; ++a) {
        const ExpanderRecord& r = ex.Table[a];
        if (r.Type == kNoDeviceType) continue;
        CheckItem item;
        item.number = a;
        const bool known = ExpanderFamilyOf(r.Type) != nullptr;
        if (known) {
            std::string text = captions[a];
            text.resize(width, ' ');
            text += "): ";
            if (r.Version.Kind() == VersionKind::Recorded)
                text += " v" + std::string(r.Version.Text());
            else
                text += " ???";
            item.text = text;
        } else if (r.Type == kExpanderConflict) {
            item.text = "0x" + Hex4(a) + " (" + "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)";
        } else {
            item.text = "0x" + Hex4(a) + " (" + "UNKNOWN TYPE " + std::to_string(r.Type) + ")";
        }
        item.enabled = known && s_.firmware.Cat.Presence.Has(r.Type) &&
                       LanguageFits(r.LanguageCode, s_.firmware.Loaded.Id.LanguageCode);
        item.checked = item.enabled && !ExpanderUpToDate(r, r.Type);
        ex.Choice.push_back(item);
    }
}

// ------------------------------------------------------------------ report

// One line per expander that was to be updated, in an information box and an
// error box (not in the automatic modes). The exit code: 4 when any failed, 6
// when at least one was updated, 5 when every one already held the firmware.
void ProgrammingRun::ExpanderReport() {
    const ExpanderState& ex = s_.expanders;
    std::string info, errors;
    int same = 0, updated = 0, failed = 0, upToDate = 0, enabled = 0;
    for (const CheckItem& it : ex.Choice) {
        if (!it.enabled) continue;
        ++enabled;
        const ExpanderRecord& r = ex.Table[static_cast<size_t>(it.number)];
        if (!it.checked) {
            upToDate += ExpanderUpToDate(r, r.Type);
            continue;
        }
        uint16_t shown = r.Type;
        const std::string line =
            "0x" + Hex4(static_cast<uint16_t>(it.number)) + ": " + DeviceCaption(shown, s_.firmware.Names) + " - ";
        switch (r.Result & 0xFF) {
            case kExitSame: info += line + "the same\r\n"; ++same; break;
            case kExitUpdated: info += line + "updated\r\n"; ++updated; break;
            default: errors += line + "error, not updated\r\n"; ++failed; break;
        }
    }
    if (!run_.AutoMode) {
        if (!errors.empty()) ctx_.host.MessageBox(errors, BoxKind::Info);
        if (!info.empty()) ctx_.host.MessageBox(info, BoxKind::Info);
    }
    const uint32_t region = (run_.RegionCode & 0xFF) << 8;
    if (failed != 0)
        run_.ExitCode = kExitError;
    else if (updated != 0)
        run_.ExitCode = kExitUpdated | region;
    else if (same != 0 || (enabled != 0 && upToDate == enabled))
        run_.ExitCode = kExitSame | region;
    else
        run_.ExitCode = kExitError;
}

}  // namespace isp
