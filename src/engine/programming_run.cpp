/*
 * Drives a firmware update as a chain of steps, where each step does its work and returns the
 * place to go next. RunFrom carries out the chain until a step answers EndOfRun, and checks for a
 * lost line after every step. On the way to the device, the link is chosen, then the firmware, the
 * image is prepared, and the port is opened with a prompt for the user. The steps pass data
 * through the session's run, link and engine state and a few members, so flags reset per run must
 * be kept apart from those reset per pass.
 */
#include "engine/programming_run.h"

#include "core/device_registry.h"
#include "core/host.h"
#include "core/settings.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/port_dialog.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

// Keeps references into the context's session and host, so the context must outlive the run. The
// callback given to link_ captures this, so the object must stay at its address while link_ can
// call it.
ProgrammingRun::ProgrammingRun(Context& ctx)
    : ctx_(ctx),
      s_(ctx.session),
      run_(ctx.session.run),
      st_(ctx.session.engine),
      panel_(ctx.host.Panel()),
      link_(ctx.session.link, ctx.session.run, ctx.session.port, ctx.host, ctx.clock, ctx.rs, ctx.settings, ctx.hid),
      loader_(ctx.session.firmware, ctx.session.run, ctx.session.options, ctx.session.window, ctx.session.app,
              ctx.host, ctx.settings, ctx.exe) {
    // Devices of several units answer a long operation of their second unit
    // only by identifying their loader again.
    link_.IdentifyLoader = [this] { return IdentifyLoader(false, 1, 0, 0); };
}

// Builds a new run object for each call, but the state it works on lives in the session. A port
// name already stored there is therefore used again without a dialog.
void Programowanie(Context& ctx) {
    ProgrammingRun run(ctx);
    run.Programowanie();
}

// The run: one pass after the other until a pass ends the run. Each step says
// where the run goes next; the back-edges are the places a step may return.
void ProgrammingRun::Programowanie() {
    StartOfRun();
    RunFrom(Place::PassStart);
}

// Enters the chain at Transport instead of PassStart, because a second StartPass would clear
// passResult_ and SelfUpdateWait again. For the same reason these flags are set after StartOfRun
// and StartPass. SelfUpdateWait later makes PreEntryActions choose the passive wait for types that
// are not IsSelfCompleting.
void ProgrammingRun::ProgramowanieFromSecondStage() {
    StartOfRun();
    StartPass();
    st_.ProgrammingStarted = true;
    passResult_ = written_ = true;
    run_.SetResult(kExitError);
    st_.SelfUpdateWait = true;
    RunFrom(Place::Transport);
}

void ProgrammingRun::RunFrom(Place at) {
    while (at != Place::EndOfRun) {
        switch (at) {
            case Place::PassStart: at = StartPass(); break;
            case Place::Transport: at = TransportStage(); break;
            case Place::FirmwareChoice: at = FirmwareChoice(); break;
            case Place::PreEntry: at = PreEntryActions(); break;
            case Place::PassiveWait: at = PassiveWait(); break;
            case Place::OpenLink: at = OpenLinkAndPrompt(); break;
            case Place::LoaderEntry: at = EnterLoader(); break;
            case Place::AfterEntry: at = AfterEntry(); break;
            case Place::Identification: at = Identification(); break;
            case Place::Decision: at = Decide(); break;
            case Place::Programming: at = ProgramFlash(); break;
            case Place::NextUnit: at = Skip(); break;
            case Place::Restart: at = RestartStep(); break;
            case Place::SerialNumber: at = SerialNumberStep(); break;
            case Place::EndOfPass: at = EndOfPass(); break;
            case Place::EndOfRun: break;
        }
        // An end reached inside an expander pass need not end the run: EndOfExpanderPass decides
        // where to go. A stop by the user or a lost line skips this, so that no further expander
        // is tried.
        if (expanderPass_ && at == Place::EndOfRun && !run_.StopPressed && !s_.link.LineLost)
            at = EndOfExpanderPass(true);
        // A lost line overrides whatever place the step returned, so no further step talks to a
        // device that is gone.
        if (s_.link.LineLost && at != Place::EndOfRun) at = LineLostEnd();
    }
    // Covers a step that noticed the loss and returned EndOfRun itself, which the check in the
    // loop passes over. After a loss caught in the loop it just sets the same result again.
    if (s_.link.LineLost) LineLostEnd();
    s_.link.WatchLine = false;
}

// A run whose line went away ends here, whatever step noticed it: the device
// was reached (4) when its loader had been entered, not reached (3) before.
Place ProgrammingRun::LineLostEnd() {
    run_.SetResult(run_.LoaderEntered ? kExitError : kExitNoDevice);
    if (run_.ExitWhenDone) s_.app.terminationRequested = true;
    return Place::EndOfRun;
}

// ------------------------------------------------------------------ set-up

void ProgrammingRun::StartOfRun() {
    const uint16_t type = run_.DeviceType;
    ctx_.host.AllDisable(run_.AutoMode && !KeepsStopDuringAutoRun(type));
    // Mixes two elements of the run tag into the clock, so runs started at the same tick with
    // different tags get different seeds. With 0x12 and 0x34 as these elements, the clock value is
    // XORed with 0x1234.
    st_.Random.seed(ctx_.clock.NowMs() ^ (static_cast<uint32_t>(run_.RunTag[1]) << 8) ^ run_.RunTag[2]);

    run_.TimeoutMs = 0;
    s_.link.WatchLine = false;
    s_.link.LineLost = false;
    s_.link.ExpectFFPrefix = true;
    s_.link.LastRoute = 0;
    s_.link.TargetUnit = 0;
    st_.UnitCount = 1;
    st_.MultiUnitAnswer = 0;
    st_.ExpanderCursor = 0xFFFF;
    // Makes the first FirmwareChoice of the run load the image; while this is false, that step
    // goes on with the image already in memory.
    reloadImage_ = true;
    nextPart_ = false;
    successPending_ = false;
    written_ = false;
}

// Resets what belongs to a single pass. written_ and successPending_ are left alone on purpose:
// they carry over from an earlier pass, and OpenLinkAndPrompt and EndOfPass depend on them.
Place ProgrammingRun::StartPass() {
    st_.FirstEntry = true;
    run_.LoaderEntered = false;
    st_.ModuleUpdated = false;
    st_.SelfUpdateWait = false;
    st_.FlashUnlocked = false;
    passResult_ = false;
    return Place::Transport;
}

// ------------------------------------------------------------- transport

Place ProgrammingRun::TransportStage() {
    LinkState& l = s_.link;
    l.Usb.Stuffing = nextPart_;
    l.Usb.FirstReportMarker = false;
    st_.ModuleUpdateFirst = false;
    st_.SecondStage = false;
    l.ScramblerOn = false;
    // The port object outlives the pass, so an extra entry from an earlier one is removed before
    // the type decides whether to add it again.
    ctx_.rs.ExtraItem.clear();

    const uint16_t type = run_.DeviceType;
    PortDialogOffers offers;
    offers.rs485 = Rs485OfferedHere();
    offers.directConnection = IsDirectConnectionOffered(type, loader_.FactoryMode());

    if (OffersUsbInPortList(type)) {
        // This expander controller is reached over USB or a serial port: the
        // port list offers "&USB" after the COM ports.
        ctx_.rs.ExtraItem = "&USB";
        if (!ShowPortDialog(ctx_, offers)) return Place::EndOfRun;
        // ShowPortDialog has set LinkSource to 1 by now; here it becomes 2 for a real port or 0
        // for the "&USB" entry. PortName keeps the chosen text, so a later pass takes the same way
        // without asking.
        if (ctx_.rs.PortName != ctx_.rs.ExtraItem) {
            run_.LinkSource = 2;
            s_.options.UsbLink = false;
            s_.window.statusPanel1 = " " + ctx_.rs.PortName;
            ctx_.host.ApplyWindowState();
            return Place::FirmwareChoice;
        }
        run_.LinkSource = 0;
    }
    s_.options.UsbLink = link_.UsbLink();
    if (link_.UsbLink()) {
        // The device is reached over USB: no port, no traffic log.
        s_.port.CBlogging = {false, false};
        s_.port.CBnoencryption = {false, false};
        if (!UsbDevices(ctx_).SelectUsbDevice(link_, st_.SelfUpdateWait)) {
            // Stop, the device pulled out or a device that did not come back
            // end the run as it stands; without a USB backend or the maker's
            // vendor identifier no device can be reached at all: an error of
            // the program's set-up, not of the device.
            const bool noBackend = ctx_.hid == nullptr, noVendor = ctx_.settings.UsbVendorId() == 0;
            if (!run_.StopPressed && (noBackend || noVendor)) {
                // When both the backend and the vendor identifier are missing, the backend decides
                // the exit code.
                run_.ExitCode = noBackend ? uint8_t{kExitError} : kExitConfig;
                if (run_.ExitWhenDone) s_.app.terminationRequested = true;
            }
            return Place::EndOfRun;
        }
    } else if (!OffersUsbInPortList(type)) {
        if (!ShowPortDialog(ctx_, offers)) return Place::EndOfRun;
        s_.window.statusPanel1 = " " + ctx_.rs.PortName;
        ctx_.host.ApplyWindowState();
    }
    // The dialog hides this option but keeps its tick. It is cleared before SyncImage reads it, or
    // a hidden tick would change the framing.
    if (!s_.port.CBdirectRS.visible) s_.port.CBdirectRS.checked = false;
    return Place::FirmwareChoice;
}

// ------------------------------------------------------- firmware choice

bool ProgrammingRun::FirmwareChoiceOffered() const {
    const auto& lines = s_.firmware.Cat.FirmwareChoiceList;
    const PresenceSet& p = s_.firmware.Cat.Presence;
    if (lines.size() <= 1) return false;
    size_t inGroup = 0;
    // The 16-bit counter needs kMaxDeviceType to stay below 65535; otherwise it would wrap to 0
    // and the loop would not end.
    for (uint16_t t = 0; t <= kMaxDeviceType; ++t)
        if (IsAutoChosenGroupType(t) && p.Has(t)) ++inGroup;
    // A mixture of group types and others is not offered. With three lines, two present group
    // types give no choice, while none or three let the check go on.
    if (inGroup != 0 && inGroup != lines.size()) return false;
    for (const TypeSet& set : CompleteProductSets()) {
        bool all = true;
        set.ForEach([&](uint16_t t) { all = all && p.Has(t); });
        // A file holding exactly one complete product needs no choice: a set of three types, all
        // present, with three lines. A fourth line makes the choice possible again.
        if (lines.size() == set.Size() && all) return false;
    }
    return true;
}

Place ProgrammingRun::FirmwareChoice() {
    st_.RestartEntry = s_.port.CBrst.checked || st_.ModuleUpdated;
    // A slot already chosen is kept, so later passes do not ask again. Cancelling ends the run
    // without setting a result here.
    if (FirmwareChoiceOffered() && (s_.options.ManualSelect || st_.RestartEntry) && !st_.ModuleUpdated &&
        run_.ChosenSlot == 0) {
        int chosen = 0;
        if (!ctx_.host.ChooseItem("Choose firmware", "File contains several firmwares. Please choose firmware to use.",
                                  s_.firmware.Cat.FirmwareChoiceList, -1, chosen))
            return Place::EndOfRun;
        run_.ChosenSlot = static_cast<int16_t>(chosen);
        s_.window.Iinfo.visible = false;
        ctx_.host.ApplyWindowState();
    }
    // Slot 0 means that nothing was chosen and leaves the index as it stands. The index is set
    // before LoadImage, which hands no index to the loader itself.
    if (run_.ChosenSlot != 0) run_.CatalogueIndex = static_cast<uint16_t>(run_.ChosenSlot);
    if (reloadImage_) {
        LoadImage(0);
        if (run_.CatalogueIndex == 0) return Place::EndOfRun;
    }
    return Place::PreEntry;
}

// ------------------------------------------------------ pre-entry actions

Place ProgrammingRun::PreEntryActions() {
    const uint16_t type = run_.DeviceType;
    if (run_.ImageSourcePath.empty() || type == kNoDeviceType) {
        run_.SetResult(kExitNoFirmware);
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    // Needed even when the image was not reloaded, since the port options may have changed.
    // LoaderKind() below reads the framing computed here.
    SyncImage();
    run_.TerminateAfterRun = false;
    st_.ProgrammingStarted = false;

    // The scrambler seed: the tick count in the high half, chance in the low.
    std::uniform_int_distribution<uint32_t> low(0, 65534);
    // For example, a clock of 0x00012345 and a drawn 0x00FF give 0x234500FF.
    st_.ScramblerSeed = ((ctx_.clock.NowMs() & 0xFFFFu) << 16) | low(st_.Random);
    s_.link.ScramblerState = st_.ScramblerSeed;

    if (TakesFreshKeyBytes(type)) {
        std::uniform_int_distribution<int> a(0, 255), b(28, 255);
        uint8_t* img = s_.firmware.Image.Data();
        img[0x3FFC] = static_cast<uint8_t>(a(st_.Random));
        img[0x3FFD] = static_cast<uint8_t>(b(st_.Random));
        // The last two bytes are the complements of the two before them: 0x5A is followed by 0xA5
        // in its place, 0x1C by 0xE3. They must be computed after both draws, and the cast cuts
        // the int that ~ yields back to a byte.
        img[0x3FFE] = static_cast<uint8_t>(~img[0x3FFC]);
        img[0x3FFF] = static_cast<uint8_t>(~img[0x3FFD]);
    }

    if ((run_.ExitWhenDone && IsRestartForcedInFullModes(type)) || IsRestartForced(type, LoaderKind()))
        st_.RestartEntry = true;

    if (s_.port.CBvaltrix2expanders.On()) return ServeExpanderFiles();

    if (IsCardAddressType(type) && !st_.SelfUpdateWait && !st_.RestartEntry) {
        std::vector<ChoiceItem> items;
        items.push_back({"auto", 255});
        for (int a = 0; a <= 15; ++a) items.push_back({std::to_string(a), a});
        const uint8_t current = s_.firmware.Loaded.ModuleAddress;
        // Addresses above 15 are not in the list and are shown as "auto": 7 stays 7, 32 becomes
        // 255.
        int chosen = current > 15 ? 255 : current;
        if (!ctx_.host.ChooseItem("Choose card address", "", items, chosen, chosen)) return Place::EndOfRun;
        s_.firmware.Loaded.ModuleAddress = static_cast<uint8_t>(chosen);
    }
    s_.link.BusAddress = s_.firmware.Loaded.ModuleAddress;

    if (st_.SelfUpdateWait && !IsSelfCompleting(type)) return Place::PassiveWait;
    return Place::OpenLink;
}

// ------------------------------------------------- opening and the prompt

Place ProgrammingRun::OpenLinkAndPrompt() {
    const uint16_t type = run_.DeviceType;
    // A shared value the run cannot do without ends it before anything is sent.
    if (std::string missing; !CheckPeerKeys(ctx_.settings, PeerKeysNeeded(), missing)) {
        Add(missing);
        Status("ERROR", 4, kAttrError);
        run_.SetResult(kExitConfig);
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    if (!link_.UsbLink() && !OpenAt(115200)) {
        Add(ctx_.rs.OpenFailure());
        if (!ctx_.rs.OpenFailureHint().empty()) Add(ctx_.rs.OpenFailureHint());
        run_.SetResult(kExitPortFailed);
        if (run_.ExitWhenDone) s_.app.terminationRequested = true;
        return Place::EndOfRun;
    }
    if (st_.RestartEntry) {
        // FirstEntry is cleared when the passive wait has seen "rdy", so the user is not asked for
        // a power cycle on that re-entry.
        if (!st_.FirstEntry) {
            Add("Restarting");
        } else {
            switch (RestartEntryPrompt(LoaderKind())) {
                case EntryPrompt::PowerCycle: Add("Power off and next power on the device"); break;
                case EntryPrompt::StartingIsp: Add("Starting ISP mode"); break;
                case EntryPrompt::None: break;
                case EntryPrompt::WaitingForIsp: Add("Waiting for ISP mode"); break;
            }
        }
    } else {
        if (const char* service = ServiceModeLine(type)) Add(service);
        if (ChecksNetworkModulesAtEntry(type))
            Add("Checking Ethernet and telephone line modules");
        else
            Add("Starting ISP mode");
    }
    st_.EntryRetries = 0;
    // A device written earlier in this run that now completes its firmware by
    // itself keeps the result of an update started and not yet completed.
    if (!written_) run_.SetResult(kExitNoDevice);
    return Place::LoaderEntry;
}

// ------------------------------------------------------------ end of a pass

Place ProgrammingRun::EndOfPass() {
    // Places the low byte of the region in bits 8 to 15 of the exit code: region 0x03 adds 0x0300
    // to kExitUpdated.
    const uint32_t region = (run_.RegionCode & 0xFF) << 8;
    if (successPending_) {
        successPending_ = false;
        Add("");
        Status("firmware successfully updated", 0, kAttrSuccess);
    }
    if (run_.Result() != kExitSame && passResult_) run_.ExitCode = kExitUpdated | region;
    // A second stage found to be the same is still an update if something was written earlier in
    // this run, so the result is raised from "same" to "updated".
    if (run_.Result() == kExitSame && IsSecondStage(run_.DeviceType) && written_) {
        Add("");
        Status("firmware successfully updated", 0, kAttrSuccess);
        run_.ExitCode = kExitUpdated | region;
    }
    run_.TimeoutMs = 0;
    run_.TerminateAfterRun = run_.AutoMode;
    if (expanderPass_) return EndOfExpanderPass(false);
    return Place::EndOfRun;
}

// ------------------------------------------------------------------ helpers

void ProgrammingRun::Add(std::string_view line) { panel_.AMadd(line); }

void ProgrammingRun::Status(std::string_view word, int width, uint8_t attribute) {
    panel_.AMstatus(word, width, attribute);
}

void ProgrammingRun::Drain(uint16_t ms) { ctx_.rs.RSclear(ms); }

bool ProgrammingRun::OpenAt(uint32_t baud, char parity) { return link_.SetSpeed(baud, parity); }

bool ProgrammingRun::Aborted() const { return run_.AbortFlag; }

void ProgrammingRun::LoadImage(int16_t type) {
    loader_.OpenFile("", 0, 0, type);
    SyncImage();
}

// Copies into the link what it needs to know of the image and recomputes the framing. Call it
// after a change of image, device type, RS-485 or direct connection, or LoaderKind() returns the
// kind of the old combination.
void ProgrammingRun::SyncImage() {
    s_.link.BlockKind = s_.firmware.Image.BlockKind;
    s_.link.ImageSizeClass = s_.firmware.Loaded.SizeClass;
    const uint16_t type = run_.DeviceType;
    const uint16_t kind = LoaderKindCode(type, Rs485OfferedHere(), s_.port.CBrs485.checked);
    s_.link.Framing = FramingOf(type, kind, s_.port.CBdirectRS.checked);
}

bool ProgrammingRun::Rs485OfferedHere() const {
    return IsRs485Offered([this](uint16_t t) { return s_.firmware.Cat.Presence.Has(t); });
}

uint32_t ProgrammingRun::SizeClass() const { return s_.firmware.Loaded.SizeClass; }
uint8_t ProgrammingRun::BlockKind() const { return s_.firmware.Image.BlockKind; }
const uint8_t* ProgrammingRun::Image() const { return s_.firmware.Image.Data(); }

// Reads four bytes, lowest first: 78 56 34 12 in hex gives 0x12345678. An offset whose four bytes
// would pass the end of the image yields 0, which a caller cannot tell from a stored 0.
uint32_t ProgrammingRun::ImageDword(uint32_t offset) const {
    const uint8_t* p = Image();
    if (offset > WorkingImage::Size() - 4) return 0;
    return p[offset] | (p[offset + 1] << 8) | (p[offset + 2] << 16) | (static_cast<uint32_t>(p[offset + 3]) << 24);
}

// Returns no place, unlike NotBuilt: it raises AbortFlag, and the calling step has to check
// Aborted() and end the run.
void ProgrammingRun::MissingSetting(const std::string& text) {
    Add(text);
    Status("ERROR", 4, kAttrError);
    run_.AbortFlag = true;
}

Place ProgrammingRun::NotBuilt(std::string_view line) {
    Add(line);
    Status("ERROR", 4, kAttrError);
    run_.ExitCode = kExitError;
    if (run_.ExitWhenDone) s_.app.terminationRequested = true;
    return Place::EndOfRun;
}

uint16_t ProgrammingRun::LoaderKind() const { return s_.link.Framing.LoaderKind; }

bool ProgrammingRun::CarriesMultiUnitImage() const {
    for (uint16_t t = 1; t <= kMaxDeviceType; ++t)
        if (IsMultiUnitType(t) && s_.firmware.Cat.Presence.Has(t)) return true;
    return false;
}

}  // namespace isp
