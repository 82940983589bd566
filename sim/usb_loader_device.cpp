/*
 * Puts the classic loader behind a USB HID device and adds the behaviour around it that differs by
 * family: jump device, bridge or polled module. OnRequest picks the family's handler, which plays
 * the application, bridge or module itself and passes loader commands to Serve. Serve runs the
 * loader, sends its answers as replies and, once the loader has left its ready mode, sets up what
 * follows. Handlers only schedule delayed steps as moments; NextWakeMs reports the earliest and
 * OnTime carries them out. MakeUsbLoaderDevice builds the device from command-line options.
 */
#include "sim/usb_loader_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/settings.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "sim/device_kinds.h"

namespace isp::sim {

namespace {

constexpr char kReadyText[] = "ISP-Ready";
constexpr char kIspModeText[] = "ISP";
constexpr char kBridgeJump[] = "\rVG";
constexpr char kStartIspMode[] = "Start ISP mode\r\n";
constexpr uint8_t kLoaderWaiting = '?';
constexpr uint8_t kIdentify = 'Y';
constexpr uint8_t kRestart = 0xF4;
constexpr uint8_t kBlankCheck = 0x95;
// The ready text or the verdict leaves before the device does.
constexpr uint32_t kLeaveAfterReplyMs = 20;
// The key of the bridges' jump body, shared by the family.
constexpr char kBridgeJumpKey[] = "131";

// The loader's answers, each as it would have gone on its line.
class Answers final : public DeviceLink {
public:
    explicit Answers(UsbBusLink& bus) : bus_(bus) {}
    uint32_t NowMs() const override { return bus_.NowMs(); }
    // Copies the bytes, because the answers are sent only after ServeBody has returned. The delay
    // is kept apart so Serve can add the link's own.
    void Send(const uint8_t* p, size_t n, uint32_t delayMs) override { sent.push_back({{p, p + n}, delayMs}); }
    // The loader's plugging does nothing here: leaving the bus is scheduled by RestartLater and
    // done in OnTime.
    void Unplug() override {}
    void Plug() override {}
    uint32_t LineBaud() const override { return 0; }

    struct Answer {
        std::vector<uint8_t> bytes;
        uint32_t delayMs;
    };
    std::vector<Answer> sent;

private:
    UsbBusLink& bus_;
};

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::unique_ptr<UsbLoaderDevice> UsbLoaderDevice::Make(uint16_t vendorId, const UsbLoaderConfig& config,
                                                       const Settings& settings, std::string& error) {
    const uint16_t type = config.loader.type;
    const SimFamily* family = SimFamilyOf(type);
    // The simulator knows other families too; only these three entries have a handler in
    // OnRequest.
    if (!family || (family->entry != SimEntry::UsbJump && family->entry != SimEntry::UsbBridge &&
                    family->entry != SimEntry::UsbPolled)) {
        error = "type " + std::to_string(type) + " is no USB family of the simulator";
        return nullptr;
    }
    // 'W' and 'v' cannot carry such a type: 261 is 0x0105, and one model byte would leave just
    // 0x05.
    if (type > 0xFF && (config.loader.replyKind == 'W' || config.loader.replyKind == 'v')) {
        error = "type " + std::to_string(type) + " needs a two-byte model: reply Y, L or V";
        return nullptr;
    }
    auto loader = ClassicLoader::MakeServing(config.loader, settings, error);
    if (!loader) return nullptr;
    std::vector<uint8_t> jumpBody;
    // Only a bridge compares requests with this body, so the other families work without the
    // setting.
    if (family->entry == SimEntry::UsbBridge) {
        auto body = PeerPhraseBytes(settings, kBridgeJumpKey, &error);
        if (!body) return nullptr;
        jumpBody = std::move(*body);
    }
    UsbIdentity id;
    id.vendorId = vendorId;
    // The host sees the module, not the part: type 100 with the default config shows up as product
    // 105.
    id.productId = family->entry == SimEntry::UsbPolled ? config.moduleProduct : type;
    id.product = config.product;
    id.serialNumber = config.serialNumber;
    id.manufacturer = "isp-devsim";
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<UsbLoaderDevice>(
        new UsbLoaderDevice(id, config, *family, std::move(loader), std::move(jumpBody)));
}

UsbLoaderDevice::UsbLoaderDevice(const UsbIdentity& identity, const UsbLoaderConfig& config, const SimFamily& family,
                                 std::unique_ptr<ClassicLoader> loader, std::vector<uint8_t> jumpBody)
    : UsbHidDevice(identity, false),
      cfg_(config),
      family_(family),
      loader_(std::move(loader)),
      jumpBody_(std::move(jumpBody)) {
    loader_->SetLogging(false);
    // A polled part is left out because its loader starts on an empty request. For a bridge this
    // means both that the processor's loader runs and that the bridge is in its ISP mode.
    if (cfg_.startInLoader && family_.entry != SimEntry::UsbPolled) {
        EnterLoader();
        bridgeIsp_ = true;
    }
}

void UsbLoaderDevice::EnterLoader() {
    loader_->StartServing();
    // The count to compare with when the loader leaves: only writes made since this entry make the
    // device "written".
    writesAtEntry_ = loader_->writes;
}

std::vector<uint8_t> UsbLoaderDevice::PartIdentification() const {
    const ClassicConfig& c = cfg_.loader;
    // A negative model means none was configured, so the type stands in.
    const uint16_t model = c.model < 0 ? c.type : static_cast<uint16_t>(c.model);
    std::vector<uint8_t> r = {static_cast<uint8_t>(c.replyKind == 'W' ? 'W' : 'Y')};
    for (char v : c.loaderVersion) r.push_back(static_cast<uint8_t>(v));
    // Type 308 is 0x0134, so its model goes as 01 34, high byte first. A 'W' reply has room for
    // the low byte only.
    if (r[0] == 'Y') r.push_back(static_cast<uint8_t>(model >> 8));
    r.push_back(static_cast<uint8_t>(model));
    r.push_back(Sum8(r.data(), r.size()));
    return r;
}

void UsbLoaderDevice::ReplyText(UsbBusLink& link, const std::string& text, uint32_t delayMs) {
    Reply(link, BytesOf(text), cfg_.replyDelayMs + delayMs);
}

// Nothing leaves the bus here. The three values wait for OnTime, and a second call before then
// replaces the first.
void UsbLoaderDevice::RestartLater(UsbBusLink& link, uint32_t afterMs, uint32_t absentMs, bool intoLoader) {
    leaveAt_ = link.NowMs() + afterMs;
    absent_ = absentMs;
    backInLoader_ = intoLoader;
}

void UsbLoaderDevice::OnTime(UsbBusLink& link) {
    const uint32_t now = link.NowMs();
    // The signed difference keeps the order right across a wrap of the 32-bit clock, as long as
    // the moments lie less than half its range apart.
    auto due = [now](const std::optional<uint32_t>& t) { return t && static_cast<int32_t>(now - *t) >= 0; };
    // Comes before the leaveAt_ check, but with the default delay the restart is due 2 + 20 = 22
    // ms later, so the text goes out in this pass and the device leaves in a later one.
    if (due(partUpdatedAt_)) {
        partUpdatedAt_.reset();
        ReplyText(link, cfg_.partUpdated);
        RestartLater(link, cfg_.replyDelayMs + kLeaveAfterReplyMs, cfg_.absentMs, false);
    }
    // Until this is cleared, OnModuleRequest ignores plain requests.
    if (due(partBusyUntil_)) partBusyUntil_.reset();
    if (due(leaveAt_)) {
        leaveAt_.reset();
        ++reattachments_;
        // It comes back as what it restarted into: the loader (or the bridge's
        // ISP mode), or the application.
        if (backInLoader_) {
            // A bridge comes back with only itself in ISP mode; the processor's loader still needs
            // the jump body and the start line.
            if (family_.entry == SimEntry::UsbBridge)
                bridgeIsp_ = true;
            else
                EnterLoader();
        } else {
            bridgeIsp_ = false;
            processorAnnounced_ = false;
        }
        // Called after the mode has changed, so the first request on the new path already meets
        // the new state.
        Restart(link, absent_);
    }
}

std::optional<uint32_t> UsbLoaderDevice::NextWakeMs() const {
    std::optional<uint32_t> next;
    // Picks the earliest moment that is set, by the same wrap-proof comparison as OnTime. A moment
    // left out here could pass without OnTime being called for it.
    for (const auto& t : {leaveAt_, partUpdatedAt_, partBusyUntil_})
        if (t && (!next || static_cast<int32_t>(*t - *next) < 0)) next = t;
    return next;
}

// Call this only while InLoader() holds. Finding the loader gone afterwards is taken to mean that
// this body made it leave, so serving any body at another time would schedule a restart.
void UsbLoaderDevice::Serve(const std::vector<uint8_t>& body, UsbBusLink& link) {
    Answers answers(link);
    loader_->ServeBody(body, answers);
    for (Answers::Answer& a : answers.sent) {
        // The blank check's progress dots would not fit the reports of one
        // reply: over USB only its verdict goes.
        if (!body.empty() && body[0] == kBlankCheck && a.bytes.size() > 1) a.bytes = {a.bytes.back()};
        Reply(link, a.bytes, cfg_.replyDelayMs + a.delayMs);
    }
    if (InLoader()) return;
    // The restart command: the loader has left.
    const bool written = loader_->writes != writesAtEntry_;
    // The extra time for completing the firmware applies only after a write.
    const uint32_t stage = written ? cfg_.secondStageMs : 0;
    switch (family_.entry) {
        case SimEntry::UsbJump:
            // With the defaults the device is away for 800 ms, or 800 + 300 = 1100 ms after a
            // write.
            RestartLater(link, cfg_.replyDelayMs + kLeaveAfterReplyMs, cfg_.absentMs + stage, false);
            break;
        case SimEntry::UsbBridge:
            // A written processor completes its firmware; the bridge then says
            // so and restarts. Otherwise it waits to be told to leave.
            if (written) partUpdatedAt_ = link.NowMs() + stage;
            break;
        case SimEntry::UsbPolled:
            // An unwritten part sets no busy time and can be started again by the next empty
            // request.
            if (written) partBusyUntil_ = link.NowMs() + stage;
            break;
        default:
            break;
    }
}

void UsbLoaderDevice::OnRequest(const UsbRequest& request, UsbBusLink& link) {
    switch (family_.entry) {
        case SimEntry::UsbJump: {
            std::vector<uint8_t> body;
            // A jump device treats stuffed and plain bodies alike. The other two handlers take the
            // request itself, because for them stuffing decides who is addressed.
            if (!request.StuffedBody(body)) body = request.bytes;
            OnJumpRequest(body, link);
            break;
        }
        case SimEntry::UsbBridge: OnBridgeRequest(request, link); break;
        case SimEntry::UsbPolled: OnModuleRequest(request, link); break;
        default: break;
    }
}

void UsbLoaderDevice::OnJumpRequest(const std::vector<uint8_t>& body, UsbBusLink& link) {
    if (leaveAt_) return;  // on its way off the bus
    if (InLoader()) {
        Serve(body, link);
        return;
    }
    // The application hears nothing but its jump command.
    if (family_.usbJump && body == BytesOf(family_.usbJump)) {
        ReplyText(link, kReadyText);
        // With jumpsIntoApplication at 2, the first two jumps come back in the application and the
        // third in the loader. The count is not reset, so later jumps reach the loader too.
        const bool intoLoader = failedJumps_ >= cfg_.jumpsIntoApplication;
        if (!intoLoader) ++failedJumps_;
        RestartLater(link, cfg_.replyDelayMs + kLeaveAfterReplyMs, cfg_.absentMs, intoLoader);
    }
}

void UsbLoaderDevice::OnBridgeRequest(const UsbRequest& request, UsbBusLink& link) {
    if (leaveAt_) return;
    std::vector<uint8_t> stuffed;
    const bool isStuffed = request.StuffedBody(stuffed);
    const std::vector<uint8_t>& plain = request.bytes;
    if (!bridgeIsp_) {
        // In the application only the plain jump text counts; anything else, stuffed requests
        // included, gets no answer.
        if (!isStuffed && plain == BytesOf(kBridgeJump)) {
            ReplyText(link, kReadyText);
            RestartLater(link, cfg_.replyDelayMs + kLeaveAfterReplyMs, cfg_.absentMs, true);
        }
        return;
    }
    // Tested before the empty body below, since an empty request with the marker must restart the
    // bridge and not be answered "ISP".
    if (request.firstReportMarker) {
        // Told to leave its ISP mode: it restarts into its application.
        RestartLater(link, cfg_.replyDelayMs + kLeaveAfterReplyMs, cfg_.absentMs, false);
        return;
    }
    if (isStuffed) {
        // For the processor behind the bridge; its application hears none of it.
        if (InLoader()) Serve(stuffed, link);
        return;
    }
    if (plain.empty()) {
        ReplyText(link, kIspModeText);
    } else if (plain == jumpBody_ && !InLoader()) {
        // Noted before the miss check, so JumpBodiesAt also lists the bodies that got no answer.
        jumpBodiesAt_.push_back(link.NowMs());
        // With processorMissedJumps at 1, the first body is swallowed and the second is answered
        // '?'.
        if (missedJumps_ < cfg_.processorMissedJumps) {
            ++missedJumps_;
            return;
        }
        processorAnnounced_ = true;
        Reply(link, {kLoaderWaiting}, cfg_.replyDelayMs);
    } else if (plain == BytesOf(kStartIspMode)) {
        // Every start line received in this state is noted, even one that comes too early and is
        // ignored below.
        startIspAt_.push_back(link.NowMs());
        if (!processorAnnounced_) return;
        // One '?' allows one start: after the processor's loader has left, a new jump body must
        // come first.
        processorAnnounced_ = false;
        EnterLoader();
        ReplyText(link, kReadyText);
    }
}

void UsbLoaderDevice::OnModuleRequest(const UsbRequest& request, UsbBusLink& link) {
    std::vector<uint8_t> stuffed;
    // This comes before the busy check, yet a busy part stays silent: it has left its loader, and
    // the loader cannot be entered again until the busy time is cleared.
    if (request.StuffedBody(stuffed)) {
        // Routed to the part behind the module.
        if (InLoader()) Serve(stuffed, link);
        return;
    }
    const std::vector<uint8_t>& plain = request.bytes;
    if (partBusyUntil_) return;  // the part completes its firmware: the module has nothing to say
    if (plain.empty() && !request.firstReportMarker) {
        // The start is silent. The InLoader test keeps repeated polls from entering again, which
        // would reset the write count taken at entry and hide a write.
        if (!InLoader() && cfg_.partPresent) EnterLoader();
    } else if (plain.size() == 1 && plain[0] == kIdentify) {
        if (!cfg_.partPresent) return;
        Reply(link, PartIdentification(), cfg_.replyDelayMs);
    } else if (plain.size() == 1 && plain[0] == kRestart) {
        Reply(link, {'+'}, cfg_.replyDelayMs);
    }
}

// ---------------------------------------------------------------- isp-devsim

namespace {

// Accepts decimal, 0x and octal forms, so "0x8004" and "32772" give the same size class. Values
// above `max` are refused here, before a cast could cut them down.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

std::unique_ptr<SimUsbDevice> MakeUsbLoaderDevice(const DeviceSpec& spec, const Settings& settings,
                                                  std::string& error) {
    UsbLoaderConfig c;
    c.loader.type = spec.type == 0 ? 105 : spec.type;
    // Set before the options are read, so --reply can still change it; Make then refuses 'W' or
    // 'v' for such a type.
    if (c.loader.type > 0xFF) c.loader.replyKind = 'Y';
    std::string firmwareVersion, flashFile;
    for (const auto& [name, value] : spec.extra) {
        uint64_t n = 0;
        bool ok = true;
        if (name == "--loader-version") {
            c.loader.loaderVersion = value;
        } else if (name == "--reply") {
            ok = value.size() == 1;
            if (ok) c.loader.replyKind = value[0];
        } else if (name == "--size-class") {
            ok = ParseNumber(value, 0xFFFFFFFF, n);
            c.loader.sizeClass = static_cast<uint32_t>(n);
        } else if (name == "--firmware-version") {
            firmwareVersion = value;
        } else if (name == "--flash") {
            flashFile = value;
        } else if (name == "--serial") {
            c.serialNumber = value;
        } else if (name == "--product") {
            c.product = value;
        } else if (name == "--module-product") {
            ok = ParseNumber(value, 0xFFFF, n);
            c.moduleProduct = static_cast<uint16_t>(n);
        } else if (name == "--absent-ms") {
            ok = ParseNumber(value, 600000, n);
            c.absentMs = static_cast<uint32_t>(n);
        } else if (name == "--second-stage-ms") {
            ok = ParseNumber(value, 600000, n);
            c.secondStageMs = static_cast<uint32_t>(n);
        } else if (name == "--in-loader") {
            // The bare option has an empty value and counts as on, as does "1"; "0" turns it off.
            c.startInLoader = value.empty() || value == "1";
            ok = value.empty() || value == "0" || value == "1";
        } else {
            error = "unknown option " + name + " (see --help)";
            return nullptr;
        }
        if (!ok) {
            error = "bad value in " + name + "=" + value;
            return nullptr;
        }
    }
    if (settings.UsbVendorId() == 0) {
        error = "Setting [usb] vendor_id missing";
        return nullptr;
    }
    // Both would fill the same flash, and the one loaded last would win.
    if (!flashFile.empty() && !firmwareVersion.empty()) {
        error = "give --flash or --firmware-version, not both";
        return nullptr;
    }
    // Read before the device is made, because its length can choose the layout: 32768 bytes plus 4
    // is 0x8004. A match replaces --size-class; any other length leaves the class as it was.
    std::vector<uint8_t> firmware;
    if (!flashFile.empty()) {
        if (!ReadFlashFile(flashFile, firmware, error)) return nullptr;
        // A flash file of a known length tells the layout by itself.
        if (LoaderLayoutFor(static_cast<uint32_t>(firmware.size() + 4)))
            c.loader.sizeClass = static_cast<uint32_t>(firmware.size() + 4);
    }
    auto dev = UsbLoaderDevice::Make(settings.UsbVendorId(), c, settings, error);
    if (!dev) return nullptr;
    // Needed for a file whose length matched no layout. A shorter one is accepted.
    if (firmware.size() > dev->Loader().Layout().flashBytes) {
        error = flashFile + " is larger than the flash of this layout";
        return nullptr;
    }
    if (!firmware.empty()) dev->Loader().Load(firmware);
    if (!firmwareVersion.empty()) {
        // Made only now because it needs the layout of the finished loader. It hides the outer
        // `firmware`, which is empty on this path since no flash file was given.
        std::vector<uint8_t> firmware =
            MakeClassicFirmware(dev->Loader().Layout(), c.loader.type, firmwareVersion);
        if (firmware.empty()) {
            error = "the firmware version must be d.dd";
            return nullptr;
        }
        dev->Loader().Load(firmware);
    }
    // This is the USB device's own log; the loader's was turned off in the constructor.
    dev->SetLogging(false);
    return dev;
}

}  // namespace isp::sim
