#include "app/shell/command_line.h"

#include "core/text.h"

namespace isp {

namespace {
constexpr std::string_view kSettingsOption = "--settings";
}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    out = CommandLine{};
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            out.words.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "--console") {
            out.console = true;
        } else if (a == "--json") {
            out.json = true;
        } else if (a == "--help") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--info") {
            out.info = true;
        } else if (a == kSettingsOption) {
            if (i + 1 >= args.size()) {
                error = "--settings needs a file name";
                return false;
            }
            out.settingsPath = args[++i];
        } else if (a.compare(0, kSettingsOption.size() + 1, std::string(kSettingsOption) + "=") == 0) {
            out.settingsPath = a.substr(kSettingsOption.size() + 1);
            if (out.settingsPath.empty()) {
                error = "--settings needs a file name";
                return false;
            }
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

bool ParsePortArgument(std::string_view word, int32_t& value) {
    value = 0;
    if (word.empty()) return false;
    int64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    value = static_cast<int32_t>(v);
    return value >= 1 && value <= 256;
}

std::string InvalidPortWord(const std::vector<std::string>& words) {
    if (words.empty()) return {};
    const std::string& w = words[0];
    int32_t value = 0;
    if (ParsePortArgument(w, value)) return {};
    if (UpperCase(w) == "OVERWRITE" || w.rfind("REG=", 0) == 0 || w.rfind("SetSN", 0) == 0) return {};
    return w;
}

StartRequest ReadStartWords(const std::vector<std::string>& words) {
    StartRequest r;
    if (words.empty()) return r;
    r.portArgumentValid = ParsePortArgument(words[0], r.portArgument);
    if (r.portArgumentValid && words.size() >= 2) {
        r.autoMode = true;
        std::string mode = UpperCase(words[1]);
        r.restoreDefaults = mode == "AUTODEFAULT" || mode == "FULLAUTODEFAULT";
        r.exitWhenDone = mode == "FULLAUTO" || mode == "FULLAUTODEFAULT";
    }
    return r;
}

std::string UsageText() {
    return "Usage: isp [--settings=FILE] [--console] [--json] [--info] [--help] [--version] [port [mode] [words...]]\n"
           "\n"
           "Updates the firmware of a device connected by a serial line or USB.\n"
           "\n"
           "  port    COM port number 1 to 256 (COMn is /dev/ttyS<n-1> unless the\n"
           "          [ports] table of the settings names another line); the\n"
           "          Program command starts at once on it\n"
           "  mode    AUTO             run without questions, keep the window\n"
           "          FULLAUTO         run without questions, end the program\n"
           "          AUTODEFAULT      as AUTO, then restore default settings\n"
           "          FULLAUTODEFAULT  as FULLAUTO, then restore default settings\n"
           "          (any other second word runs as AUTO)\n"
           "  words   REG=... (region), SetSN... (serial number, last word),\n"
           "          OVERWRITE\n"
           "\n"
           "  --settings=FILE  settings file (else $ISP_SETTINGS, isp.toml beside the\n"
           "                   program, $XDG_CONFIG_HOME/isp/isp.toml)\n"
           "  --console        no window: status lines on standard output (chosen\n"
           "                   when no display is available)\n"
           "  --json           no window: one JSON object per line on standard output\n"
           "                   for every step, status word, percentage, question and\n"
           "                   the result; the status lines go to standard error\n"
           "  --info           print what the program carries (the Info command's\n"
           "                   lines) and exit\n"
           "  --help           this text\n"
           "  --version        the version\n"
           "\n"
           "Exit status: 0 nothing attempted, 1 no firmware, 2 port failed, 3 no device,\n"
           "4 error, 5 same firmware, 6 updated; 64 a bad command line (an unknown\n"
           "option, a first word that is no port number 1 to 256), 78 a bad settings\n"
           "file or a setting the run needs missing. The console's last line gives the\n"
           "full exit code (region letter in the second byte).\n";
}

std::string VersionText() { return std::string("isp ") + ISP_VERSION + " (built " + ISP_BUILD_DATE + ")\n"; }

std::string BuildText() { return std::string("isp, built ") + ISP_BUILD_DATE; }

}  // namespace isp
