#include "app/console/console_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/console/console_host.h"
#include "app/console/json_events.h"
#include "app/shell/command_line.h"
#include "app/shell/info_text.h"
#include "app/shell/subsystems.h"
#include "app/shell/shell.h"
#include "core/settings.h"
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

// A signal handler can reach nothing but process-wide variables: the pipe it
// reports on and the count of stop signals. They are the console's only ones,
// set up once by StopSignals below.
int gStopPipe[2] = {-1, -1};
volatile std::sig_atomic_t gStopSignals = 0;

extern "C" void OnStopSignal(int sig) {
    // The first signal is a Stop, served by the event loop; a second one means
    // the user does not want to wait for the run to unwind.
    if (gStopSignals != 0) _exit(128 + sig);
    gStopSignals = 1;
    char c = 1;
    ssize_t r = ::write(gStopPipe[1], &c, 1);
    (void)r;
}

// Ctrl+C and SIGTERM act as Stop: the run unwinds through its normal end (the
// port closed, the exit code reported). Between runs they end the program.
class StopSignals {
public:
    StopSignals() {
        if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        // Each handler runs with both signals held, so a second one sees the first.
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sa.sa_flags = 0;  // no restart: a blocking read sees EINTR
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    int ReadFd() const { return gStopPipe[0]; }
    void Drain() {
        char buf[16];
        while (::read(gStopPipe[0], buf, sizeof buf) > 0) {
        }
    }
};

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

int RunConsoleFrontEnd(int argc, char** argv, const CommandLine& cmd, const Settings& settings,
                       TrafficSink* traffic, ContainerPreload* preload) {
    QCoreApplication app(argc, argv);
    StopSignals stopSignals;

    // With --json, standard output carries the events for another program and
    // the console's own text goes to standard error.
    ConsoleHost::Terminal term;
    term.out = cmd.json ? stderr : stdout;
    term.outIsTerminal = ::isatty(::fileno(term.out)) != 0;
    term.colour = term.outIsTerminal && !EnvSet("NO_COLOR") && std::getenv("TERM") &&
                  std::string(std::getenv("TERM")) != "dumb";
    term.inFd = 0;
    term.inIsTerminal = ::isatty(0) != 0;
    term.stopFd = stopSignals.ReadFd();
    if (!term.outIsTerminal && ::isatty(2)) term.ask = stderr;

    SteadyClock clock;
    QtSerialBackend serial;
    FileExecutable exe;
    Session session;
    session.firmware.Preload = preload;
    ConsoleHost host(session, term);
    JsonEventWriter events(stdout);
    ReportingHost reporting(host, events);
    Host& engineHost = cmd.json ? static_cast<Host&>(reporting) : host;
    if (cmd.json) {
        events.Start(ISP_VERSION);
        host.Panel().SetEvents(&events);
    }
    std::optional<TrafficLog> log;
    if (traffic) log.emplace(*traffic, clock, settings);
    TAMRS rs(serial, clock, engineHost, settings);
    if (log) rs.SetTrafficLog(&*log);
    std::string usbError;
    std::unique_ptr<HidBackend> hid = MakeHidBackend(settings.UsbBackend(), usbError);
    if (!hid) host.Note("USB devices cannot be reached: " + usbError);
    Context ctx{session, engineHost, clock, settings, rs, hid.get(), exe};
    UsbHid usb = UsbDevices(ctx);
    host.SetUsb(&usb);
    Subsystems services(ctx);
    Shell shell(ctx, services);
    host.SetShell(&shell);

    QSocketNotifier stopNotifier(stopSignals.ReadFd(), QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        stopSignals.Drain();
        if (shell.RunInProgress()) {
            host.Note("Stop");
            shell.IstopClick();
        } else {
            session.app.terminationRequested = true;
        }
    });
    QTimer ispTimer;
    ispTimer.setInterval(100);
    QObject::connect(&ispTimer, &QTimer::timeout, [&] {
        shell.ispTimerTimer();
        usb.Serve();
    });

    host.Panel().AMinit();
    shell.FormCreate();
    ispTimer.start();
    shell.ProgramStart(cmd.words);

    // There is no Program button to press: without a run at the start, the
    // console runs the Program command once, asking as the window would.
    if (shell.ProgramCommands() == 0 && !shell.NoFirmware() && !shell.TerminationRequested()) shell.IprogramClick();

    host.Printer().Finish();
    if (shell.NoFirmware()) host.Note("No firmware is carried: every command stays disabled.");
    char line[32];
    std::snprintf(line, sizeof line, "exit code 0x%04X", static_cast<unsigned>(shell.ExitCode()));
    host.Note(line);
    if (cmd.json) events.Result(shell.ExitCode(), shell.ExitStatus());
    return shell.ExitStatus();
}

int RunConsoleInfo(int argc, char** argv, const Settings& settings, ContainerPreload* preload) {
    QCoreApplication app(argc, argv);

    ConsoleHost::Terminal term;
    term.out = stderr;
    term.inFd = 0;
    term.inIsTerminal = ::isatty(0) != 0;

    SteadyClock clock;
    QtSerialBackend serial;
    FileExecutable exe;
    Session session;
    session.firmware.Preload = preload;
    ConsoleHost host(session, term);
    TAMRS rs(serial, clock, host, settings);
    Context ctx{session, host, clock, settings, rs, nullptr, exe};
    Subsystems services(ctx);
    Shell shell(ctx, services);
    host.SetShell(&shell);

    host.Panel().AMinit();
    shell.FormCreate();
    shell.ProgramStart({});
    host.Printer().Finish();
    if (shell.TerminationRequested()) return 1;
    if (shell.NoFirmware()) host.Note("No firmware is carried.");
    std::fputs(BuildInfoText(session.firmware).text.c_str(), stdout);
    return 0;
}

}  // namespace isp
