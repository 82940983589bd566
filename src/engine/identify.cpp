// After the loader announced itself: its ready text, the scrambler, the speed
// of the loader's working link, and the identification of the loader ("ISP
// module"): its version, the device model it serves and its region.

#include <optional>
#include <random>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/families.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"

namespace isp {

namespace {

constexpr uint32_t kReadyTimeoutMs = 1400;
constexpr uint8_t kEntryRepeats = 3;
constexpr uint32_t kIdentifyTimeoutMs = 600;
constexpr uint32_t kReplyTimeoutMs = 1200;
// The bus address every expander on the bus hears.
constexpr uint16_t kBroadcastAddress = 1024;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint8_t Sum8(const std::string& t, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + static_cast<uint8_t>(t[i]));
    return s;
}

// Where a loader identification reply stands while its bytes come in.
enum class Reply { Incomplete, Valid, Invalid };

// The reply kinds: 'v' version only; 'W' with a one-byte model; 'Y' with a
// two-byte model; 'L' with model and variant; 'V' with model and four bytes
// that prove themselves by their complements. The old four-byte answer of the
// 1.03 loaders ("103" 0x94) counts as well.
Reply Judge(std::string& t) {
    const size_t n = t.size();
    if (n == 0) return Reply::Incomplete;
    const uint8_t letter = static_cast<uint8_t>(t[0]);
    auto versionOk = [&] {
        return IsDigit(static_cast<uint8_t>(t[1])) && t[2] == '.' && IsDigit(static_cast<uint8_t>(t[3])) &&
               IsDigit(static_cast<uint8_t>(t[4]));
    };
    auto summed = [&](size_t len) {
        if (n < len) return Reply::Incomplete;
        return versionOk() && Sum8(t, len - 1) == static_cast<uint8_t>(t[len - 1]) ? Reply::Valid : Reply::Invalid;
    };
    switch (letter) {
        case 'v': return summed(6);
        case 'W': return summed(7);
        case 'Y': return summed(8);
        case 'L': return summed(9);
        case 'V': {
            if (n < 11) return Reply::Incomplete;
            const bool ok = versionOk() && static_cast<uint8_t>(t[9]) == static_cast<uint8_t>(~t[7]) &&
                            static_cast<uint8_t>(t[10]) == static_cast<uint8_t>(~t[8]);
            if (!ok) return Reply::Invalid;
            // The four bytes change from reply to reply; equal replies must compare equal.
            t[7] = '\x00';
            t[8] = '\x00';
            t[9] = '\xFF';
            t[10] = '\xFF';
            return Reply::Valid;
        }
        case '1': {
            static const char kOld[] = {'1', '0', '3', '\x94'};
            for (size_t i = 0; i < n && i < 4; ++i)
                if (t[i] != kOld[i]) return Reply::Invalid;
            if (n < 4) return Reply::Incomplete;
            t[0] = '-';
            return Reply::Valid;
        }
        default: return Reply::Invalid;
    }
}

// The loader version as three digits ("107" for 1.07).
std::string VersionDigits(const std::string& reply) {
    if (!reply.empty() && reply[0] == '-') return "103";  // the old four-byte answer
    if (reply.size() < 5) return "000";
    return std::string{reply[1], reply[3], reply[4]};
}

std::string VersionWithPoint(const std::string& digits) {
    return digits.substr(0, 1) + "." + digits.substr(1);
}

}  // namespace

// ------------------------------------------------------------ after entry

Place ProgrammingRun::AfterEntry() {
    const uint16_t kind = LoaderKind();
    const Family* family = FamilyOf(kind);
    // The classic loader of the RS-485 controller is tried four times, the last
    // time at full speed (group H's fourth try): a failed entry that was not
    // stopped is repeated up to three times.
    if (RepeatsEntry(kind) && run_.AbortFlag && !run_.StopPressed) {
        if (++st_.EntryRetries <= kEntryRepeats) {
            run_.AbortFlag = false;
            return Place::LoaderEntry;
        }
    }
    // A device left in its loader by an interrupted run no longer hears the
    // entry phrase: before the pass gives up, the loader is asked for.
    if (run_.AbortFlag) AskForRunningLoader();
    if (!run_.AbortFlag) {
        // From here on the loader must stay on its line until the restart: a
        // line that goes away ends the run at once.
        s_.link.WatchLine = true;
    }
    if (run_.AbortFlag) {
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }

    const ReadyWait ready = family ? family->ready : ReadyWait::Always;
    const bool readyWait = ready == ReadyWait::Always || (ready == ReadyWait::NotAtRestart && !st_.RestartEntry);
    if (!link_.UsbLink() && readyWait) {
        if (!WaitReady(family)) {
            if (!run_.StopPressed) Add("No ready text came back at " + std::to_string(ctx_.rs.OpenSpeed) + " bps");
            if (!AskForRunningLoader()) {
                if (run_.ExitWhenDone) s_.app.terminationRequested = true;
                return Place::EndOfRun;
            }
        }
        if (family && family->showsCardAddress && !st_.RestartEntry)
            Status("ok #" + std::to_string(s_.link.BusAddress), 4, kAttrNormal);
        else
            Status("ok", 4, kAttrNormal);
    }

    // The loader of these devices comes back as a new USB serial port.
    if (ReconnectsAsUsbSerial(run_.DeviceType) && !st_.RestartEntry && !AwaitUsbSerialPort()) {
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }

    link_.StartScrambler();
    if (Aborted()) return Place::EndOfRun;
    run_.LoaderEntered = true;

    if (!s_.port.CBslow.checked) {
        if (const LoaderSpeedStep* step = LoaderSpeedStepOf(kind)) {
            Add(step->line);
            link_.ExchangeCommand(std::string(reinterpret_cast<const char*>(step->command), 3), false, 0);
            if (Aborted()) return Place::EndOfRun;
            OpenAt(step->baud);
            Drain(200);
            Status("ok", 4, kAttrNormal);
        }
    }

    if (ShowsExpanderCaption(kind) && run_.LinkSource != 0) {
        // Which expander of the bus this pass works on.
        uint16_t model = s_.expanders.Table[s_.link.BusAddress % kExpanderAddresses].Type;
        std::string caption = "0x" + HexDigits(s_.link.BusAddress >> 8, 2) + HexDigits(s_.link.BusAddress & 0xFF, 2) +
                              ": " + DeviceCaption(model, s_.firmware.Names);
        if (caption.size() < static_cast<size_t>(panel_.Columns())) caption.resize(static_cast<size_t>(panel_.Columns()), ' ');
        Add("");
        Status(caption, 0, kAttrBold);
    }

    if (BlockKind() == kKindRecordAtStart) {
        // A multi-unit image starts with a table of 128-byte unit entries.
        const uint8_t layout = Image()[63];
        if (layout != 0 && layout != 2) {
            st_.UnitCount = 1;
        } else {
            const int32_t count = (static_cast<int32_t>(ImageDword(0)) - 128) / 128;
            if (count < 1 || count > 255) {
                // A table that cannot be right: the image is damaged.
                Add("Damaged firmware image");
                Status("ERROR", 4, kAttrError);
                run_.SetResult(kExitError);
                return Place::EndOfRun;
            }
            st_.UnitCount = static_cast<uint8_t>(count);
        }
    }
    return Place::Identification;
}

// The loader says it is ready after "Start ISP mode": the text depends on its
// flash layout, and on the family where the family has its own.
bool ProgrammingRun::WaitReady(const Family* family) {
    if (!family || family->sendsStartIsp) link_.SendFrame("Start ISP mode\r\n", 0);
    return ReadyTextCame(family, kReadyTimeoutMs);
}

bool ProgrammingRun::ReadyTextCame(const Family* family, uint32_t timeoutMs) {
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    const bool contained = ReadyTextIsContained(cls);
    const std::string expected = family && family->readyText && !contained ? family->readyText : ReadyTextFor(cls);
    std::string last;
    return link_.WaitReply(timeoutMs, [&](uint8_t b) {
        last.push_back(static_cast<char>(b));
        if (last.size() > 9) last.erase(0, last.size() - 9);
        return contained ? last.find(expected) != std::string::npos : last == expected;
    });
}

// ---------------------------------------------------------- identification

Place ProgrammingRun::Identification() {
    const uint16_t type = run_.DeviceType;
    Add("ISP module version");
    const bool identified = IdentifyLoader(false, 0, 0, 0);
    LoaderIdentity& id = st_.Loader;
    if (IsTwoUnitModel(id.Model)) st_.UnitCount = 2;
    if (Aborted()) return Place::EndOfRun;
    if (!identified) {
        run_.SetResult(kExitNoDevice);
        return Place::EndOfPass;
    }
    if (TakesModelFromDeviceType(id.Model, type)) id.Model = type;
    const bool twoProcessors = IsTwoProcessorModel(id.Model);
    if (twoProcessors) panel_.AMrep("ISP module version 1/2");

    if (IsExpanderLoaderModel(id.Model, LoaderKind()) || ReportsExpanderModel(type)) {
        // An expander loader serves several models: the image is the one of the model it reports.
        bool found = false;
        for (uint16_t i = 1; !found; ++i) {
            run_.CatalogueIndex = i;
            LoadImage(0);
            if (run_.CatalogueIndex == 0) break;
            found = run_.DeviceType == id.Model;
        }
        if (!found) return Place::EndOfRun;
    }

    const std::string reply = id.Reply;
    id.Version = "000";
    st_.Region = RegionState{};
    if (run_.TimeoutMs < 200) {
        Status("unknown", 4, kAttrError);
    } else {
        id.Version = VersionDigits(reply);
        const std::string shown = VersionWithPoint(id.Version);
        if (id.Version >= "500") {
            run_.RegionCode = 0;
            if (id.Model == kNoModel && s_.firmware.Loaded.OverwriteMode && IsMultiUnitType(type)) id.Model = type;
            if (id.Model == kNoModel || !ReadRegion()) {
                if (!Aborted()) link_.ExchangeCommand("\xF4", false, 0);
                const bool unknownModel = IsMultiUnitType(type) && id.Model == kNoModel;
                Status(shown + (unknownModel ? " unknown model" : " incorrect"), 32, kAttrError);
                run_.TimeoutMs = 0;
                return Place::EndOfRun;
            }
        }
        Status(st_.Region.Text.empty() ? shown : shown + " / " + st_.Region.Text, 32, kAttrNormal);
        if (TakesRegionWrite(type)) {
            if (const std::optional<Place> next = UpdateRegion(shown)) return *next;
        }
        if (const std::optional<Place> next = CheckDowngrade()) return *next;

        if (BlockKind() == kKindSized && SizeClassRow(SizeClass()).optionBytesAtIdentification) {
            // These processors keep their option bytes in a row the loader reads with "5".
            link_.ExchangeCommand("8V", false, 0);
            if (Aborted()) return Place::EndOfRun;
            link_.ExchangeCommand("6\xAE", false, 0);
            if (Aborted()) return Place::EndOfRun;
            Add("Option registers");
            uint8_t x = 0, y = 0, z = 0;
            bool ok = false;
            for (int i = 0; i < 3 && !ok; ++i) {
                link_.SendCommand("5", 0);
                uint8_t r[3] = {0, 0, 0};
                for (uint8_t& b : r) {
                    link_.ReadReply(&b, 1, kReplyTimeoutMs);
                    if (Aborted()) return Place::EndOfRun;
                }
                x = r[0], y = r[1], z = r[2];
                ok = x == 5 && (y == 0xAE || y == 0xA6) && z == 0x82;
            }
            if (!ok) {
                Status("(0x" + HexDigits(x, 2) + ", 0x" + HexDigits(y, 2) + ", 0x" + HexDigits(z, 2) + ")  ?", 4,
                       kAttrError);
                run_.TimeoutMs = 0;
                return Place::EndOfPass;
            }
            Status("ok", 4, kAttrNormal);
        }
    }

    if (twoProcessors) {
        Add("ISP module version 2/2");
        const LoaderIdentity first = st_.Loader;
        const bool second = IdentifyLoader(false, 1, 3, 48);
        const std::string secondVersion = VersionDigits(st_.Loader.Reply);
        st_.Loader = first;  // the first processor's loader decides what is written
        if (Aborted()) return Place::EndOfRun;
        if (!second) return Place::EndOfPass;
        Status(VersionWithPoint(secondVersion), 4, kAttrNormal);
    }

    if (!SendRandomCheckBlock()) return Place::EndOfRun;

    run_.KeepAliveTicks = 1;
    st_.DeviceCrystal24MHz = false;
    return Place::Decision;
}

// Classic loaders of the 32 and 64 KiB families from version 1.03 on expect a
// block of chance bytes whose last byte makes it theirs, then its complement.
bool ProgrammingRun::SendRandomCheckBlock() {
    const RandomCheck check = BlockKind() == kKindSized ? SizeClassRow(SizeClass()).randomCheck : RandomCheck::None;
    if (check == RandomCheck::None || st_.Loader.Version < "103") return true;
    std::string error;
    auto start = PeerU8(ctx_.settings,
                        check == RandomCheck::Start8004 ? peer::kRandomCheckStart8004 : peer::kRandomCheckStart10004,
                        &error);
    if (!start) {
        MissingSetting(error);
        return false;
    }
    std::uniform_int_distribution<int> byte(0, 255);
    uint8_t block[8];
    uint8_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        block[i] = static_cast<uint8_t>(byte(st_.Random));
        sum = static_cast<uint8_t>(sum + block[i]);
    }
    block[7] = static_cast<uint8_t>(*start + sum);
    std::string first = "(", second = "T";
    for (uint8_t b : block) {
        first.push_back(static_cast<char>(b));
        second.push_back(static_cast<char>(~b));
    }
    link_.ExchangeCommand(first, false, 0);
    if (Aborted()) return false;
    link_.ExchangeCommand(second, false, 0);
    return !Aborted();
}

// ------------------------------------------------------------ IdentifyLoader

bool ProgrammingRun::IdentifyLoader(bool retryWithReopen, uint8_t route, int needed, int maxRequests) {
    if (needed == 0 || maxRequests == 0) {
        needed = 3;
        maxRequests = 16;
    }
    LoaderIdentity& id = st_.Loader;
    id.ModelFixed = false;
    id.Reply.clear();
    id.Model = 0;
    id.Variant = 255;

    const uint16_t type = run_.DeviceType;
    const bool expanderLoader = IsWokenByA4(type, LoaderKind());
    std::string previous;
    int equal = 0;
    int requests = 0;
    // A loader that did not acknowledge a new scrambler state is not asked again.
    bool resync = true;
    for (;;) {
        Drain(60);
        // With the port reopened after every silence the caller's bound is
        // generous, but a module that never answers still ends the wait.
        if (++requests > maxRequests) return false;
        link_.SendCommand("Y", route);
        std::string text;
        Reply verdict = Reply::Incomplete;
        link_.WaitReply(kIdentifyTimeoutMs, [&](uint8_t b) {
            if (text.empty() && b != 'v' && b != 'W' && b != 'Y' && b != 'L' && b != 'V' && b != '1')
                return false;  // not the start of a reply: left over from before
            text.push_back(static_cast<char>(b));
            verdict = Judge(text);
            return verdict != Reply::Incomplete;
        });
        if (verdict != Reply::Valid && expanderLoader) {
            const uint16_t address = s_.link.BusAddress;
            if (IsWokenOnBroadcast(type)) s_.link.BusAddress = kBroadcastAddress;
            link_.SendFrame("\xA4", 0);
            s_.link.BusAddress = address;
            Drain(120);
        }
        if (verdict == Reply::Valid) {
            equal = text == previous ? equal + 1 : 1;
            previous = text;
        } else if (verdict == Reply::Incomplete) {
            equal = 0;  // nothing (complete) came in time
        }
        if (retryWithReopen && equal == 0) {
            ctx_.rs.RSdone();
            link_.WaitMs(600, false);
            if (Aborted()) return false;
            OpenAt(115200);
        }
        if (Aborted()) return false;
        if (equal >= needed) break;
        if (verdict != Reply::Valid && resync) {
            resync = ResyncScrambler();
            if (Aborted()) return false;
        }
    }

    id.Reply = previous;
    const uint8_t kind = static_cast<uint8_t>(previous[0]);
    const auto at = [&](size_t i) { return static_cast<uint8_t>(previous[i]); };
    if (kind == 'W') id.Model = at(5);
    if (kind == 'L' || kind == 'V' || kind == 'Y') id.Model = static_cast<uint16_t>(at(5) << 8 | at(6));
    if (kind == 'L') id.Variant = at(7);
    if (id.Model == kOldModelCode) {
        // This model answers with its old code; it is the same device.
        id.Model = kModelOfOldCode;
        id.ModelFixed = true;
    }
    return true;
}

bool ProgrammingRun::ResyncScrambler() {
    if (!s_.link.ScramblerOn) return true;
    return link_.StartScrambler();
}

// ---------------------------------------------------------------- region

bool ProgrammingRun::ReadRegion() {
    RegionState& r = st_.Region;
    r.Text.clear();
    r.Block.clear();
    std::string previous;
    int equal = 0;
    bool alike = false;
    for (int attempt = 0; attempt < 8 && !alike; ++attempt) {
        if (attempt != 0 && r.Block.size() != 12) {
            ResyncScrambler();
            if (Aborted()) return false;
        }
        Drain(60);
        link_.SendCommand("\xDD", 0);
        r.Block.clear();
        link_.WaitReply(800, [&](uint8_t b) {
            r.Block.push_back(static_cast<char>(b));
            return r.Block.size() == 12;
        });
        if (Aborted()) return false;
        if (r.Block.size() == 12) {
            equal = r.Block == previous ? equal + 1 : 1;
            previous = r.Block;
            alike = equal >= 3;
        }
    }
    if (!alike) return false;
    const std::string& b = r.Block;
    bool allFF = true;
    for (size_t i = 3; i < 11; ++i) allFF = allFF && static_cast<uint8_t>(b[i]) == 0xFF;
    if (b.compare(0, 3, "REG") == 0 && static_cast<uint8_t>(b[11]) == 0xAA && !allFF) {
        run_.RegionCode = '?';
        std::string text;
        for (size_t i = 3; i < 11; ++i) text += HexDigits(static_cast<uint8_t>(b[i]), 2);
        static const struct {
            const char* digits;
            char letter;
        } kRegions[] = {
            {"0100000000000000", 'W'},
            {"FEFF030000000000", 'B'},
            {"0000FCFF07000000", 'G'},
            {"00000000F8FF7F00", 'Y'},
        };
        for (const auto& known : kRegions) {
            if (text == known.digits) {
                text += std::string(" = ") + known.letter;
                run_.RegionCode = static_cast<uint8_t>(known.letter);
            }
        }
        r.Text = text;
    }
    return true;
}

}  // namespace isp
