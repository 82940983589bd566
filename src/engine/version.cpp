// Which firmware the device holds, shown beside the firmware of the image, and
// the decision: nothing to write (the same), write after a question, or never
// (the image does not fit the device).

#include <optional>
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
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kVersionReadTimeoutMs = 1200;
constexpr uint8_t kRecordSumStart = 13;
constexpr int kMaxVersionReads = 10;
// The version reads ask again at once: their answers are short and have
// long arrived or not when the wait for them ends, so there is no line to let
// fall silent first (the record read drains 60 ms before every request). The
// scrambler is still started afresh, for a request damaged on its way out.
constexpr bool kVersionReadQuietFirst = false;

// A device whose version is unknown: a recorded version that compares below
// every real one and never counts as newer.
// "?.?? ????-??-??", written so that no part of it reads as a trigraph.
constexpr char kUnknownVersionText[] = "?.?\? ?\?\?\?-?\?-??";

VersionInfo UnknownVersion(uint8_t typeLow) {
    VersionInfo v(typeLow, VersionKind::Recorded, kUnknownVersionText);
    v.Bytes.resize(50, ' ');
    return v;
}

bool IsUnknownVersion(const VersionInfo& v) {
    return v.Kind() == VersionKind::Recorded && v.Text().substr(0, 15) == kUnknownVersionText;
}

// The version text of a recorded version as it is compared: 19 characters,
// and a version without a build number ("1.23 2012-03-01") as build 000.
std::string ComparableVersion(const VersionInfo& v) {
    std::string t(v.Text().substr(0, 19));
    if (t.size() >= 5 && t[4] == ' ') {
        t.resize(std::min<size_t>(t.size(), 15));
        t.insert(4, ".000");
    }
    return t;
}

// Serial block of the images that carry one.
constexpr size_t kSerialBlockOffset = 0xFF78;
// The old-code model takes firmware from this version on.
constexpr char kFirstVersionForOldModelCode[] = "1.09 2017-09-18";

std::string FourCharacters(const VersionInfo& v) { return std::string(v.Text().substr(0, 4)); }

// Types of the product groups: when the program carries any of them, the image
// is chosen by the type the device reports.
bool CarriesProductGroup(const PresenceSet& p) {
    for (const ProductGroup& g : ProductGroups())
        if (p.Any(g.Trigger)) return true;
    return false;
}

}  // namespace

// ------------------------------------------------------- the device version

// A request whose answer came damaged or not at all may have been damaged on
// its way out as well, and then the loader's descrambler no longer follows
// ours: the line is let fall silent and the scrambler started afresh before
// the next try. A loader that still does not answer after many tries is gone;
// waiting for it for ever would hold an unattended run (which cannot be
// stopped) without end.
bool ProgrammingRun::RetryAfterBadReply(int failures, int limit, bool quietFirst) {
    if (limit != 0 && failures >= limit) {
        Status("ERROR", 4, kAttrError);
        run_.AbortFlag = true;
        return false;
    }
    if (quietFirst) {
        link_.WaitQuiet();
        if (Aborted()) return false;
    }
    link_.StartScrambler();
    return !Aborted();
}

bool ProgrammingRun::ReadDeviceVersion() {
    DeviceFirmware& d = st_.Device;
    d = DeviceFirmware{};
    const uint16_t type = run_.DeviceType;
    const uint32_t cls = SizeClass();
    const bool classic = BlockKind() == kKindSized && SizeClassRow(cls).sharedClassFlag;

    // "W": the 64-byte record and a check byte (the record's sum from 13).
    auto readRecord = [&](bool timing) -> bool {
        for (int tries = 0;; ++tries) {
            if (tries != 0 && !RetryAfterBadReply(tries, kMaxVersionReads, kVersionReadQuietFirst)) return false;
            Drain(60);
            if (timing) {
                SetLoaderTiming(5);
                if (Aborted()) return false;
            }
            link_.SendCommand("W", 0);
            uint8_t buf[65];
            const size_t got = link_.ReadReply(buf, 65, kVersionReadTimeoutMs);
            if (Aborted()) return false;
            if (got == 65) {
                uint8_t sum = kRecordSumStart;
                for (int i = 0; i < 64; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
                if (buf[64] == sum || IgnoresRecordCheck(type)) {
                    d.Record.assign(reinterpret_cast<const char*>(buf), 64);
                    return true;
                }
            }
        }
    };
    auto parse = [&] {
        Identity id = ParseVersionRecord(d.Record, s_.firmware.Names);
        d.Version = id.Version;
        d.ReportedDeviceType = id.ImageDeviceType;
        d.LanguageCode = id.LanguageCode;
    };

    if (!classic) {
        if (!readRecord(false)) return false;
        parse();
    } else {
        if (st_.Loader.Version >= "106") {
            if (!readRecord(true)) return false;
            d.Crystal24MHz = true;
            parse();
        }
        if (d.Version.Kind() != VersionKind::Recorded) {
            // Older builds carry no record: the loader tells the fingerprint of
            // the last 128 bytes of its flash, which names the build.
            uint8_t b[4];
            for (int tries = 0;; ++tries) {
                if (tries != 0) {
                    if (!RetryAfterBadReply(tries, kMaxVersionReads, kVersionReadQuietFirst)) return false;
                    Drain(60);
                }
                SetLoaderTiming(5);
                if (Aborted()) return false;
                link_.SendCommand(std::string("L\x80\xFF", 3), 0);
                bool timeLeft = true;
                for (uint8_t& x : b) {
                    timeLeft = link_.ReadReply(&x, 1, kVersionReadTimeoutMs) == 1;
                    if (Aborted()) return false;
                    if (!timeLeft) break;
                }
                if (timeLeft && (b[2] == static_cast<uint8_t>(~b[0]) || b[3] == static_cast<uint8_t>(~b[1]))) break;
            }
            const uint16_t fingerprint = static_cast<uint16_t>(b[0] << 8 | b[1]);
            Identity id = LookupFingerprint(d.Record, fingerprint, s_.firmware.Names);
            d.Version = id.Version;
            d.LanguageCode = id.LanguageCode;
            d.Crystal24MHz = id.Crystal24MHz.value_or(true);
            d.ReportedDeviceType = id.ImageDeviceType;
            st_.DeviceCrystal24MHz = d.Crystal24MHz;
        }
    }

    const uint16_t model = st_.Loader.Model;
    if (model != kNoModel) {
        st_.DeviceCrystal24MHz = false;
        const uint8_t low = static_cast<uint8_t>(model & 0xFF);
        if (d.Version.Kind() == VersionKind::Recorded)
            d.Version.Bytes[0] = static_cast<char>(low);
        else
            d.Version = UnknownVersion(low);
        d.ReportedDeviceType = model;
    }
    if (IsPanelModuleReport(d.ReportedDeviceType, type)) d.ReportedDeviceType = type;
    return true;
}

void ProgrammingRun::ShowVersions() {
    std::string device(st_.Device.Version.Text());
    std::string file(s_.firmware.Loaded.Id.Version.Text());
    const size_t width = std::max(device.size(), file.size());
    device.resize(width, ' ');
    file.resize(width, ' ');
    Status(device, 4, kAttrNormal);
    Add("Firmware version in file");
    Status(file, 4, kAttrNormal);
}

// Is the image older than what the device holds?
bool ProgrammingRun::FileIsOlder() const {
    const VersionInfo& dev = st_.Device.Version;
    const VersionInfo& file = s_.firmware.Loaded.Id.Version;
    if (IsUnknownVersion(dev)) return false;
    const VersionKind dk = dev.Kind(), fk = file.Kind();
    if (dk == VersionKind::Fingerprinted && fk == VersionKind::Fingerprinted)
        return FourCharacters(dev) > FourCharacters(file);
    if (dk == VersionKind::Recorded && fk == VersionKind::Recorded)
        return ComparableVersion(dev) > ComparableVersion(file);
    if (dk == VersionKind::Recorded && fk == VersionKind::Fingerprinted) return true;
    if (dk == VersionKind::Fingerprinted && fk == VersionKind::Recorded && st_.Loader.Version < "106")
        return FourCharacters(dev) > FourCharacters(file);
    return false;
}

bool ProgrammingRun::FirmwareIsNewWithoutComparing() const {
    const VersionInfo& dev = st_.Device.Version;
    const VersionInfo& file = s_.firmware.Loaded.Id.Version;
    const VersionKind dk = dev.Kind(), fk = file.Kind();
    if (dk == VersionKind::Fingerprinted && fk == VersionKind::Fingerprinted)
        return FourCharacters(dev) != FourCharacters(file);
    if (dk == VersionKind::Recorded && fk == VersionKind::Recorded) return dev.Text() != file.Text();
    if (dk == VersionKind::Recorded && fk == VersionKind::Fingerprinted) return true;
    if (dk == VersionKind::Fingerprinted && fk == VersionKind::Recorded) return st_.Loader.Version >= "106";
    return false;
}

// The firmware's language must be the one the device was made for.
bool ProgrammingRun::LanguagesFit() const {
    const uint8_t variant = st_.Loader.Variant;
    const uint8_t device = st_.Device.LanguageCode;
    const uint8_t file = s_.firmware.Loaded.Id.LanguageCode;
    auto both = [&](uint8_t a, uint8_t b) {
        return (device == a || device == b) && (file == a || file == b);
    };
    if (variant == 255 && (device == 255 || device == file)) return true;
    if (variant != 255 && variant == file) return true;
    return both(2, 3) || both(9, 15);
}

// ------------------------------------------------------------ the decision

// The decision: the device's version beside the file's, the image fitted to
// the device, then write, skip or restart.
Place ProgrammingRun::Decide() {
    Add("Firmware version in hardware");
    if (!ReadDeviceVersion()) return Place::EndOfRun;
    ChooseImageOfDevice();
    AdjustCrystalFlag();
    const uint16_t imageType = s_.firmware.Loaded.Id.ImageDeviceType;
    if (BlockKind() == kKindRecordAtStart) {
        // The version shown is that of the current unit.
        const std::string record = ExtractRecord(std::span<const uint8_t>(Image(), WorkingImage::Size()),
                                                 static_cast<int64_t>(s_.link.TargetUnit) * 128 + 64);
        s_.firmware.Loaded.Id = ParseVersionRecord(record, s_.firmware.Names);
    }
    ShowVersions();

    const VersionKind dk = st_.Device.Version.Kind();
    const bool modelMissing = IsModelChecked(run_.DeviceType) && st_.Loader.Model == kNoModel;
    bool crossModel = false;
    if (dk == VersionKind::Fingerprinted || dk == VersionKind::Recorded || modelMissing) {
        const Fit fit = CheckFit(imageType, modelMissing);
        if (fit.conflict && !s_.firmware.Loaded.OverwriteMode) return ShowConflict(imageType);
        crossModel = fit.crossModel;
        if (!OlderFirmwareAccepted()) return Place::NextUnit;
    }
    ShowSerialBlock();
    if (const std::optional<Place> next = IncreaseClassicSpeed()) return *next;
    if (const std::optional<Place> next = LoaderModuleFirst()) return *next;
    if (const std::optional<Place> next = UpToDate()) return *next;
    if (!NewFirmwareAccepted()) return Place::NextUnit;

    // The language the device was made for.
    if (!crossModel && !LanguagesFit() && !loader_.FactoryMode()) {
        Add("");
        Status("Language versions conflict !!!", 4, kAttrError);
        return Place::NextUnit;
    }
    return Place::Programming;
}

// Where the catalogue holds a product group, the image is the one of the type
// the device reports.
void ProgrammingRun::ChooseImageOfDevice() {
    if (!CarriesProductGroup(s_.firmware.Cat.Presence)) return;
    LoadedImage& file = s_.firmware.Loaded;
    const uint16_t reported = st_.Device.ReportedDeviceType;
    file.VersionLabelLocked = false;
    const uint16_t index = run_.CatalogueIndex;
    const uint16_t fallback = FallbackImageType(reported);
    // A type the catalogue keeps no image of (the addressed bus expanders are
    // read from the program file when chosen) finds nothing here.
    bool loaded = loader_.OpenFile("", 0, 0, static_cast<int16_t>(reported)) && run_.CatalogueIndex != 0;
    if (!loaded && fallback != kNoDeviceType) {
        run_.CatalogueIndex = index;
        loaded = loader_.OpenFile("", 0, 0, static_cast<int16_t>(fallback)) && run_.CatalogueIndex != 0;
    }
    if (!loaded) {
        // Nothing to choose: the image the pass loaded stays.
        run_.CatalogueIndex = index;
        loader_.OpenFile("", 0, 0, 0);
    }
    SyncImage();
    file.VersionLabelLocked = true;
    reloadImage_ = false;
}

// The loader's timing follows the crystal of the firmware builds.
void ProgrammingRun::AdjustCrystalFlag() {
    const DeviceFirmware& d = st_.Device;
    const Identity& file = s_.firmware.Loaded.Id;
    if (d.Version.Kind() == VersionKind::Recorded && IsRecorded24MHzDevice(d.ReportedDeviceType))
        st_.DeviceCrystal24MHz = true;
    if (file.Version.Kind() == VersionKind::Recorded && IsRecorded12MHzImage(file.ImageDeviceType))
        st_.DeviceCrystal24MHz = false;
}

// Does the image fit the device? The pair of types (some pairs are allowed
// across models, some carry a serial block along), the crystals and versions
// of fingerprinted builds, and the model check.
ProgrammingRun::Fit ProgrammingRun::CheckFit(uint16_t imageType, bool modelMissing) {
    const DeviceFirmware& d = st_.Device;
    const LoadedImage& file = s_.firmware.Loaded;
    const uint16_t reported = d.ReportedDeviceType;
    const VersionKind dk = d.Version.Kind(), fk = file.Id.Version.Kind();
    Fit fit;
    fit.conflict = modelMissing;
    if (reported != kNoDeviceType && imageType != kNoDeviceType) {
        switch (PairOf(reported, imageType)) {
            case TypePair::Same: break;
            case TypePair::Allowed: break;
            case TypePair::CrossModel: fit.crossModel = true; break;
            case TypePair::NewSerialBlock: {
                fit.crossModel = true;
                // The image gets a serial block of its own: the tick count, then
                // chance bytes (two of them from the run's tag).
                uint8_t* serial = s_.firmware.Image.Data() + kSerialBlockOffset;
                const uint32_t now = ctx_.clock.NowMs();
                std::uniform_int_distribution<int> byte(0, 255);
                serial[0] = static_cast<uint8_t>(now >> 8);
                serial[1] = static_cast<uint8_t>(now);
                serial[2] = run_.RunTag[1];
                serial[3] = run_.RunTag[2];
                for (int i = 4; i < 8; ++i) serial[i] = static_cast<uint8_t>(byte(st_.Random));
                break;
            }
            case TypePair::KeepSerialBlock:
                // The device keeps its serial block (the end of its record) across updates.
                if (d.Record.size() == 64)
                    std::copy(d.Record.begin() + 56, d.Record.end(), s_.firmware.Image.Data() + kSerialBlockOffset);
                break;
            case TypePair::Override: Add("Overriding RUVO MORVA by RUVO kor !!!"); break;
            case TypePair::Conflict: fit.conflict = true; break;
        }
    }
    if (dk == VersionKind::Fingerprinted && fk == VersionKind::Fingerprinted && d.Crystal24MHz != file.Crystal24MHz)
        fit.conflict = true;
    if ((dk == VersionKind::Fingerprinted && KeepsMajorVersionWhenFingerprinted(imageType)) ||
        (KeepsMajorVersionWhenFingerprinted(reported) && fk == VersionKind::Fingerprinted)) {
        if (d.Version.Text().substr(0, 1) != file.Id.Version.Text().substr(0, 1)) fit.conflict = true;
    }
    if ((dk == VersionKind::Fingerprinted && NeverMatchesFingerprint(imageType)) ||
        (NeverMatchesFingerprint(reported) && fk == VersionKind::Fingerprinted))
        fit.conflict = true;
    if (NeedsVersionForOldModelCode(reported) && st_.Loader.ModelFixed &&
        file.Id.Version.Text().substr(0, 15) < kFirstVersionForOldModelCode)
        fit.conflict = true;
    return fit;
}

// The image does not fit: both captions, and the device restarts unwritten.
Place ProgrammingRun::ShowConflict(uint16_t imageType) {
    const uint16_t reported = st_.Device.ReportedDeviceType;
    auto caption = [&](uint16_t t) {
        uint16_t shown = t;
        std::string c = DeviceCaption(shown, s_.firmware.Names);
        if (shown == kNoDeviceType) c = "??? (" + std::to_string(t) + ")";
        return c;
    };
    Add("Hardware");
    Status(caption(reported), 4, kAttrRed);
    Add("Firmware for");
    Status(caption(imageType), 4, kAttrRed);
    Add("");
    Status("Versions conflict !!!", 4, kAttrError);
    run_.DeviceType = reported;
    return Place::Restart;
}

// Older firmware than the device's is written only when the user says so (or
// in an automatic run). False: the unit is skipped.
bool ProgrammingRun::OlderFirmwareAccepted() {
    if ((run_.RestoreDefaults && run_.ExitWhenDone) || !FileIsOlder() || run_.AutoMode) return true;
    const std::string question = "Firmware version in file is older than in device.\n\nContinue ?";
    // Several expanders of one run: each is asked on its own, with Yes to All.
    if (SeveralExpandersEnabled())
        return AskUser(ctx_.host, question, BoxKind::WarningAll, run_.AnswerCounters[kAnswerOlderFirmware]);
    const bool askedAlready = (IsCommunicationModuleFamily(run_.DeviceType) && written_) ||
                              (BlockKind() == kKindRecordAtStart && st_.MultiUnitAnswer != 0);
    if (!askedAlready)
        st_.MultiUnitAnswer =
            AskUser(ctx_.host, question, BoxKind::Warning, run_.AnswerCounters[kAnswerOlderFirmware]) ? 'Y' : 'N';
    return st_.MultiUnitAnswer == 'Y';
}

void ProgrammingRun::ShowSerialBlock() {
    if (!ShowsSerialBlock(run_.DeviceType)) return;
    std::string serial;
    for (int i = 0; i < 8; ++i) {
        if (i) serial += "-";
        serial += HexDigits(Image()[kSerialBlockOffset + i], 2);
    }
    Add("SN");
    Status(serial, 4, kAttrNormal);
}

// The classic loaders' higher working speed: the loader takes the family's
// speed word and answers at the old speed. nullopt: the run goes on.
std::optional<Place> ProgrammingRun::IncreaseClassicSpeed() {
    const uint16_t type = run_.DeviceType;
    const ClassicSpeedWord* speed = ClassicSpeedWordOf(type);
    if (s_.port.CBslow.checked || KeepsEntrySpeed(type) || st_.Loader.Version < "106" || !speed ||
        speed->word == st_.BaudWord)
        return std::nullopt;
    Add("Increase RS speed");
    bool acknowledged = false;
    for (int attempt = 1; attempt <= 4 && !acknowledged; ++attempt) {
        if (attempt >= 3) OpenAt(speed->baud);
        if (attempt >= 2) {
            ResyncScrambler();
            if (Aborted()) return Place::EndOfRun;
        }
        link_.SendCommand(std::string{':', static_cast<char>(speed->word & 0xFF), static_cast<char>(speed->word >> 8)},
                          0);
        uint8_t b = 0;
        const bool came = link_.ReadReply(&b, 1, kVersionReadTimeoutMs) == 1;
        if (Aborted()) return Place::EndOfRun;
        acknowledged = came && b == '+';
        if (came && !acknowledged) {
            link_.WaitMs(750, true);
            if (Aborted()) return Place::EndOfRun;
        }
    }
    if (!acknowledged) return Place::EndOfPass;
    // The loader changes its speed once its answer has left; the line is
    // reopened after it has had time to do so.
    ctx_.rs.RSdone();
    link_.WaitMs(750, false);
    if (Aborted()) return Place::EndOfRun;
    OpenAt(speed->baud);
    Drain(500);
    // Stop while the line settled ends the run here, as anywhere else.
    if (Aborted()) return Place::EndOfRun;
    Status("ok", 4, kAttrNormal);
    return std::nullopt;
}

// Does the device already hold the image (and its option registers)? Where it
// does, the pass goes on without writing; nullopt: the firmware is new.
std::optional<Place> ProgrammingRun::UpToDate() {
    if (FirmwareIsNewWithoutComparing()) return std::nullopt;
    const bool same = Compare_uP(false, true, 0);
    if (Aborted()) return Place::EndOfRun;
    if (!same) return std::nullopt;
    const OptionCheck options = CheckOptionRegisters(false);
    if (Aborted()) return Place::EndOfRun;
    if (options == OptionCheck::Differs) {
        Status("need update", 4, kAttrNormal);
        return std::nullopt;
    }
    run_.ExitCode = kExitSame | ((run_.RegionCode & 0xFF) << 8);
    if (IsModuleBeforePanel(run_.DeviceType)) {
        // The communication module is up to date; its panel is the next part.
        uint16_t next = kNoDeviceType;
        for (uint16_t panel : PanelsAfterModule())
            if (next == kNoDeviceType && s_.firmware.Cat.Presence.Has(panel)) next = panel;
        if (next != kNoDeviceType) {
            reloadImage_ = false;
            nextPart_ = true;
            LoadImage(static_cast<int16_t>(next));
            return Place::PassStart;
        }
    }
    return Place::NextUnit;
}

// New firmware is written after the question that fits the case (none in an
// automatic run). False: the unit is skipped.
bool ProgrammingRun::NewFirmwareAccepted() {
    const uint16_t type = run_.DeviceType;
    const DeviceFirmware& d = st_.Device;
    run_.SetResult(kExitError);
    if (run_.AutoMode || st_.ModuleUpdated) return true;
    if (st_.ModuleUpdateFirst)
        return AskUser(ctx_.host, "ISP module should be updated.  Continue ?", BoxKind::Confirm,
                       run_.AnswerCounters[kAnswerModuleUpdate]);
    if (LosesSettingsFrom100(type) && FourCharacters(d.Version) == "1.00" &&
        FourCharacters(d.Version) != FourCharacters(s_.firmware.Loaded.Id.Version))
        return AskUser(ctx_.host, "Updating firmware will result in settings loss.  Continue ?", BoxKind::Confirm,
                       run_.AnswerCounters[kAnswerSettingsLoss]);
    if (FileIsOlder()) return true;  // asked already
    if (SeveralExpandersEnabled())
        return AskUser(ctx_.host, "Continue ?", BoxKind::ConfirmAll, run_.AnswerCounters[kAnswerContinue]);
    // The next part of a device written a moment ago goes on without asking.
    if (IsCommunicationModuleFamily(type) && written_) return true;
    if (!(BlockKind() == kKindRecordAtStart && st_.MultiUnitAnswer != 0))
        st_.MultiUnitAnswer =
            AskUser(ctx_.host, "Continue ?", BoxKind::Confirm, run_.AnswerCounters[kAnswerContinue]) ? 'Y' : 'N';
    return st_.MultiUnitAnswer == 'Y';
}

bool ProgrammingRun::SeveralExpandersEnabled() const {
    return IsExpanderType(LoaderKind()) && s_.expanders.EnabledExpanderCount > 1;
}

// A unit is finished or skipped: the next unit of a multi-unit image starts
// again at the identification, the last one goes on with the restart.
Place ProgrammingRun::Skip() {
    ++s_.link.TargetUnit;
    if (BlockKind() == kKindRecordAtStart && s_.link.TargetUnit < st_.UnitCount && st_.MultiUnitAnswer != 'N')
        return Place::Identification;
    return Place::Restart;
}

}  // namespace isp
