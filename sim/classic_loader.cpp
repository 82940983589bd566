/*
 * Simulates a device whose boot loader and application share one serial line. OnByte gives a byte
 * first to Hear, which looks for the way into the loader or for its start text, and then to the
 * base class, which reads frames; Serve is registered there to answer the requests. mode_ says who
 * is listening: Serve answers only in Ready, and OnTime moves the device on when a deadline
 * passes. Layouts made from the size-class table turn addresses into 128-byte blocks of flash. The
 * last part reads command-line options and then fills the flash to make a complete device.
 */
#include "sim/classic_loader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/settings.h"
#include "core/size_classes.h"
#include "firmware/image_gen.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "sim/app_entry.h"

namespace isp::sim {

// ---------------------------------------------------------------- layouts

namespace {

// The loader's flash as the program's size-class table describes it: the same
// rows, seen from the device.
LoaderLayout LayoutOf(const SizeClass& row) {
    const CompareLayout& c = row.compare;
    LoaderLayout l;
    l.sizeClass = row.length;
    // A size class counts 4 bytes more than the flash holds: class 0x8004 has 0x8000 bytes, 32
    // KiB. ReadClassicOptions adds the same 4 to a file's length to find its class.
    l.flashBytes = row.length - 4;
    switch (c.addr.bytes) {
    case AddrBytes::Low2: l.address = AddressBytes::Low2; break;
    case AddrBytes::Low3: l.address = AddressBytes::Low3; break;
    case AddrBytes::High3: l.address = AddressBytes::High3; break;
    }
    l.base = c.addr.base;
    l.splitBlock = c.addr.splitBlock;
    l.splitBase = c.addr.splitBase;
    l.firstBlock = row.write.firstBlock;
    switch (c.expect) {
    case Expectation::Rolling: l.check = BlockCheckKind::Rolling; break;
    case Expectation::Table: l.check = BlockCheckKind::Table; break;
    case Expectation::Hash: l.check = BlockCheckKind::Hash; break;
    }
    l.tableAt = c.tableAt;
    l.tableBlocks = std::max(c.blocks, c.verifyBlocks);
    l.hashFromBlock = c.hashFromBlock;
    // The program seeds the hash with 128q plus its addend; the loader with the
    // block's address (which already holds the base).
    l.hashSeedAdd = c.hashSeedAdd - c.addr.base;
    l.hashOnC = c.hashWhenVerifying;
    l.blankStep = row.write.blankStep;
    switch (row.ready) {
    case ReadyText::Lower: l.readyText = "ISP ready"; break;
    case ReadyText::Upper: l.readyText = "ISP READY"; break;
    // The program only looks for "SP-Ready" in what these loaders say.
    case ReadyText::Dash:
    case ReadyText::ContainsSpReady: l.readyText = "ISP-Ready"; break;
    }
    l.classic = row.sharedClassFlag;
    return l;
}

// Every class a classic loader serves: all but the two-unit class, whose second
// unit only the routed frame kinds reach.
struct Layouts {
    std::array<LoaderLayout, kSizeClassCount> rows{};
    size_t count = 0;
    Layouts() {
        for (const SizeClass& row : kSizeClasses)
            if (row.write.addr.splitRoute == 0) rows[count++] = LayoutOf(row);
    }
};

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so ClassicLoader can keep
// the returned pointer. An unknown size class gives nullptr, which the factories turn into an
// error text.
const LoaderLayout* LoaderLayoutFor(uint32_t sizeClass) {
    static const Layouts layouts;
    for (size_t i = 0; i < layouts.count; ++i)
        if (layouts.rows[i].sizeClass == sizeClass) return &layouts.rows[i];
    return nullptr;
}

// A splitBlock of 0 means one unbroken range. Otherwise the numbering goes on at splitBase: with
// base 0x8000, splitBlock 256 and splitBase 0, block 255 is at 0xFF80 and block 256 at 0.
uint32_t LoaderLayout::AddressOfBlock(uint32_t q) const {
    if (splitBlock != 0 && q >= splitBlock) return splitBase + 128 * (q - splitBlock);
    return base + 128 * q;
}

// The inverse of AddressOfBlock, for addresses where a block begins. q may have been changed even
// when the result is false, so use it only after true.
bool LoaderLayout::BlockOfAddress(uint32_t a, uint32_t& q) const {
    if (a % 128 != 0) return false;
    // The 32 and 64 KiB loaders use the address modulo their flash: the old
    // builds' fingerprint request for 0xFF80 reads 0x7F80 of a 32 KiB flash.
    if (Classic()) a %= flashBytes;
    // The range from base upward comes first. An address in it that is past its last block cannot
    // match the second range either, since that one lies below base, and so ends in false.
    if (a >= base) {
        q = (a - base) / 128;
        if (q < Blocks() && (splitBlock == 0 || q < splitBlock)) return true;
    }
    if (splitBlock != 0 && a >= splitBase && a < base) {
        q = splitBlock + (a - splitBase) / 128;
        return q < Blocks();
    }
    return false;
}

// Reads two or three bytes without knowing how many there are; Serve checks the body against
// AddressLength before calling. The bytes 80 7F are 0x7F80 in Low2, and 01 23 80 are 0x012380 in
// High3.
uint32_t LoaderLayout::DecodeAddress(const uint8_t* p) const {
    switch (address) {
    case AddressBytes::Low2: return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    case AddressBytes::Low3: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    case AddressBytes::High3: return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
    }
    return 0;
}

// ---------------------------------------------------------------- block checks

std::vector<uint8_t> RollingBlockCheck(const uint8_t* block) {
    // The loader's rolling check of a block starts from its own pair of values,
    // not from those of the frame check.
    RollingCheck rc;
    rc.c1 = 0x9B;
    rc.c2 = 0x45;
    for (int i = 0; i < 128; ++i) rc.Add(block[i]);
    // The complements let the receiver notice a damaged reply: a check byte 0x12 travels with
    // 0xED. With them the reply has four bytes, like the other two kinds of check.
    return {rc.c1, rc.c2, static_cast<uint8_t>(~rc.c1), static_cast<uint8_t>(~rc.c2)};
}

// The check the table families' loaders compute over a block, and their
// firmware builds store for every block: CRC-32/MPEG-2 of its 128 bytes.
uint32_t TableBlockCheck(const uint8_t* block) { return Crc32Mpeg2(block, 128); }

// Writes into a finished image the checks its loader would compute, so it has to run after the
// contents are in place. Other kinds of layout keep no table and leave the image unchanged.
void FillCheckTable(std::vector<uint8_t>& image, const LoaderLayout& l) {
    if (l.check != BlockCheckKind::Table) return;
    // The table ends where the version record begins: a table that would run
    // into it stops short.
    size_t end = image.size();
    if (auto record = RecordPlace(0, l.sizeClass, l.flashBytes); record && *record > l.tableAt)
        end = std::min(end, *record);
    for (uint32_t q = l.firstBlock; q < l.tableBlocks; ++q) {
        if (l.hashFromBlock != 0 && q >= l.hashFromBlock) break;
        // The slot follows from the block number, not from the order of writing: block 5 has its
        // entry 20 bytes into the table, and the slots of blocks before firstBlock keep what they
        // held.
        const size_t at = l.tableAt + 4 * size_t{q};
        if (128 * size_t{q} + 128 > image.size() || at + 4 > end) break;
        const uint32_t v = TableBlockCheck(image.data() + 128 * size_t{q});
        // Stored low byte first, 0x11223344 as 44 33 22 11, whereas CheckReply sends the same
        // value high byte first.
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// ---------------------------------------------------------------- speeds

namespace {

constexpr uint32_t kStandardRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200};

}  // namespace

// The speed is the clock divided by 65536 minus the word. A clock of 1000000 and the word 65519
// give 1000000 / 17, about 58824, which is within 3 percent of 57600 and is reported as 57600. The
// word 65533 gives 333333, near no listed rate, and is only rounded. A clock of 0 gives 0.
uint32_t SpeedOfWord(uint16_t word, uint32_t uartClockHz) {
    const uint32_t divisor = 65536u - word;
    if (divisor == 0 || uartClockHz == 0) return 0;
    const double rate = static_cast<double>(uartClockHz) / divisor;
    for (uint32_t r : kStandardRates)
        if (std::fabs(rate - r) <= 0.03 * r) return r;
    return static_cast<uint32_t>(rate + 0.5);
}

// ---------------------------------------------------------------- the device

namespace {

constexpr uint8_t kWaiting = '?';
constexpr uint8_t kRecordSumStart = 13;
constexpr char kStartIspMode[] = "Start ISP mode\r\n";
constexpr size_t kTailKept = 64;
constexpr uint32_t kReadyDelayMs = 2;

// Accepts exactly one digit, a point and two digits: 1.07 passes, 1.7 does not. The constructor
// picks the characters 0, 2 and 3 of the loader version without a test, so this check has to come
// before it.
bool ValidVersion(const std::string& v) {
    return v.size() == 4 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9' && v[3] >= '0' &&
           v[3] <= '9';
}

}  // namespace

// Expects values already checked by one of the factories. The random bytes depend on the plan's
// seed alone, so the same seed repeats the same bytes.
ClassicLoader::ClassicLoader(const ClassicConfig& config, const DeviceOptions& options, const FaultPlan& plan,
                             const LoaderLayout& layout, const SimFamily& family, uint8_t randomStart)
    : FramedDevice(options, plan),
      cfg_(config),
      layout_(&layout),
      family_(family),
      randomStart_(randomStart),
      random_(plan.seed ^ 0xC1A55ull) {
    // family_ is a copy, so this override changes one device and not the shared table; MakeServing
    // relies on the copy too, as its family is a local variable.
    if (cfg_.uartClockHz != 0) family_.uartClockHz = cfg_.uartClockHz;
    flash.assign(size_t{layout.Blocks()} * 128, 0xFF);
    versionDigits_ = {cfg_.loaderVersion[0], cfg_.loaderVersion[2], cfg_.loaderVersion[3]};
    baud_ = ApplicationBaud();
    // Text frames carry what the application and the loader's ready check hear.
    if (options.framing.request == RequestFraming::HexText)
        textReader_ = std::make_unique<RequestReader>(RequestFraming::HexText);
    // The handler keeps this pointer, so the object may not be moved or copied afterwards; the
    // factories hand it out in a unique_ptr.
    AddHandler([this](const Request& r, Responder& out) { return Serve(r, out); });
}

ClassicLoader::~ClassicLoader() = default;

// Checks first and builds later: a failure returns nullptr with error set, before the device has
// heard a byte. A family gets exactly one way in, which is an entry side, a plain phrase or an
// ApplicationEntry; Hear and OnApplicationByte ask them in the order entry_, app_, phrase_.
std::unique_ptr<ClassicLoader> ClassicLoader::Make(const ClassicConfig& config, const Settings& settings,
                                                   std::string& error, const FaultPlan& plan) {
    const SimFamily* family = SimFamilyOf(config.type);
    if (!family) {
        error = "the simulator plays no loader-entry family of type " + std::to_string(config.type);
        return nullptr;
    }
    DeviceOptions options;
    const LoaderLayout* layout = nullptr;
    uint8_t start = 0;
    if (!CheckConfig(config, settings, error, options, layout, start)) return nullptr;
    // The families with an entry side know their own phrases; the phrase
    // families listen for the phrase of their loader kind.
    std::unique_ptr<EntrySide> side;
    std::optional<std::vector<uint8_t>> phrase;
    std::unique_ptr<ApplicationEntry> app;
    if (family->makeEntry) {
        side = family->makeEntry(config, *family, settings, error);
        if (!side) return nullptr;
    } else if (family->entry == SimEntry::Phrase) {
        if (!config.phrase.empty())
            phrase = config.phrase;
        else
            phrase = PeerPhraseBytes(settings, std::to_string(config.type), &error);
        if (!phrase) return nullptr;
    } else {
        app = MakeApplicationEntry(*family, config, settings, error);
        if (!app) return nullptr;
    }

    std::unique_ptr<ClassicLoader> dev(new ClassicLoader(config, options, plan, *layout, *family, start));
    if (!dev->SetUpRegisters(settings, error)) return nullptr;
    if (phrase) dev->phrase_ = std::move(*phrase);
    dev->entry_ = std::move(side);
    dev->app_ = std::move(app);
    return dev;
}

// outLayout and randomStart are written on success alone, but options may already be filled when
// the last step fails, so a caller uses none of them after false.
bool ClassicLoader::CheckConfig(const ClassicConfig& config, const Settings& settings, std::string& error,
                                DeviceOptions& options, const LoaderLayout*& outLayout, uint8_t& randomStart) {
    const LoaderLayout* layout = LoaderLayoutFor(config.sizeClass);
    if (!layout) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "no classic loader layout for size class 0x%X", config.sizeClass);
        error = buf;
        return false;
    }
    if (!ValidVersion(config.loaderVersion)) {
        error = "the loader version must be d.dd";
        return false;
    }
    if (std::string_view("WvYLVo").find(config.replyKind) == std::string_view::npos) {
        error = "the identification reply is one of W, v, Y, L, V and o";
        return false;
    }
    if (!config.region.empty() && config.region.size() != 8) {
        error = "the region has 8 bytes";
        return false;
    }
    if (!OptionsForType(config.type, settings, options, error)) return false;
    const SizeClass* row = FindSizeClass(layout->sizeClass);
    auto start = PeerU8(settings,
                        row && row->randomCheck == RandomCheck::Start10004 ? peer::kRandomCheckStart10004
                                                                            : peer::kRandomCheckStart8004,
                        &error);
    if (!start) return false;
    outLayout = layout;
    randomStart = *start;
    return true;
}

// Called after construction because it needs layout_ and the checked loader version. A size class
// missing from the table gets the options of OtherSizedImage. The protect value is read here only
// to report a missing setting at once.
bool ClassicLoader::SetUpRegisters(const Settings& settings, std::string& error) {
    const SizeClass* row = FindSizeClass(layout_->sizeClass);
    const SizeClass& classRow = row ? *row : OtherSizedImage();
    // The protection-flag loaders take the protect value of the settings.
    if (classRow.options == OptionGroup::ProtectionFlag && !PeerProtectValue(settings, &error)) return false;
    registers_ = LoaderOptions(classRow, cfg_.loaderVersion, cfg_.options, cfg_.region, &settings);
    return true;
}

// Makes a loader that is not reached over its own line: no phrase, entry side or application is
// set. The owner calls StartServing, because Serve answers nothing before Ready, and then hands
// over request bodies with ServeBody.
std::unique_ptr<ClassicLoader> ClassicLoader::MakeServing(const ClassicConfig& config, const Settings& settings,
                                                          std::string& error) {
    const LoaderLayout* layout = LoaderLayoutFor(config.sizeClass);
    if (!layout) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "no classic loader layout for size class 0x%X", config.sizeClass);
        error = buf;
        return nullptr;
    }
    if (!ValidVersion(config.loaderVersion)) {
        error = "the loader version must be d.dd";
        return nullptr;
    }
    if (std::string_view("WvYLVo").find(config.replyKind) == std::string_view::npos) {
        error = "the identification reply is one of W, v, Y, L, V and o";
        return nullptr;
    }
    const SizeClass* row = FindSizeClass(layout->sizeClass);
    auto start = PeerU8(settings,
                        row && row->randomCheck == RandomCheck::Start10004 ? peer::kRandomCheckStart10004
                                                                            : peer::kRandomCheckStart8004,
                        &error);
    if (!start) return nullptr;
    // Its bodies come whole, in the clear; its answers leave as they are.
    DeviceOptions options;
    options.framing = {RequestFraming::Stuffed, true, false};
    const SimFamily none{{}, SimEntry::Phrase, 0, 0, 0};
    std::unique_ptr<ClassicLoader> dev(new ClassicLoader(config, options, {}, *layout, none, *start));
    return dev;
}

// Enters Ready without announcement or start text. The random check is forgotten, so a loader that
// asks for it wants it again in the new session.
void ClassicLoader::StartServing() {
    mode_ = Mode::Ready;
    bootWaiting_ = false;
    randomCheckPassed = false;
    randomBlock_.clear();
    tail_.clear();
}

void ClassicLoader::ServeBody(const std::vector<uint8_t>& body, DeviceLink& link) {
    Request r;
    r.body = body;
    Responder out(r, Options(), link, 0);
    Serve(r, out);
}

// Firmware shorter than the flash leaves the rest at 0xFF, and longer firmware is cut, which
// FillClassicFlash prevents by refusing it first. The application counts as intact from here on,
// whatever the bytes are.
void ClassicLoader::Load(const std::vector<uint8_t>& firmware) {
    std::fill(flash.begin(), flash.end(), 0xFF);
    std::copy_n(firmware.begin(), std::min(firmware.size(), flash.size()), flash.begin());
    applicationIntact_ = true;
    registers_.TakeFirmware(firmware);
}

std::vector<uint8_t> ClassicLoader::FlashImage() const {
    return std::vector<uint8_t>(flash.begin(), flash.begin() + layout_->flashBytes);
}

void ClassicLoader::PowerUp(DeviceLink& link) {
    if (!Powered()) PowerOn(link);
}

// The flash and applicationIntact_ outlive the loss of power. A device that loses it between erase
// and restart command therefore comes back with no application and stays in its loader.
void ClassicLoader::PowerDown() {
    PowerOff();
    bootWaiting_ = false;
    waitingForProgram_ = false;
}

void ClassicLoader::PowerCycle(DeviceLink& link) {
    PowerDown();
    PowerOn(link);
}

// The loader's fresh start, also called without a power change after a second stage or a new
// loader. The boot window opens when the announcement leaves: with a delay of 100 ms and a window
// of 500 ms the deadline is 600 ms from now.
void ClassicLoader::OnPowerUp(DeviceLink& link) {
    wrote_ = false;
    restartsWhenIdle_ = false;
    mode_ = Mode::Announced;
    baud_ = family_.restartBaud;
    randomCheckPassed = false;
    randomBlock_.clear();
    tail_.clear();
    Announce(link, cfg_.announceDelayMs);
    bootWaiting_ = true;
    bootDeadlineMs_ = link.NowMs() + cfg_.announceDelayMs + cfg_.bootWindowMs;
}

void ClassicLoader::Announce(DeviceLink& link, uint32_t delayMs) {
    ++announcements;
    SendToProgram(link, {kWaiting}, delayMs);
}

void ClassicLoader::SendToProgram(DeviceLink& link, const std::vector<uint8_t>& bytes, uint32_t delayMs) {
    link.Send(Options().framing.rawReplies ? bytes : HexTextReply(bytes), delayMs);
}

// Starts a loader session on request of the application. bootWaiting_ is cleared, so no boot
// deadline sends the device back. With ReadyText the loader serves at once; otherwise it stays in
// Announced until Hear finds the start text. The delay is the longer of the two times, not their
// sum: 50 and 300 ms give 300.
void ClassicLoader::JumpToLoader(DeviceLink& link, uint32_t baud, SimLoaderStart start) {
    wrote_ = false;
    mode_ = start == SimLoaderStart::ReadyText ? Mode::Ready : Mode::Announced;
    baud_ = baud;
    bootWaiting_ = false;
    randomCheckPassed = false;
    randomBlock_.clear();
    tail_.clear();
    Reader().Reset();
    // Some loaders take longer to start than the jump itself.
    const uint32_t delayMs = std::max(cfg_.announceDelayMs, family_.jumpMs);
    switch (start) {
    case SimLoaderStart::Announce:
        if (cfg_.announces) Announce(link, delayMs);
        break;
    case SimLoaderStart::Silent: break;
    case SimLoaderStart::ReadyText: {
        ++readyTexts;
        const std::string ready = ReadyText();
        SendToProgram(link, std::vector<uint8_t>(ready.begin(), ready.end()), delayMs);
        break;
    }
    }
}

uint32_t ClassicLoader::SpeedOf(uint16_t word) const { return family_.SpeedOf(word); }

uint32_t ClassicLoader::ApplicationBaud() const { return cfg_.phraseBaud != 0 ? cfg_.phraseBaud : family_.phraseBaud; }

// Restarts app_ but not entry_, whose Restart takes the link that this method does not have.
// wrote_ is left as it is, which AfterRestartCommand needs, as it runs after this.
void ClassicLoader::StartApplication() {
    mode_ = Mode::Application;
    baud_ = ApplicationBaud();
    if (app_) app_->Restart();
    bootWaiting_ = false;
    tail_.clear();
    // The application knows nothing of the loader's receiver or scrambler; the
    // next loader session starts from a clean receiver.
    Reader().Reset();
}

void ClassicLoader::JumpToLoader(DeviceLink& link, uint32_t baud, uint32_t delayMs) {
    wrote_ = false;
    mode_ = Mode::Announced;
    baud_ = baud;
    bootWaiting_ = false;
    randomCheckPassed = false;
    randomBlock_.clear();
    tail_.clear();
    Reader().Reset();
    if (cfg_.announces) Announce(link, delayMs);
}

void ClassicLoader::SecondStageDone(DeviceLink& link) {
    // A device with an entry side of its own says how it ends there; the
    // others as their family row says.
    SimAfterWrite after = family_.afterWrite;
    if (entry_) after = entry_->AfterWrite().loaderWaits ? SimAfterWrite::LoaderMark : SimAfterWrite::Run;
    baud_ = family_.restartBaud;
    const auto say = [&](const char* text) {
        link.Send(std::vector<uint8_t>(text, text + std::string_view(text).size()), 0);
    };
    switch (after) {
        case SimAfterWrite::Rdy:
            // Done; its loader then starts afresh and waits, announcing itself,
            // to be caught as after a restart.
            say("rdy");
            OnPowerUp(link);
            // With this flag OnTime keeps announcing when the boot window ends, although an intact
            // application is there. The restart command or a loss of power clears it.
            waitingForProgram_ = true;
            return;
        case SimAfterWrite::LoaderMark:
        case SimAfterWrite::EightMarks:
            // The loader says so and waits, announcing itself, until the program comes.
            OnPowerUp(link);
            waitingForProgram_ = true;
            return;
        case SimAfterWrite::Run:
            say("run");
            break;
        case SimAfterWrite::Quiet:
        case SimAfterWrite::Nothing:
            break;
    }
    StartApplication();
    if (entry_) {
        entry_->Restart(*this, &link);
    } else {
        // Armed now but used later: OnTime passes over it while the application runs, and
        // JumpToLoader leaves it set. When the program comes back to check the flash and then
        // stays silent for idleRestartMs, the loader starts the application; OnPowerUp disarms it.
        restartsWhenIdle_ = true;
        lastByteMs_ = link.NowMs();
    }
}

// Called last in the restart command, since Completing has to replace the Application mode set
// just before. It applies when something was written in this session and no entry side exists;
// entry sides have their second stage handled in Serve.
void ClassicLoader::AfterRestartCommand(DeviceLink& link) {
    if (entry_ || !wrote_ || family_.afterWrite == SimAfterWrite::Nothing) return;
    mode_ = Mode::Completing;
    completeAtMs_ = link.NowMs() + cfg_.secondStageMs;
    tail_.clear();
    Reader().Reset();
}

void ClassicLoader::InstallLoader(const std::string& version, DeviceLink& link) {
    if (!ValidVersion(version)) return;
    cfg_.loaderVersion = version;
    versionDigits_ = {version[0], version[2], version[3]};
    // The installer clears the application's flash behind it: the new loader
    // stays and keeps announcing itself until it is given firmware.
    std::fill(flash.begin() + 128 * static_cast<std::ptrdiff_t>(layout_->firstBlock), flash.end(), 0xFF);
    applicationIntact_ = false;
    OnPowerUp(link);
}

// Only the step from both lines down to at least one up counts; raising RTS while DTR is already
// high does not bring the power back.
void ClassicLoader::OnModemLines(bool dtr, bool rts, DeviceLink& link) {
    const bool up = dtr || rts;
    // Powered through the converter's modem lines: a device that lost its power
    // comes back when the program raises them (it opens the port).
    if (up && !linesUp_ && !Powered() && cfg_.powerBackOnModemLines) PowerOn(link);
    linesUp_ = up;
}

void ClassicLoader::OnLineSettings(uint32_t baud, SerialBackend::Parity parity, DeviceLink& link) {
    if (!Powered() || mode_ != Mode::Application) return;
    if (entry_)
        entry_->OnLineSettings(baud, parity, *this, link);
    else if (app_)
        app_->OnLineSettings(baud, *this, link);
}

// Compares times by their signed difference, which stays right when the millisecond counter wraps:
// 10 minus 4294967290 is 16, so that deadline has passed. The branches are tried in the same order
// as in NextWakeMs.
void ClassicLoader::OnTime(DeviceLink& link) {
    if (Powered() && mode_ == Mode::Application && entry_) {
        entry_->OnTime(*this, link);
        return;
    }
    if (Powered() && mode_ == Mode::Application && app_) app_->OnTime(*this, link);
    if (Powered() && mode_ == Mode::Completing) {
        if (static_cast<int32_t>(link.NowMs() - completeAtMs_) >= 0) SecondStageDone(link);
        return;
    }
    if (Powered() && restartsWhenIdle_ && mode_ != Mode::Application &&
        static_cast<int32_t>(link.NowMs() - (lastByteMs_ + cfg_.idleRestartMs)) >= 0) {
        // Left alone after the firmware it completed was checked, the loader
        // starts it by itself.
        restartsWhenIdle_ = false;
        StartApplication();
        return;
    }
    // Past this line the loader has announced itself and is still waiting for the start text; Hear
    // clears bootWaiting_ when that text comes.
    if (!Powered() || !bootWaiting_ || mode_ != Mode::Announced) return;
    if (static_cast<int32_t>(link.NowMs() - bootDeadlineMs_) < 0) return;
    if (applicationIntact_ && !waitingForProgram_) {
        StartApplication();
        if (entry_) entry_->Restart(*this, &link);
    } else {
        // No application to start: the loader stays and says so again.
        Announce(link, 0);
        bootDeadlineMs_ = link.NowMs() + cfg_.bootWindowMs;
    }
}

// Has to name the deadline OnTime will act on, with the same conditions in the same order; a
// deadline left out here would pass unnoticed until something else wakes the device.
std::optional<uint32_t> ClassicLoader::NextWakeMs() const {
    if (Powered() && mode_ == Mode::Application && entry_) return entry_->NextWakeMs();
    if (Powered() && mode_ == Mode::Application && app_) return app_->NextWakeMs();
    if (Powered() && mode_ == Mode::Completing) return completeAtMs_;
    if (Powered() && restartsWhenIdle_ && mode_ != Mode::Application) return lastByteMs_ + cfg_.idleRestartMs;
    if (Powered() && bootWaiting_ && mode_ == Mode::Announced) return bootDeadlineMs_;
    return std::nullopt;
}

uint32_t ClassicLoader::DeviceBaud() const {
    if (cfg_.followLineSpeed || !Powered()) return 0;
    if (mode_ == Mode::Application && entry_) return entry_->Baud();
    return baud_;
}

std::optional<SerialBackend::Parity> ClassicLoader::DeviceParity() const {
    // Only an application of its own may use a parity; the loaders run 8N1.
    if (!entry_ || !Powered()) return std::nullopt;
    if (mode_ == Mode::Application) return entry_->Parity();
    return SerialBackend::Parity::None;
}

bool ClassicLoader::TailEndsWith(const uint8_t* p, size_t n) const {
    return n != 0 && tail_.size() >= n && std::equal(p, p + n, tail_.end() - static_cast<std::ptrdiff_t>(n));
}

void ClassicLoader::OnByte(uint8_t b, DeviceLink& link) {
    if (!Powered()) return;
    lastByteMs_ = link.NowMs();
    // The application hears no frames of the loader, and it is gone once the
    // loader runs: a byte it took is not the loader's.
    const bool application = mode_ == Mode::Application;
    // With hex text framing Hear gets the decoded payload of a frame once it is complete, while
    // the base class below still takes the raw byte.
    if (textReader_) {
        textReader_->Feed(b);
        Request r;
        while (textReader_->Take(r))
            for (uint8_t x : r.body) Hear(x, link);
    } else {
        Hear(b, link);
    }
    if (!application) FramedDevice::OnByte(b, link);
}

void ClassicLoader::Hear(uint8_t b, DeviceLink& link) {
    tail_.push_back(b);
    // The history holds 64 bytes, so a phrase with its speed word fits up to 62 bytes; a longer
    // one could not match.
    if (tail_.size() > kTailKept) tail_.erase(tail_.begin());

    if (mode_ == Mode::Application && entry_) {
        entry_->OnByte(b, *this, link);
        return;
    }
    if (mode_ == Mode::Completing) return;  // busy with itself
    if (mode_ == Mode::Application) {
        OnApplicationByte(b, link);
        return;
    }

    // The array has 17 bytes with its closing zero, of which 16 are compared. Announced and Ready
    // both reach this point, so a repeated start text gets the ready text again.
    const size_t startLength = sizeof kStartIspMode - 1;
    if (TailEndsWith(reinterpret_cast<const uint8_t*>(kStartIspMode), startLength)) {
        tail_.clear();
        mode_ = Mode::Ready;
        bootWaiting_ = false;
        ++readyTexts;
        const std::string ready = ReadyText();
        SendToProgram(link, std::vector<uint8_t>(ready.begin(), ready.end()), kReadyDelayMs);
    }
}

void ClassicLoader::OnApplicationByte(uint8_t b, DeviceLink& link) {
    if (app_) {
        app_->OnByte(b, *this, link);
        return;
    }
    // Only its phrase and the speed word that follows it make the
    // application jump to the loader.
    const size_t n = phrase_.size();
    // The phrase is looked for two bytes before the end: one of 4 bytes is acted on when the sixth
    // byte has come. The word has its low byte first, so FD FF is 65533.
    if (n != 0 && tail_.size() >= n + 2 &&
        std::equal(phrase_.begin(), phrase_.end(), tail_.end() - static_cast<std::ptrdiff_t>(n + 2))) {
        const uint16_t word = static_cast<uint16_t>(tail_[tail_.size() - 2] | tail_.back() << 8);
        // A busy application misses its first phrases.
        if (phrasesMissed_ < cfg_.ignoredPhrases) {
            ++phrasesMissed_;
            tail_.clear();
            return;
        }
        JumpToLoader(link, SpeedOf(word), SimLoaderStart::Announce);
    }
}

std::string ClassicLoader::ReadyText() const {
    return cfg_.readyText.empty() ? std::string(layout_->readyText) : cfg_.readyText;
}

// The loader's own blocks at the start survive an erase. With firstBlock 8 and loaderBlocks 16 the
// erase begins at byte 2048, and the blank check looks at the same range.
uint32_t ClassicLoader::FirstErasedBlock() const { return std::max(layout_->firstBlock, cfg_.loaderBlocks); }

// Text comparison works as number comparison because both sides have three digits: 1.07 is kept as
// 107 and is at least 103, but below 500.
bool ClassicLoader::VersionAtLeast(const char* digits) const { return versionDigits_ >= digits; }

bool ClassicLoader::NeedsRandomCheck() const { return layout_->Classic() && VersionAtLeast("103"); }

std::vector<uint8_t> ClassicLoader::IdentityReply(const std::string& v) {
    const uint16_t model = cfg_.model < 0 ? cfg_.type : static_cast<uint16_t>(cfg_.model);
    std::vector<uint8_t> r;
    if (cfg_.replyKind == 'o') {
        // The oldest loaders answer their version digits without the point.
        r = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
    } else {
        r = {static_cast<uint8_t>(cfg_.replyKind), static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
             static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
    }
    const auto high = static_cast<uint8_t>(model >> 8), low = static_cast<uint8_t>(model);
    switch (cfg_.replyKind) {
    case 'W': r.push_back(low); break;
    case 'Y': r.insert(r.end(), {high, low}); break;
    case 'L': r.insert(r.end(), {high, low, cfg_.variant}); break;
    case 'V': {
        // Two fresh bytes and their complements prove the reply instead of a sum.
        const uint8_t a = random_.Byte(), b = random_.Byte();
        r.insert(r.end(), {high, low, a, b, static_cast<uint8_t>(~a), static_cast<uint8_t>(~b)});
        if (cfg_.badIdentReplies > 0) {
            --cfg_.badIdentReplies;
            r.back() ^= 0x01;
        }
        return r;
    }
    default: break;
    }
    uint8_t sum = 0;
    for (uint8_t x : r) sum = static_cast<uint8_t>(sum + x);
    if (cfg_.badIdentReplies > 0) {
        --cfg_.badIdentReplies;
        ++sum;
    }
    r.push_back(sum);
    return r;
}

// An address that is not the start of a block gives an empty reply. Otherwise the reply has four
// bytes, computed from the flash as it is now, so a damaged write shows up here.
std::vector<uint8_t> ClassicLoader::CheckReply(uint8_t letter, uint32_t address) const {
    uint32_t q = 0;
    if (!layout_->BlockOfAddress(address, q)) return {};
    const uint8_t* block = flash.data() + 128 * size_t{q};
    const LoaderLayout& l = *layout_;
    std::vector<uint8_t> r;
    // The hash is used in three cases: the layout uses it throughout, the command is C and the
    // layout asks for it there, or a table layout has reached hashFromBlock. FillCheckTable stops
    // its entries at that same block.
    const bool hash = l.check == BlockCheckKind::Hash || (letter == 'C' && l.hashOnC) ||
                      (l.check == BlockCheckKind::Table && l.hashFromBlock != 0 && q >= l.hashFromBlock);
    if (hash) {
        // With a base of 0x8000 and an addend of 0 in the size-class table, block 1 has the
        // address 0x8080 and hashSeedAdd takes 0x8000 off again, leaving the seed 0x80.
        PutBigEndian(r, BlockHash(block, address + l.hashSeedAdd));
    } else if (l.check == BlockCheckKind::Table) {
        PutBigEndian(r, TableBlockCheck(block));
    } else {
        r = RollingBlockCheck(block);
    }
    return r;
}

// The last 64 bytes of the flash hold the record, unless RecordPlace names another spot for a
// layout that is not classic. The sum starts at 13: a record of 64 bytes FF gives 13 + 16320 =
// 16333, which is CD in the lower byte.
std::vector<uint8_t> ClassicLoader::RecordReply() const {
    size_t at = flash.size() - 64;
    if (!layout_->Classic()) {
        if (auto place = RecordPlace(0, layout_->sizeClass, layout_->flashBytes)) at = *place;
    }
    std::vector<uint8_t> r(flash.begin() + static_cast<std::ptrdiff_t>(at),
                           flash.begin() + static_cast<std::ptrdiff_t>(at + 64));
    uint8_t sum = kRecordSumStart;
    for (uint8_t x : r) sum = static_cast<uint8_t>(sum + x);
    r.push_back(sum);
    return r;
}

void ClassicLoader::ServeSecondProcessor(const std::vector<uint8_t>& body, Responder& out) {
    // Kept between calls, so that a frame for the second processor may be spread over several
    // bodies. Byte 0 of each body is the 0xE1 that led here and is not fed.
    if (!secondReader_) secondReader_ = std::make_unique<RequestReader>(RequestFraming::Stuffed);
    for (size_t i = 1; i < body.size(); ++i) secondReader_->Feed(body[i]);
    const bool v500 = VersionAtLeast("500");
    Request in;
    while (secondReader_->Take(in)) {
        const std::vector<uint8_t>& b = in.body;
        if (b.empty()) continue;
        if (b[0] == 'Y') {
            ++secondIdentifications;
            out.Data(IdentityReply(cfg_.secondLoaderVersion));
        } else if (b[0] == (v500 ? 0x8B : 'k')) {
            ++secondErases;
            secondBlank_ = true;
            out.Delay(cfg_.eraseMs);
            out.Ack();
        } else if (b[0] == 0x95) {
            ++secondBlankChecks;
            std::vector<uint8_t> stream(64, '.');
            stream.push_back(secondBlank_ ? '+' : '-');
            out.Data(stream);
        } else {
            // Its loader timing and the rest are taken as they come.
            out.Ack();
        }
    }
}

// The first byte of the body is the command. Where a condition also tests the length, it guards
// the bytes read after it; a command of another length falls through to the last branch, which
// acknowledges '(' and 'T', or stays unanswered. The result is true on each path.
bool ClassicLoader::Serve(const Request& r, Responder& out) {
    // Before its ready text the loader serves nothing.
    if (mode_ != Mode::Ready) return true;
    const std::vector<uint8_t>& b = r.body;
    if (b.empty()) return true;
    // From 5.00 on, erase is 0x8B in place of 'k' and write is 0x83 in place of '#'. The branches
    // below do not take the byte of the other generation.
    const bool v500 = VersionAtLeast("500");
    const size_t addrLen = layout_->AddressLength();
    const uint8_t cmd = b[0];
    if (cmd == 0xE1 && cfg_.secondProcessor) {
        ServeSecondProcessor(b, out);
        return true;
    }

    // The option registers and the region have commands of their own; some of
    // them restart the processor.
    LoaderOptions::Effect effect = LoaderOptions::Effect::None;
    if (registers_.Serve(r, out, effect)) {
        if (effect == LoaderOptions::Effect::StartApplication) StartApplication();
        if (effect == LoaderOptions::Effect::PowerCycle) PowerCycle(out.Link());
        return true;
    }

    if (cmd == 'Y') {
        ++identifications;
        out.Data(IdentityReply(cfg_.loaderVersion));
    } else if (cmd == 'W') {
        // The 32 and 64 KiB loaders keep a record only from 1.06 on.
        if (!layout_->Classic() || VersionAtLeast("106")) {
            ++recordReads;
            out.Data(RecordReply());
        }
    } else if ((cmd == 'L' || cmd == 'C') && b.size() == 1 + addrLen) {
        ++blockChecks;
        out.Data(CheckReply(cmd, layout_->DecodeAddress(b.data() + 1)));
    } else if (cmd == (v500 ? 0x8B : 'k')) {
        // Erase (with the device's own arguments on some layouts); a read-out
        // protected processor refuses it.
        if ((NeedsRandomCheck() && !randomCheckPassed) || registers_.BlocksFlash()) {
            out.Refuse();
            return true;
        }
        ++erases;
        std::fill(flash.begin() + 128 * static_cast<std::ptrdiff_t>(FirstErasedBlock()), flash.end(), 0xFF);
        applicationIntact_ = false;
        out.Delay(cfg_.eraseMs);
        out.Ack();
    } else if (cmd == 0x95) {
        ++blankChecks;
        bool blank = std::all_of(flash.begin() + 128 * static_cast<std::ptrdiff_t>(FirstErasedBlock()), flash.end(),
                                 [](uint8_t x) { return x == 0xFF; });
        if (cfg_.blankRefusals > 0) {
            --cfg_.blankRefusals;
            blank = false;
        }
        // One '.' per step of the progress scale while the loader reads the flash.
        std::vector<uint8_t> stream(8192 / layout_->blankStep, '.');
        // The sign comes last: a blankStep of 128 gives 64 dots and then the sign, 65 bytes in
        // all. blankStep is the divisor above, so it may not be 0.
        stream.push_back(blank ? '+' : '-');
        out.Data(stream);
    } else if (cmd == (v500 ? 0x83 : '#') && b.size() == 1 + addrLen + 128) {
        uint32_t q = 0;
        if (!layout_->BlockOfAddress(layout_->DecodeAddress(b.data() + 1), q) ||
            (NeedsRandomCheck() && !randomCheckPassed) || registers_.BlocksFlash()) {
            out.Refuse();
            return true;
        }
        ++writeCommands_;
        if (onWrite) onWrite(q);
        // Counted before the block is stored: with a value of 3 two blocks are written and the
        // third is lost without an answer. The count goes on after power returns, so the loss
        // happens once, and 0 turns it off.
        if (cfg_.powerOffAtWrite != 0 && writeCommands_ == cfg_.powerOffAtWrite) {
            PowerDown();
            return true;
        }
        ++writes;
        wrote_ = true;
        // Flash bits only go from 1 to 0: a block written over old data is wrong.
        // The loaders that complete the firmware themselves after the restart
        // take it without an erase and replace each block as it comes.
        uint8_t* block = flash.data() + 128 * size_t{q};
        if (cfg_.erasesOnWrite || (entry_ && entry_->AfterWrite().ms != 0)) std::fill(block, block + 128, 0xFF);
        // 0x3C written over an old 0xF0 leaves 0x30; over an erased 0xFF it arrives unchanged.
        for (size_t i = 0; i < 128; ++i) block[i] &= b[1 + addrLen + i];
        // The write is still acknowledged, so the program learns of the changed bit through a
        // block check and not from the answer.
        if (cfg_.corruptWrites > 0) {
            --cfg_.corruptWrites;
            block[0] ^= 0x01;
        }
        out.Delay(cfg_.writeMs);
        out.Ack();
    } else if (cmd == '(' && layout_->Classic() && b.size() == 9) {
        // The random check block: seven chance bytes and an eighth that makes
        // them this family's, then the same block complemented ("T"). A
        // shorter '(' is a flash unlock key (below).
        randomCheckPassed = false;
        randomBlock_.clear();
        // The eighth byte has to be the start value plus the seven others modulo 256: a start of
        // 10 and seven bytes of 1 want 17. After a refusal no block is kept, so a 'T' that follows
        // fails too.
        uint8_t sum = randomStart_;
        for (int i = 1; i <= 7; ++i) sum = static_cast<uint8_t>(sum + b[i]);
        if (sum != b[8]) {
            out.Refuse();
            return true;
        }
        randomBlock_.assign(b.begin() + 1, b.end());
        out.Ack();
    } else if (cmd == 'T' && layout_->Classic() && b.size() == 9) {
        // Without a preceding valid '(' the stored block is empty and the check fails. A stored
        // 0x01 wants 0xFE in the same place.
        bool ok = randomBlock_.size() == 8;
        for (size_t i = 0; ok && i < 8; ++i) ok = b[i + 1] == static_cast<uint8_t>(~randomBlock_[i]);
        randomCheckPassed = ok;
        if (ok)
            out.Ack();
        else
            out.Refuse();
    } else if (cmd == ':' && b.size() == 3) {
        const uint32_t speed =
            entry_ ? entry_->LoaderSpeed(b[1], b[2]) : SpeedOf(static_cast<uint16_t>(b[1] | b[2] << 8));
        // The answer leaves at the old speed; then the UART is reloaded.
        out.Ack();
        baud_ = speed;
        ++speedChanges;
    } else if (cmd == 0x8A && b.size() == 3) {
        timings.push_back(static_cast<uint16_t>(65536 - (b[1] | b[2] << 8)));
        out.Ack();
    } else if (cmd == '5' && b.size() == 1) {
        // The option bytes of the processors with the 28 and 56 KiB layouts.
        out.Raw({0x05, 0xAE, 0x82});
    } else if (cmd == 0xF4 && b.size() == 1) {
        ++restarts;
        out.Ack();
        // The command is taken as the program's word that the firmware is complete; the flash is
        // not looked at.
        applicationIntact_ = true;
        waitingForProgram_ = false;
        restartsWhenIdle_ = false;
        // Only a session that wrote something has a second stage, so one that just compared blocks
        // starts the application at once.
        const EntrySide::SecondStage stage = entry_ && wrote_ ? entry_->AfterWrite() : EntrySide::SecondStage{};
        if (stage.ms != 0) {
            // The device completes what was written before it runs it.
            mode_ = Mode::Completing;
            completeAtMs_ = out.Link().NowMs() + stage.ms;
            tail_.clear();
            Reader().Reset();
        } else {
            StartApplication();
            if (entry_) entry_->Restart(*this, &out.Link());
        }
        if (onRestart) onRestart();
        AfterRestartCommand(out.Link());
    } else if (cmd == '(' || cmd == 'T' || cmd == 0xCC || cmd == 'Z' || cmd == '8' || cmd == '6' || cmd == '2' ||
               cmd == 0x1D) {
        // Flash unlock keys, loader timing and finishing commands of the other
        // layouts: taken as they come.
        out.Ack();
    }
    // Anything else is not a command of this loader: no answer.
    return true;
}

// ---------------------------------------------------------------- files

bool ReadFlashFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), {});
    return true;
}

// The new contents go to a neighbouring file first, so the old file stays whole until the rename
// replaces it. The inner block ends before that, which closes the stream.
bool WriteFlashFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    const std::string temp = path + ".part";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) {
            error = "cannot write " + temp;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot replace " + path + ": " + ec.message();
        return false;
    }
    return true;
}

// An invalid version gives an empty vector, which FillClassicFlash reports as an error. The check
// table is filled last because its entries are computed from the finished blocks.
std::vector<uint8_t> MakeClassicFirmware(const LoaderLayout& layout, uint16_t type, const std::string& version,
                                         uint8_t language, uint32_t seed) {
    if (!ValidVersion(version)) return {};
    RecordSpec r;
    r.Format(5).Type(type).Version(version).Language(language);
    ImageSpec s;
    s.Class(layout.sizeClass).Record(r).Seed(seed);
    std::vector<uint8_t> image = MakeImage(s);
    FillCheckTable(image, layout);
    return image;
}

// ---------------------------------------------------------------- isp-devsim

std::string_view ClassicOptionsHelp() {
    return "classic device options:\n"
           "  --type=N                  the device type: any of the simulator's loader-entry families\n"
           "                            (sim/families.cpp; default 1)\n"
           "  --loader-version=D.DD     the loader's version (default 1.07)\n"
           "  --reply=K                 identification reply W (default), v, Y, L, V or o\n"
           "  --model=N                 model in the reply (default: the type)\n"
           "  --variant=N               language byte of L replies (default 255)\n"
           "  --size-class=0xHEX        flash layout (default 0x8004, or from --flash)\n"
           "  --flash=FILE              the firmware in the flash (an image payload)\n"
           "  --firmware-version=D.DD   or: a generated firmware of this version\n"
           "  --language=N              its language code (default 255)\n"
           "  --region=HEX16            loaders from 5.00 on: the 8 region bytes\n"
           "  --blank-refusals=N        the next N blank checks answer '-'\n"
           "  --corrupt-writes=N        the next N writes land with one bit changed\n"
           "  --bad-replies=N           the next N identification replies are damaged\n"
           "  --power-off-at-write=N    power is lost as write command N arrives\n"
           "  --erase-ms=N --write-ms=N --boot-window-ms=N   the device's own times\n"
           "  --phrase-baud=N           the application listens at this speed (default: the family's)\n"
           "  --phrase-index=N          types whose builds know several phrases: this build's (0 first)\n"
           "  --ignored-phrases=N       the application misses its first N phrases\n"
           "  --announce=no             the loader never says '?' (default yes)\n"
           "  --service-after-ms=N      service mode: the user starts the loader N ms after the run began\n";
}

namespace {

// Base 0 lets strtoull take 0x10 as 16 and 010 as 8. A leading minus is refused up front, since
// strtoull would turn -1 into a huge number instead of failing. out keeps its value when the
// result is false.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// Two digits make one byte, so 01FF gives 01 and FF, and an odd count is refused. An empty string
// passes with no bytes; the caller's length test catches that.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t v = 0;
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        v = std::strtoull(s.substr(i, 2).c_str(), nullptr, 16);
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

// Goes through the options in order, so a later one overrides an earlier one of the same name.
// Type 0 stands for type 1. Unknown names are collected in out.rest for the caller to judge, as
// MakeClassicDevice does by refusing them.
bool ReadClassicOptions(const DeviceSpec& spec, ClassicDeviceOptions& out, std::string& error) {
    ClassicConfig& c = out.config;
    c.type = spec.type == 0 ? 1 : spec.type;
    bool sizeGiven = false;
    for (const auto& [name, value] : spec.extra) {
        uint64_t n = 0;
        bool ok = true;
        if (name == "--loader-version") {
            c.loaderVersion = value;
        } else if (name == "--reply") {
            ok = value.size() == 1;
            if (ok) c.replyKind = value[0];
        } else if (name == "--model") {
            ok = ParseNumber(value, 0xFFFF, n);
            c.model = static_cast<int>(n);
        } else if (name == "--variant") {
            ok = ParseNumber(value, 0xFF, n);
            c.variant = static_cast<uint8_t>(n);
        } else if (name == "--size-class") {
            ok = ParseNumber(value, 0xFFFFFFFF, n);
            c.sizeClass = static_cast<uint32_t>(n);
            sizeGiven = true;
        } else if (name == "--flash") {
            out.flashFile = value;
        } else if (name == "--firmware-version") {
            out.firmwareVersion = value;
        } else if (name == "--language") {
            ok = ParseNumber(value, 0xFF, n);
            out.language = static_cast<uint8_t>(n);
        } else if (name == "--region") {
            ok = ParseHexBytes(value, c.region) && c.region.size() == 8;
        } else if (name == "--blank-refusals") {
            ok = ParseNumber(value, 1u << 30, n);
            c.blankRefusals = static_cast<int>(n);
        } else if (name == "--corrupt-writes") {
            ok = ParseNumber(value, 1u << 30, n);
            c.corruptWrites = static_cast<int>(n);
        } else if (name == "--bad-replies") {
            ok = ParseNumber(value, 1u << 30, n);
            c.badIdentReplies = static_cast<int>(n);
        } else if (name == "--power-off-at-write") {
            ok = ParseNumber(value, UINT32_MAX, n);
            c.powerOffAtWrite = static_cast<uint32_t>(n);
        } else if (name == "--erase-ms") {
            ok = ParseNumber(value, 600000, n);
            c.eraseMs = static_cast<uint32_t>(n);
        } else if (name == "--write-ms") {
            ok = ParseNumber(value, 600000, n);
            c.writeMs = static_cast<uint32_t>(n);
        } else if (name == "--phrase-baud") {
            ok = ParseNumber(value, 4000000, n);
            c.phraseBaud = static_cast<uint32_t>(n);
        } else if (name == "--phrase-index") {
            ok = ParseNumber(value, 255, n);
            c.phraseIndex = static_cast<uint8_t>(n);
        } else if (name == "--ignored-phrases") {
            ok = ParseNumber(value, 1u << 30, n);
            c.ignoredPhrases = static_cast<int>(n);
        } else if (name == "--announce") {
            ok = value == "yes" || value == "no";
            c.announces = value == "yes";
        } else if (name == "--service-after-ms") {
            ok = ParseNumber(value, 600000, n);
            c.serviceAfterMs = static_cast<uint32_t>(n);
        } else if (name == "--boot-window-ms") {
            ok = ParseNumber(value, 600000, n);
            c.bootWindowMs = static_cast<uint32_t>(n);
        } else {
            out.rest.emplace_back(name, value);
        }
        if (!ok) {
            error = "bad value in " + name + "=" + value;
            return false;
        }
    }
    if (!out.flashFile.empty() && !out.firmwareVersion.empty()) {
        error = "give --flash or --firmware-version, not both";
        return false;
    }
    if (!out.flashFile.empty()) {
        // A file of 32768 bytes gives the size class 0x8004. A length that fits no layout leaves
        // the class unchanged, and FillClassicFlash then refuses the file if it is too large.
        if (!ReadFlashFile(out.flashFile, out.firmware, error)) return false;
        // A flash file of a known length tells the layout by itself.
        if (!sizeGiven && LoaderLayoutFor(static_cast<uint32_t>(out.firmware.size() + 4)))
            c.sizeClass = static_cast<uint32_t>(out.firmware.size() + 4);
    }
    return true;
}

// The size is tested here because Load would cut a longer file without notice. With neither a file
// nor a firmware version the flash stays erased.
bool FillClassicFlash(ClassicLoader& dev, const ClassicDeviceOptions& o, uint16_t recordType, std::string& error) {
    std::vector<uint8_t> firmware = o.firmware;
    if (firmware.size() > dev.Layout().flashBytes) {
        error = o.flashFile + " is larger than the flash of this layout";
        return false;
    }
    if (!o.firmwareVersion.empty()) {
        firmware = MakeClassicFirmware(dev.Layout(), recordType, o.firmwareVersion, o.language);
        if (firmware.empty()) {
            error = "the firmware version must be d.dd";
            return false;
        }
    }
    if (!firmware.empty()) dev.Load(firmware);
    // A long-running device keeps no log of what it heard.
    dev.SetLogging(false);
    return true;
}

std::unique_ptr<SimDevice> MakeClassicDevice(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    ClassicDeviceOptions o;
    if (!ReadClassicOptions(spec, o, error)) return nullptr;
    if (!o.rest.empty()) {
        error = "unknown option " + o.rest.front().first + " (see --help)";
        return nullptr;
    }
    auto dev = ClassicLoader::Make(o.config, settings, error, spec.plan);
    if (!dev || !FillClassicFlash(*dev, o, o.config.type, error)) return nullptr;
    return dev;
}

}  // namespace isp::sim
