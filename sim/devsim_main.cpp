// isp-devsim: plays a device on a pseudo-terminal. The first line of its output
// is the terminal's path, for the program (or a test) to open as its serial
// port; then it serves the device in real time until SIGTERM, SIGINT or the end
// of its standard input.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/run_control.h"
#include "core/settings.h"
#include "platform/own_executable.h"
#include "sim/classic_loader.h"
#include "sim/handshake_loader.h"
#include "sim/device_kinds.h"
#include "sim/hid_socket_server.h"
#include "sim/pty_line.h"
#include "sim/record_device.h"
#include "sim/running_application.h"
#include "sim/usb_device_kinds.h"
#include "sim/usb_loader_device.h"

namespace {

using isp::sim::DeviceSpec;

// A bad command line and a bad settings file end as they end the program
// (isp::kExitUsage, isp::kExitConfig); a terminal that fails ends with this.
constexpr int kExitLine = 1;

// The option text is fixed, so an option added to main has to be added here by hand. The device
// lists and the options of the device families come from their own tables and help functions, and
// follow those without a change here.
void Usage(FILE* f) {
    std::fprintf(f,
                 "usage: isp-devsim [options]\n"
                 "Plays a device on a pseudo-terminal, or a USB device on a local socket. Prints the\n"
                 "terminal's (or the socket's) path as the first line, then serves until SIGTERM,\n"
                 "SIGINT or the end of standard input (when it is a pipe or a terminal).\n\n"
                 "  --settings=FILE         settings shared with the program (default: as isp finds them)\n"
                 "  --device=KIND           the device to play (default: ack)\n"
                 "  --type=N                device type code, chooses the frame kind (default: 0, classic)\n"
                 "  --direct                no VG converter in front of types 94, 95, 129\n"
                 "  --address=N             answer only frames for this bus address\n"
                 "  --answers=STRING        one answer per request: + - ? or . (silence); then \"+\"\n"
                 "  --fault-seed=N          seed of the byte faults (default 1)\n"
                 "  --fault-drop=RATE       share of bytes lost (0 to 1)\n"
                 "  --fault-corrupt=RATE    share of bytes damaged\n"
                 "  --fault-insert=RATE     share of bytes with a stray byte before them\n"
                 "  --fault-direction=D     both (default), to-device or to-program\n"
                 "  --fault-delay=MS        every answer leaves this much later\n"
                 "  --fault-unplug-at=STEP  the cable is pulled as request STEP arrives\n"
                 "  --fault-power-off-at=STEP  the device loses power as request STEP arrives\n"
                 "  --link=PATH             a stable name for the terminal (a symlink, as udev makes\n"
                 "                          /dev/serial/by-id/...), printed in place of the terminal's\n"
                 "                          path; a device that leaves the bus takes it along\n"
                 "  --flash-out=FILE        a device with a flash writes it here after each restart\n"
                 "                          command and at the end (SIGUSR1 power-cycles the device)\n"
                 "  --running-firmware=BAUD a device with a flash: once its loader restarts it, its\n"
                 "                          firmware answers the serial-number commands and the text\n"
                 "                          protocol of the default settings at BAUD (19200, 9600 or\n"
                 "                          4800); what it did is told on standard error at the end\n"
                 "  --socket=PATH           USB devices: the socket to serve them on (default\n"
                 "                          $XDG_RUNTIME_DIR or /tmp, isp-devsim-PID.sock); the program\n"
                 "                          reaches them with [usb] backend = \"socket:PATH\". SIGUSR1\n"
                 "                          pulls the device's cable, or plugs it in again\n"
                 "  --pace                  the terminal carries bytes like a serial cable: each\n"
                 "                          character takes its time at the speed the program set,\n"
                 "                          both ways, one after the other\n"
                 "  --record=FILE           every byte that crosses the terminal, one read or write a\n"
                 "                          line: \"in\" and the bytes in hex as they came from the\n"
                 "                          program, \"out\" as they went to it\n"
                 "  --help                  this text\n\n"
                 "devices:\n");
    // Names and help lines are string views, which need not end in a zero byte, so each is printed
    // with its length as the precision. Names are padded to ten columns; a longer one pushes its
    // help to the right.
    for (const auto& k : isp::sim::DeviceKinds())
        std::fprintf(f, "  %-10.*s %.*s\n", static_cast<int>(k.name.size()), k.name.data(),
                     static_cast<int>(k.help.size()), k.help.data());
    for (const auto& k : isp::sim::UsbDeviceKinds())
        std::fprintf(f, "  %-10.*s %.*s\n", static_cast<int>(k.name.size()), k.name.data(),
                     static_cast<int>(k.help.size()), k.help.data());
    // The leading line break puts a blank line before each block. Nothing is added after a block,
    // so each help text has to bring its own last line break.
    std::string_view classic = isp::sim::ClassicOptionsHelp();
    std::fprintf(f, "\n%.*s", static_cast<int>(classic.size()), classic.data());
    std::string_view handshake = isp::sim::HandshakeOptionsHelp();
    std::fprintf(f, "\n%.*s", static_cast<int>(handshake.size()), handshake.data());
    std::string_view record = isp::sim::RecordOptionsHelp();
    std::fprintf(f, "\n%.*s", static_cast<int>(record.size()), record.data());
    std::string_view usb = isp::sim::UsbOptionsHelp();
    std::fprintf(f, "\n%.*s", static_cast<int>(usb.size()), usb.data());
}

// Where a USB device is served when no --socket is given.
std::string DefaultSocketPath() {
    // An empty variable counts as unset. The process number keeps simulators that run side by side
    // apart: process 4321 without the variable serves on /tmp/isp-devsim-4321.sock.
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/isp-devsim-" + std::to_string(::getpid()) + ".sock";
}

// Reads a whole number from 0 to `max` and leaves `out` alone when it returns false. Base 0 takes
// the prefixes of C, so "0x10" is 16 and "010" is 8.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
    // strtoull would read an empty text as 0 and stop at its end, which looks like success, so
    // "--type=" has to be refused here.
    if (s.empty()) return false;
    std::string text(s);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success; an old error left in it
    // would make a good number fail.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull takes "-1" without an error and wraps it to the largest value, which a `max` of
    // UINT64_MAX would let through; hence the look at the first character. Text after the digits,
    // as in "12ms", fails on *end.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

bool ParseRate(std::string_view s, double& out) {
    std::string text(s);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negation so that "nan" is refused too: every comparison with
    // it is false. An empty text needs its own test, because strtod stops at its end just as after
    // a good number.
    if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

// Standard input ends the simulator only when it is something that can end: a
// pipe, a socket or a terminal. Started in the background with /dev/null or a
// file as its input it would otherwise stop at once.
bool StdinCanEnd() {
    struct stat st{};
    // With descriptor 0 closed there is nothing to watch, and only a signal ends the simulator.
    if (::fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(0);
}

// SIGTERM, SIGINT (and SIGUSR1) arrive as readable data on a descriptor that
// poll() watches with the line, so nothing runs in a signal handler.
int SignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    // The signals must be blocked, or their default action would end the process before the
    // descriptor could report them. Blocked ones stay pending, so one that arrives before serving
    // begins is read later. The caller checks for -1 and closes the descriptor.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

// Plays a USB device on a socket until stopped.
int ServeUsb(const isp::sim::UsbDeviceKind& kind, const DeviceSpec& spec, const isp::Settings& settings,
             const std::string& socketPath, const std::string& flashOut) {
    std::string error;
    auto device = kind.make(spec, settings, error);
    if (!device) {
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        // The maker has one error text for both cases, so the exit code comes from how it begins:
        // "Setting [" means a settings problem, anything else a bad option. Rewording that message
        // in a maker would change the exit code.
        return error.rfind("Setting [", 0) == 0 ? isp::kExitConfig : isp::kExitUsage;
    }
    // A USB device with a flash keeps it in a file, as the serial ones do.
    auto* flashDevice = dynamic_cast<isp::sim::UsbLoaderDevice*>(device.get());
    // Does nothing for a device without a flash or without --flash-out. A failed write is reported
    // but does not stop the serving, so the next restart tries again.
    auto saveFlash = [&] {
        if (!flashDevice || flashOut.empty()) return;
        std::string e;
        if (!isp::sim::WriteFlashFile(flashOut, flashDevice->Loader().FlashImage(), e))
            std::fprintf(stderr, "isp-devsim: %s\n", e.c_str());
    };
    // The callback refers to locals of this function, so it may run only while the function does.
    if (flashDevice) flashDevice->Loader().onRestart = saveFlash;
    int signals = SignalDescriptor();
    if (signals < 0) {
        std::fprintf(stderr, "isp-devsim: cannot watch signals: %s\n", std::strerror(errno));
        return kExitLine;
    }
    ::signal(SIGPIPE, SIG_IGN);

    isp::SteadyClock clock;
    // Declared after the device and the clock, the server is destroyed before both of them.
    isp::sim::HidSocketServer server(clock);
    if (!server.Open(socketPath, error)) {
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        return kExitLine;
    }
    // The device is on the bus before the path is printed, so a program that connects as soon as
    // it reads the line finds it there.
    server.Bus().Attach(*device);
    std::printf("%s\n", server.SocketPath().c_str());
    // Output to a pipe is held back in a buffer; without the flush a test would wait for the path
    // until the simulator ends.
    std::fflush(stdout);

    std::vector<int> watch = {signals};
    if (StdinCanEnd()) watch.push_back(0);
    // The callback gets the descriptor that has something to read; returning true ends the
    // serving, false goes on.
    bool ok = server.Serve(watch, [&](int fd) {
        if (fd == signals) {
            // Only a complete record that says SIGUSR1 keeps the simulator running; SIGTERM,
            // SIGINT and a failed or short read all stop it. SIGUSR1 is not queued, so two sent
            // before this read can count as one and move the cable once.
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo == SIGUSR1) {
                // The cable: pulled, or plugged in again.
                if (server.Bus().PathOf(*device).empty())
                    server.Bus().Attach(*device);
                else
                    server.Bus().Detach(*device);
                return false;
            }
            return true;
        }
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // What is typed or piped in is thrown away; only its end matters. EINTR and EAGAIN mean
        // that nothing was read yet, while any other error counts as the end.
        return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    });
    // The device leaves the bus while both still exist. The flash is saved before the result is
    // looked at, so the file is written even when the socket failed.
    server.Bus().Remove(*device);
    saveFlash();
    server.Close();
    ::close(signals);
    if (!ok) {
        std::fprintf(stderr, "isp-devsim: the device socket failed\n");
        return kExitLine;
    }
    return 0;
}

}  // namespace

// Runs in a fixed order: options, device kind, settings, device, then serving. A bad option or an
// unknown device therefore ends with the usage code before a settings file is opened. USB devices
// branch off to ServeUsb once the settings are loaded; the rest of main is for devices on the
// terminal.
int main(int argc, char** argv) {
    std::string settingsPath, deviceName = "ack", direction = "both", flashOut, socketPath, recordPath, linkPath;
    bool paced = false;
    uint32_t firmwareBaud = 0;
    DeviceSpec spec;
    isp::sim::ByteFaultRates rates;

    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        std::string_view name = a, value;
        bool hasValue = false;
        // Splits at the first '=', so a value may hold more of them: "--link=/tmp/a=b" names
        // /tmp/a=b. hasValue tells "--answers=", an empty value, from "--answers", which is
        // refused.
        if (auto eq = a.find('='); eq != std::string_view::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        // A failed parse leaves n at 0, so the assignments below store a harmless 0 before the
        // check after the chain ends the program.
        uint64_t n = 0;
        bool ok = true;
        if (name == "--help") {
            Usage(stdout);
            return 0;
        } else if (name == "--settings" && hasValue) {
            settingsPath = value;
        } else if (name == "--device" && hasValue) {
            deviceName = value;
        } else if (name == "--type" && hasValue) {
            // The limit makes the cast lossless: 65536 is refused instead of turning into type 0.
            ok = ParseUnsigned(value, 0xFFFF, n);
            spec.type = static_cast<uint16_t>(n);
        } else if (name == "--direct" && !hasValue) {
            spec.directConnection = true;
        } else if (name == "--address" && hasValue) {
            ok = ParseUnsigned(value, 0xFFFF, n);
            spec.busAddress = static_cast<uint16_t>(n);
        } else if (name == "--answers" && hasValue) {
            spec.answers = value;
        } else if (name == "--fault-seed" && hasValue) {
            ok = ParseUnsigned(value, UINT64_MAX, n);
            spec.plan.seed = n;
        } else if (name == "--fault-drop" && hasValue) {
            // The rates are collected apart from the plan because --fault-direction may come later
            // on the command line.
            ok = ParseRate(value, rates.drop);
        } else if (name == "--fault-corrupt" && hasValue) {
            ok = ParseRate(value, rates.corrupt);
        } else if (name == "--fault-insert" && hasValue) {
            ok = ParseRate(value, rates.insert);
        } else if (name == "--fault-direction" && hasValue) {
            direction = value;
            ok = direction == "both" || direction == "to-device" || direction == "to-program";
        } else if (name == "--fault-delay" && hasValue) {
            ok = ParseUnsigned(value, 600000, n);
            spec.plan.replyDelayMs = static_cast<uint32_t>(n);
        } else if (name == "--fault-unplug-at" && hasValue) {
            ok = ParseUnsigned(value, UINT32_MAX, n);
            spec.plan.unplugAtStep = static_cast<uint32_t>(n);
        } else if (name == "--fault-power-off-at" && hasValue) {
            ok = ParseUnsigned(value, UINT32_MAX, n);
            spec.plan.powerOffAtStep = static_cast<uint32_t>(n);
        } else if (name == "--flash-out" && hasValue) {
            flashOut = value;
        } else if (name == "--running-firmware" && hasValue) {
            // The list of three speeds is what decides; the limit only bounds the parse. As 0 is
            // refused, firmwareBaud == 0 can later mean that the option was not given.
            ok = ParseUnsigned(value, 115200, n) && (n == 19200 || n == 9600 || n == 4800);
            firmwareBaud = static_cast<uint32_t>(n);
        } else if (name == "--link" && hasValue) {
            linkPath = value;
        } else if (name == "--socket" && hasValue) {
            socketPath = value;
        } else if (name == "--pace" && !hasValue) {
            paced = true;
        } else if (name == "--record" && hasValue) {
            recordPath = value;
        } else if (hasValue && name.size() > 2 && name.substr(0, 2) == "--") {
            // An option of the device kind: its maker reads it (and refuses what it does not know).
            spec.extra.emplace_back(std::string(name), std::string(value));
        } else {
            // Ends up here for a bare word, for an option that lacks its value, such as "--type",
            // and for an unknown flag without '='.
            std::fprintf(stderr, "isp-devsim: unknown option %s (see --help)\n", argv[i]);
            return isp::kExitUsage;
        }
        if (!ok) {
            std::fprintf(stderr, "isp-devsim: bad value in %s\n", argv[i]);
            return isp::kExitUsage;
        }
    }
    // Each test excludes the opposite direction, so "both" passes the two of them. With
    // --fault-drop=0.01 and to-device, toDevice gets the 0.01 and toProgram keeps its defaults.
    if (direction != "to-program") spec.plan.toDevice = rates;
    if (direction != "to-device") spec.plan.toProgram = rates;

    // Both tables are searched because one option names serial and USB devices alike. A name found
    // in both would be served as USB, since that branch is taken first.
    const isp::sim::DeviceKind* kind = isp::sim::FindDeviceKind(deviceName);
    const isp::sim::UsbDeviceKind* usbKind = isp::sim::FindUsbDeviceKind(deviceName);
    if (!kind && !usbKind) {
        std::fprintf(stderr, "isp-devsim: unknown device %s (see --help)\n", deviceName.c_str());
        return isp::kExitUsage;
    }

    isp::Settings settings;
    std::string error;
    isp::FileExecutable self;
    // The folder of the simulator's own executable is passed along as a place for the search. When
    // no file is found the settings stay as constructed, and a maker that misses a value reports
    // it itself.
    std::string file = isp::Settings::FindFile(settingsPath,
                                               std::filesystem::path(self.Path()).parent_path().string());
    if (!file.empty() && !settings.LoadFile(file, error)) {
        // The message names the file, the line and the key, never a value.
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        return isp::kExitConfig;
    }
    // Options of the terminal, such as --link, --pace, --record and --running-firmware, are not
    // passed on and have no effect on a USB device.
    if (usbKind)
        return ServeUsb(*usbKind, spec, settings, socketPath.empty() ? DefaultSocketPath() : socketPath, flashOut);
    auto device = kind->make(spec, settings, error);
    if (!device) {
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        // A device refuses an option of its own, or misses a shared value it plays.
        return error.rfind("Setting [", 0) == 0 ? isp::kExitConfig : isp::kExitUsage;
    }

    // SIGUSR1 power-cycles the device.
    int signals = SignalDescriptor();
    if (signals < 0) {
        std::fprintf(stderr, "isp-devsim: cannot watch signals: %s\n", std::strerror(errno));
        return kExitLine;
    }
    // A reader of our output that went away must not kill us in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);

    isp::sim::PtyLine line;
    if (!line.Open(error)) {
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        return kExitLine;
    }
    // Comes after Open, as there must be a terminal to name, and before the path is printed, as
    // the link is what the first line should show.
    if (!linkPath.empty() && !line.SetStableName(linkPath, error)) {
        std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
        return kExitLine;
    }
    line.Attach(*device);
    line.SetFaults(spec.plan);
    line.SetPacing(paced);
    // The recorder below keeps the bare pointer, while this owner closes the file when main
    // returns. In a normal run that is after line.Close().
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record(nullptr, std::fclose);
    if (!recordPath.empty()) {
        // An earlier record under the same name is overwritten.
        record.reset(std::fopen(recordPath.c_str(), "w"));
        if (!record) {
            std::fprintf(stderr, "isp-devsim: cannot write %s: %s\n", recordPath.c_str(), std::strerror(errno));
            return isp::kExitUsage;
        }
        // The two bytes 3F 0A from the program become the line "in 3F 0A". Flushing after each
        // line lets the file be read during a run and keeps it whole up to the last transfer if
        // the process is killed.
        line.SetRecorder([f = record.get()](bool fromProgram, const uint8_t* p, size_t n) {
            std::fputs(fromProgram ? "in" : "out", f);
            for (size_t i = 0; i < n; ++i) std::fprintf(f, " %02X", p[i]);
            std::fputc('\n', f);
            std::fflush(f);
        });
    }

    // A device with a flash keeps it in a file across runs of the simulator.
    auto* flashDevice = dynamic_cast<isp::sim::ClassicLoader*>(device.get());
    auto saveFlash = [&] {
        if (!flashDevice || flashOut.empty()) return;
        std::string e;
        if (!isp::sim::WriteFlashFile(flashOut, flashDevice->FlashImage(), e))
            std::fprintf(stderr, "isp-devsim: %s\n", e.c_str());
    };
    // The firmware the loader starts: it hears nothing before the restart.
    std::unique_ptr<isp::sim::RunningApplication> firmware;
    if (firmwareBaud != 0) {
        // This can be checked only now, as the made device shows whether it has a flash.
        if (!flashDevice) {
            std::fprintf(stderr, "isp-devsim: --running-firmware needs a device with a flash\n");
            return isp::kExitUsage;
        }
        isp::sim::ApplicationConfig c;
        c.baud = firmwareBaud;
        c.running = false;
        firmware = std::make_unique<isp::sim::RunningApplication>(c, settings);
        // The firmware shares the line with the loader from the start but is created not running;
        // the restart callback below starts it.
        line.Attach(*firmware);
    }
    if (flashDevice) {
        // The flash is saved before the firmware starts, so the file shows the image as the loader
        // left it.
        flashDevice->onRestart = [&] {
            saveFlash();
            if (firmware) firmware->Start();
        };
    }

    // Printed only after the device, the faults, the pacing and the recorder are in place, so the
    // first byte from the program already meets all of them.
    std::printf("%s\n", line.PortPath().c_str());
    std::fflush(stdout);

    std::vector<int> watch = {signals};
    if (StdinCanEnd()) watch.push_back(0);
    bool ok = line.Serve(watch, [&](int fd) {
        if (fd == signals) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGUSR1) {
                // A device without a flash ignores the signal and is served on.
                if (flashDevice) flashDevice->PowerCycle(line);
                return false;
            }
            return true;
        }
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);  // end of input
    });
    // Saved on a failed line as well, and also when the loader never restarted the device.
    saveFlash();
    // Goes to standard error, so that standard output carries nothing but the path.
    if (firmware)
        std::fprintf(stderr, "isp-devsim: firmware: %d presence answer(s), %d restore(s) of the defaults, serial %u\n",
                     firmware->presenceAnswers, firmware->restores, firmware->serial);
    line.Close();
    ::close(signals);
    if (!ok) {
        std::fprintf(stderr, "isp-devsim: the pseudo-terminal failed\n");
        return kExitLine;
    }
    return 0;
}
