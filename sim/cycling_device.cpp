// The cycling phrase families: an application that runs at one of 19200, 9600
// and 4800 baud (the installer's choice) and jumps to its loader on the
// family's phrase. Without an attempt byte the phrase is followed by the speed
// word its loader expects at the application's speed, and the loader answers
// at that speed. With an attempt byte (29, 30, 37, 42) the phrase is followed by
// one byte n instead; the loader always answers at 19200, and n tells it how
// long the program needs before it listens there.
//
// The loader of type 40 can be replaced: an image that says it is the loader
// module, written into the flash and started by the restart command, installs
// itself as the new loader, which then waits in the device without an
// application.

#include <string_view>

#include "core/type_set.h"
#include "firmware/image_gen.h"
#include "firmware/identification.h"
#include "sim/classic_loader.h"
#include "sim/entry_sides.h"

namespace isp::sim {

namespace {

constexpr TypeSet kWithAttemptByte{{29, 30}, {37, 37}, {42, 42}};
constexpr TypeSet kReplaceableLoader{{40, 40}};

// The loaders of the attempt-byte families always answer at this speed. These
// devices complete written firmware themselves after the restart command; their
// loader then announces itself and waits for the program.
constexpr uint32_t kAttemptByteLoaderBaud = 19200;
constexpr uint32_t kSecondStageMs = 3000;
// What one unit of the attempt byte asks the loader to wait before it says '?'.
constexpr uint32_t kMsPerAttemptUnit = 50;

// The loaders' speed words: the entry words of the application's three speeds
// (one word serves 19200 and 4800: the application divides its clock for the
// slowest speed) and the working speed the program asks for after
// identification.
constexpr uint16_t kWord19200And4800 = 0x9832;
constexpr uint16_t kWord9600 = 0x3066;
constexpr uint16_t kWord57600 = 0xDD0F;

// The loader module is a 32 KiB image; its record says what it is.
constexpr size_t kModuleBytes = 0x8000;
constexpr std::string_view kModuleMark = "ISP module";

uint16_t EntryWordAt(uint32_t baud) {
    switch (baud) {
    case 19200:
    case 4800: return kWord19200And4800;
    case 9600: return kWord9600;
    default: return 0;
    }
}

// The loader version a loader-module image in `flash` installs; false when the
// flash holds none.
bool ModuleIn(const std::vector<uint8_t>& flash, std::string& version) {
    if (flash.size() < kModuleBytes) return false;
    const std::string record(flash.begin() + kModuleBytes - kVersionRecordSize, flash.begin() + kModuleBytes);
    if (record.find(kModuleMark) == std::string::npos) return false;
    RecordNames names;
    const Identity id = ParseVersionRecord(record, names);
    if (id.Version.Kind() != VersionKind::Recorded) return false;
    version = std::string(id.Version.Text().substr(0, 4));
    return true;
}

class CyclingSide final : public EntrySide {
public:
    CyclingSide(std::vector<uint8_t> phrase, bool attemptByte, bool replaceable, uint32_t baud, uint32_t delayMs)
        : phrase_(std::move(phrase)), attemptByte_(attemptByte), replaceable_(replaceable), baud_(baud),
          delayMs_(delayMs) {}

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        tail_.Push(b);
        if (attemptByte_) {
            if (!tail_.EndsWith(phrase_, 1)) return;
            const uint8_t n = tail_.FromEnd(0);
            tail_.Clear();
            device.JumpToLoader(link, kAttemptByteLoaderBaud, delayMs_ + kMsPerAttemptUnit * n);
            return;
        }
        if (!tail_.EndsWith(phrase_, 2)) return;
        const uint16_t word = static_cast<uint16_t>(tail_.FromEnd(1) | tail_.FromEnd(0) << 8);
        // Another speed's word would leave the loader at a speed nobody listens at.
        if (word != EntryWordAt(baud_)) return;
        tail_.Clear();
        device.JumpToLoader(link, baud_, delayMs_);
    }

    uint32_t Baud() const override { return baud_; }

    uint32_t LoaderSpeed(uint8_t b1, uint8_t b2) const override {
        switch (static_cast<uint16_t>(b1 | b2 << 8)) {
        case kWord57600: return 57600;
        case kWord19200And4800: return 19200;
        case kWord9600: return 9600;
        default: return 0;
        }
    }

    SecondStage AfterWrite() const override {
        return attemptByte_ ? SecondStage{kSecondStageMs, true} : SecondStage{};
    }

    void Restart(ClassicLoader& device, DeviceLink* link) override {
        tail_.Clear();
        std::string version;
        if (replaceable_ && link && ModuleIn(device.flash, version)) device.InstallLoader(version, *link);
    }

private:
    std::vector<uint8_t> phrase_;
    bool attemptByte_;
    bool replaceable_;
    uint32_t baud_;
    uint32_t delayMs_;
    HeardTail tail_;
};

}  // namespace

std::unique_ptr<EntrySide> MakeCyclingSide(const ClassicConfig& config, const SimFamily& family,
                                           const Settings& settings, std::string& error) {
    std::vector<uint8_t> phrase;
    if (!PhraseFor(config, settings, std::to_string(config.type), phrase, error)) return nullptr;
    const uint32_t baud = config.phraseBaud != 0 ? config.phraseBaud : family.phraseBaud;
    return std::make_unique<CyclingSide>(std::move(phrase), kWithAttemptByte.Has(config.type),
                                         kReplaceableLoader.Has(config.type), baud, config.announceDelayMs);
}

std::vector<uint8_t> MakeLoaderModuleImage(uint16_t type, const std::string& loaderVersion, uint8_t language) {
    RecordSpec r;
    r.Format(5).Type(type).Version(loaderVersion).Language(language).Text(std::string(kModuleMark));
    ImageSpec s;
    s.Class(kModuleBytes + 4).Record(r).Seed(40);
    return MakeImage(s);
}

}  // namespace isp::sim
