// isp: the program. Reads our own options, answers --help and --version, loads
// the settings, and runs the window front end where a display is available, the
// console front end otherwise (or with --console).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/console/console_main.h"
#include "app/shell/command_line.h"
#include "core/run_control.h"
#include "app/shell/traffic_file.h"
#include "core/settings.h"
#include "firmware/container_preload.h"
#include "platform/own_executable.h"
#ifdef ISP_HAVE_GUI
#include "app/window/window_main.h"
#endif

namespace {

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Without a display Qt's window platform aborts ("could not connect to
// display"); the console needs none. QT_QPA_PLATFORM may name a platform that
// needs no display (offscreen, minimal, vnc, eglfs, linuxfb); xcb needs DISPLAY,
// wayland WAYLAND_DISPLAY. A list ("wayland;xcb") is usable when one entry is.
bool DisplayAvailable() {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (!qpa || !*qpa) return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
    std::string_view list(qpa);
    while (!list.empty()) {
        size_t end = list.find(';');
        std::string_view entry = list.substr(0, end);
        std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (EnvSet("DISPLAY")) return true;
        } else if (name.substr(0, 7) == "wayland") {
            if (EnvSet("WAYLAND_DISPLAY")) return true;
        } else if (!name.empty()) {
            return true;
        }
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

std::string ExeDir() {
    isp::FileExecutable self;
    std::string p = self.Path();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    isp::CommandLine cmd;
    std::string error;
    if (!isp::ParseCommandLine(args, cmd, error)) {
        std::fprintf(stderr, "isp: %s\nTry 'isp --help'.\n", error.c_str());
        return isp::kExitUsage;
    }
    if (cmd.help) {
        std::fputs(isp::UsageText().c_str(), stdout);
        return 0;
    }
    if (cmd.version) {
        std::fputs(isp::VersionText().c_str(), stdout);
        return 0;
    }

    // A first word meant as a port but not one starts nothing in either front
    // end: no port list, no interactive run in its place.
    if (std::string word = isp::InvalidPortWord(cmd.words); !word.empty()) {
        std::fprintf(stderr, "isp: %s is not a port number from 1 to 256\nTry 'isp --help'.\n", word.c_str());
        return isp::kExitUsage;
    }

    isp::Settings settings;
    std::string path = isp::Settings::FindFile(cmd.settingsPath, ExeDir());
    if (!path.empty() && !settings.LoadFile(path, error)) {
        // The message names the file, the line and the key, never a value.
        std::fprintf(stderr, "isp: %s\n", error.c_str());
        return isp::kExitConfig;
    }

    // The firmware this program carries is read and descrambled on a second
    // thread while the front end starts; the catalogue takes it over.
    isp::ContainerPreload preload(isp::FileExecutable().Path(), settings.ContainerStart());

    // A question answered on the command line, with or without a display.
    if (cmd.info) return isp::RunConsoleInfo(argc, argv, settings, &preload);

    isp::TrafficFile trafficFile;
    isp::TrafficSink* traffic = nullptr;
    if (!cmd.logPath.empty()) {
        if (!trafficFile.Open(cmd.logPath, error)) {
            // Nothing is started without the record that was asked for.
            std::fprintf(stderr, "isp: %s\n", error.c_str());
            return isp::kExitUsage;
        }
        traffic = &trafficFile;
    }

#ifdef ISP_HAVE_GUI
    if (!cmd.console && !cmd.json && DisplayAvailable())
        return isp::RunWindowFrontEnd(argc, argv, cmd, settings, traffic, &preload);
#else
    (void)DisplayAvailable;
#endif
    return isp::RunConsoleFrontEnd(argc, argv, cmd, settings, traffic, &preload);
}
