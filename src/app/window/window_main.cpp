#include "app/window/window_main.h"

#include "app/window/window_front_end.h"

#include <QApplication>
#include <QScreen>
#include <optional>

#include "app/shell/command_line.h"
#include "core/settings.h"
#include "app/shell/run_services.h"
#include "app/shell/subsystems.h"
#include "app/shell/shell.h"
#include "app/window/main_form.h"
#include "app/window/window_host.h"
#include "engine/context.h"
#include "engine/session.h"
#include "engine/usb_devices.h"
#include "link/tamrs.h"
#include "link/traffic_log.h"
#include "platform/clock.h"
#include "platform/hid/hid_backends.h"
#include "platform/own_executable.h"
#include "platform/qt/qt_serial_backend.h"

namespace isp {

namespace {
std::unique_ptr<RunServices> MakeServices(const WindowFrontEnd::ServicesFactory& make, Context& ctx) {
    if (make) return make(ctx);
    return std::make_unique<Subsystems>(ctx);
}
}  // namespace

WindowFrontEnd::WindowFrontEnd(const Settings& settings, Clock& clock, SerialBackend& serial, OwnExecutable& exe,
                               HidBackend* hid, const ServicesFactory& makeServices)
    : host(form, session),
      rs(serial, clock, host, settings),
      ctx{session, host, clock, settings, rs, hid, exe},
      usb(UsbDevices(ctx)),
      services(MakeServices(makeServices, ctx)),
      shell(ctx, *services) {
    host.SetShell(&shell);
    host.SetUsb(&usb);
    session.window.HidListTop = form.HidListTop;
    session.window.StatusPanelTop = form.Info1->y();
    form.onHidListChoose = [this](int index) { usb.LBhiddevsDblClick(index); };
    form.onProgram = [this] { Command([this] { shell.IprogramClick(); }); };
    form.onStop = [this] { shell.IstopClick(); };
    form.onInfo = [this] { Command([this] { shell.IinfoClick(); }); };
    form.onOpen = [this] { Command([this] { shell.IopenClick(); }); };
    form.onKey = [this](int code) { Command([this, code] { shell.FormKeyPress(code); }); };
    form.onTimer = [this] {
        shell.ispTimerTimer();
        usb.Serve();
    };
    form.canClose = [this] { return shell.FormClose(); };
}

void WindowFrontEnd::Command(const std::function<void()>& command) {
    command();
    // A termination requested by the command (an automatic run that completed,
    // a fatal catalogue error) ends the program once control is back in the
    // event loop.
    if (shell.TerminationRequested()) QCoreApplication::exit(shell.ExitStatus());
}

void WindowFrontEnd::Start(const std::vector<std::string>& words) {
    // The window and its status panel exist; captions and hidden controls.
    shell.FormCreate();
    if (QScreen* screen = QGuiApplication::primaryScreen()) form.PlaceOn(screen->availableGeometry());

    // The panel resolves the button colours and sets itself up at 12 points;
    // the window then sets 10 points and clears it again so that the line
    // metrics follow the smaller font.
    form.Info1->AMinit();
    form.Info1->SetFontPoints(10);
    form.Info1->Model().AMclear();
    form.show();
    host.PumpEvents(0);

    form.ispTimer->start();
    shell.ProgramStart(words);
}

int RunWindowFrontEnd(int argc, char** argv, const CommandLine& cmd, const Settings& settings,
                      TrafficSink* traffic, ContainerPreload* preload) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ISP"));
    InitWindowResources();

    SteadyClock clock;
    QtSerialBackend serial;
    FileExecutable exe;
    std::string usbError;
    std::unique_ptr<HidBackend> hid = MakeHidBackend(settings.UsbBackend(), usbError);
    std::optional<TrafficLog> log;
    if (traffic) log.emplace(*traffic, clock, settings);
    WindowFrontEnd front(settings, clock, serial, exe, hid.get());
    if (log) front.rs.SetTrafficLog(&*log);
    front.session.firmware.Preload = preload;
    front.Start(cmd.words);
    if (!hid) front.host.Panel().AMadd("USB devices cannot be reached: " + usbError);
    // A termination requested during the start (FULLAUTO without firmware, a
    // completed automatic run) ends the program as soon as the loop starts.
    if (front.shell.TerminationRequested()) return front.shell.ExitStatus();
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, [&front] {
        QCoreApplication::exit(front.shell.ExitStatus());
    });
    app.exec();
    return front.shell.ExitStatus();
}

}  // namespace isp
