#include "app/shell/shell.h"

#include <algorithm>
#include <random>

#include "app/shell/command_line.h"
#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/session.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

// Types 1 to 314 are the device-type codes in use.
constexpr uint16_t kLastDeviceType = 314;

// Results after which the run reached the device and its port is kept.
bool KeepsPort(uint8_t result) { return result == kExitError || result == kExitSame || result == kExitUpdated; }

}  // namespace

WindowPlacement PlaceMainWindow(int workWidth, int workHeight, int windowWidth, int windowHeight) {
    WindowPlacement p;
    p.top = (workHeight - windowHeight) / 2;
    p.top = p.top >= 200 ? p.top - 200 : 0;
    p.left = std::max((workWidth - windowWidth) / 2, 0);
    return p;
}

Shell::Shell(Context& ctx, RunServices& services) : ctx_(ctx), services_(services) {}

const WindowState& Shell::Window() const { return ctx_.session.window; }
bool Shell::TerminationRequested() const { return ctx_.session.app.terminationRequested; }
uint32_t Shell::ExitCode() const { return ctx_.session.run.ExitCode; }

void Shell::SetButton(ImageButtonState& b, bool enabled, const char* picture) {
    b.enabled = enabled;
    b.picture = picture;
}

void Shell::FormCreate() {
    WindowState& w = ctx_.session.window;
    w.LBhiddevsEnabled = false;
    w.LBhiddevsVisible = false;
    w.caption = "ISP";
    ctx_.host.Panel().SetCaption(w.caption);
    SetButton(w.Iopen, false, "II_open");
    SetButton(w.Iprogram, false, "II_prog");
    SetButton(w.Istop, false, "II_stop");
    SetButton(w.Iinfo, false, "II_info");
    w.Iinfo.visible = false;
    w.statusPanel0 = BuildText();
    ctx_.host.ApplyWindowState();
}

void Shell::ProgramStart(const std::vector<std::string>& words) {
    RunControl& run = ctx_.session.run;
    WindowState& w = ctx_.session.window;
    ctx_.session.app.arguments = words;

    run.ExitCode = 0;
    run.AutoMode = false;
    run.ExitWhenDone = false;
    run.RestoreDefaults = false;
    run.PortArgumentValid = false;

    StartRequest start = ReadStartWords(words);
    run.PortArgument = start.portArgument;
    run.PortArgumentValid = start.portArgumentValid;

    w.Iopen.visible = false;
    ctx_.host.ApplyWindowState();

    services_.ReadFiles();
    run.ChosenSlot = 0;
    run.CatalogueIndex = 1;
    services_.OpenFile("", 0, 0, 0);

    if (!run.ImageSourcePath.empty()) {
        AllEnable();
        // A catalogue that ended the program (doubly defined or too many images)
        // must not go on to program a device with an image it could not vouch for.
        if (run.PortArgumentValid && !TerminationRequested()) {
            if (start.autoMode) {
                w.windowEnabled = false;
                run.AutoMode = true;
                run.RestoreDefaults = start.restoreDefaults;
                run.ExitWhenDone = start.exitWhenDone;
                ctx_.host.ApplyWindowState();
            }
            ctx_.rs.PortName = "COM" + std::to_string(run.PortArgument);
            IprogramClick();
        }
        // The next interactive run asks for the port.
        ctx_.rs.CheckNone();
        ctx_.rs.PortName.clear();
    } else {
        noFirmware_ = true;
        AllDisable(true);
        // The window stays visible and answers (moving, minimising), with every
        // command disabled.
        w.inputEnabled = true;
        ctx_.host.ApplyWindowState();
        run.ExitCode = kExitNoFirmware;
        if (start.exitWhenDone) ctx_.session.app.terminationRequested = true;
    }

    services_.EnterProgramFolder();
}

void Shell::AllDisable(bool StopToo) {
    WindowState& w = ctx_.session.window;
    if (w.CBdonotscanVisible) w.focusToDoNotScan = true;
    SetButton(w.Iopen, false, "II_open");
    SetButton(w.Iprogram, false, "II_prog");
    SetButton(w.Iinfo, false, "II_info");
    if (StopToo)
        SetButton(w.Istop, false, "II_stop");
    else
        SetButton(w.Istop, true, "IA_stop");
    w.CBmanVisible = false;
    w.CBdonotscanVisible = false;
    if (StopToo) w.inputEnabled = false;
    ctx_.host.ApplyWindowState();
    ctx_.host.PumpEvents(0);
    ctx_.session.run.AbortFlag = false;
    ctx_.session.run.StopPressed = false;
}

void Shell::AllEnable() {
    WindowState& w = ctx_.session.window;
    RunControl& run = ctx_.session.run;
    const MainOptions& opt = ctx_.session.options;
    SetButton(w.Iopen, false, "II_open");
    SetButton(w.Iprogram, true, "IA_prog");
    SetButton(w.Istop, false, "II_stop");
    SetButton(w.Iinfo, true, "IA_info");
    w.CBmanVisible = opt.ManualChoiceOffered;
    if (opt.ManualChoiceOffered) w.Iinfo.visible = true;
    if (!opt.UsbLink || ShowsDoNotScanOnUsb(run.DeviceType)) w.CBdonotscanVisible = true;
    w.windowEnabled = true;
    w.inputEnabled = true;
    ctx_.host.ApplyWindowState();
    ctx_.host.PumpEvents(0);
    if (!KeepsPort(run.Result()) || run.StopPressed) {
        ctx_.rs.CheckNone();
        ctx_.rs.PortName.clear();
        if (!opt.UsbLink) w.statusPanel1 = " ";
        ctx_.host.ApplyWindowState();
    }
    run.AbortFlag = false;
    run.StopPressed = false;
}

void Shell::DrawRunTag() {
    std::array<uint8_t, 13>& tag = ctx_.session.run.RunTag;
    std::minstd_rand random(ctx_.clock.NowMs());
    tag[0] = 12;
    for (size_t i = 1; i < tag.size(); ++i)
        tag[i] = WrapAdd<uint8_t>(tag[i], static_cast<uint8_t>(random() >> 8));
}

bool Shell::PassLoopEnds() {
    const RunControl& run = ctx_.session.run;
    if (run.StopPressed || run.LoaderEntered || run.Result() != kExitNoDevice) return true;
    if (run.CatalogueIndex == 0 || run.ChosenSlot != 0 || run.DeviceType == kNoDeviceType) return true;
    bool rs485 = ctx_.session.port.CBrs485.checked;  // "Us&e RS-485" in the port dialog
    for (uint16_t t = 1; t <= kLastDeviceType; ++t)
        if (EndsPassLoopWhenCarried(t, rs485) && services_.Carries(t)) return true;
    return false;
}

void Shell::IprogramClick() {
    // The button is disabled for the whole run; this also holds against a
    // second call from inside the run's event pumping.
    if (running_) return;
    running_ = true;
    ++programCommands_;
    RunControl& run = ctx_.session.run;
    TAMStatus& panel = ctx_.host.Panel();

    run.LinkSource = 0;
    run.RegionCode = 0;
    run.AnswerCounters.fill(0);
    DrawRunTag();
    panel.AMclear();
    run.CatalogueIndex = 0;

    // For a catalogue of single, unrelated images the carried images are tried
    // one by one, in container order, until one of them reaches a device.
    do {
        run.CatalogueIndex = WrapAdd<uint16_t>(run.CatalogueIndex, 1);
        services_.Programowanie();
        run.KeepAliveTicks = 0;
        services_.ReleaseHidDevice();
    } while (!PassLoopEnds());

    if (!run.StopPressed && run.CatalogueIndex == 0) run.ExitCode = kExitNoDevice;
    if (run.StopPressed && ctx_.session.options.UsbLink) services_.HidChange();
    // Closed, and no longer kept from other programs between runs.
    ctx_.rs.ReleasePort();

    uint8_t result = run.Result();
    if ((result != kExitSame && result != kExitUpdated) || run.StopPressed) {
        if (!panel.StatusText().empty() && panel.StatusText() != "?") panel.AMadd("");
        panel.AMstatus("?", 4, kAttrNormal);
    }

    AllEnable();
    if (run.TerminateAfterRun) ctx_.session.app.terminationRequested = true;
    if (run.LoaderEntered && run.ExitWhenDone) ctx_.session.app.terminationRequested = true;
    run.AutoMode = false;
    running_ = false;
}

void Shell::IstopClick() { ctx_.session.run.Stop(); }

void Shell::IopenClick() {
    AllDisable(true);
    services_.OpenFile("", 0, 0, 0);
    AllEnable();
}

void Shell::IinfoClick() {
    AllDisable(true);
    services_.IinfoClick();
    AllEnable();
}

void Shell::FormKeyPress(int code) {
    const WindowState& w = ctx_.session.window;
    // With all input disabled no key arrives. A main window disabled for an
    // automatic run still takes Esc where the run keeps Stop (types 166 to 168):
    // the run relies on Stop being usable there.
    if (!w.inputEnabled) return;
    auto usable = [](const ImageButtonState& b) { return b.visible && b.enabled; };
    switch (code) {
        case 9:
            if (usable(w.Iinfo)) IinfoClick();
            break;
        case 15:
            if (usable(w.Iopen)) IopenClick();
            break;
        case 16:
            if (usable(w.Iprogram)) IprogramClick();
            break;
        case 27:
            if (usable(w.Istop)) IstopClick();
            break;
        default:
            break;
    }
}

bool Shell::FormClose() {
    // The run lives inside the Program command; closing under it would pull the
    // window, the port and the session away from a run still talking to the
    // device. An automatic run disables Stop as well, so the run itself counts.
    if (ctx_.session.window.Istop.enabled || running_) return false;
    services_.ReleaseHidDevice();
    return true;
}

void Shell::ispTimerTimer() { services_.KeepAlive(); }

}  // namespace isp
