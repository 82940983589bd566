/*
 * Turns the program's arguments into settings and start instructions. ParseCommandLine separates
 * the options from the positional words, and the word functions then read those words:
 * InvalidPortWord picks out a first word that cannot begin a run, while ReadStartWords derives the
 * port and the run mode. Both rely on ParsePortArgument, so they agree on what a port is. Failures
 * come back as return values with an error text or the offending word, and nothing here prints or
 * exits. The text functions build the help and version output.
 */
#include "app/shell/command_line.h"

#include "core/text.h"

namespace isp {

namespace {

constexpr std::string_view kSettingsOption = "--settings";
constexpr std::string_view kLogOption = "--log";

// An option with a file: "--name=FILE" or "--name FILE". Returns false with
// `error` when the file is missing; `matched` tells whether `args[i]` is the option.
bool FileOption(std::string_view name, const std::vector<std::string>& args, size_t& i, std::string& value,
                bool& matched, std::string& error) {
    const std::string& a = args[i];
    matched = false;
    // The reference `a` is bound before `i` moves, so it keeps naming the option itself.
    if (a == name) {
        matched = true;
        if (i + 1 >= args.size()) {
            error = std::string(name) + " needs a file name";
            return false;
        }
        // Advancing the caller's index consumes the file name; otherwise the loop in
        // ParseCommandLine would meet it again as a positional word.
        value = args[++i];
        return true;
    }
    // The '=' must follow the name directly: "--log=a.txt" gives "a.txt", while "--logs" stays
    // unmatched and ends up as an unknown option.
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        matched = true;
        value = a.substr(name.size() + 1);
        if (value.empty()) {
            error = std::string(name) + " needs a file name";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    // Results of an earlier parse are dropped first. On failure `out` keeps whatever was read
    // before the bad argument.
    out = CommandLine{};
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument, "-" and "-x" count as positional words too, since only a leading "--"
        // marks an option.
        if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            out.words.push_back(a);
            continue;
        }
        if (a == "--") {
            // The "--" itself is not stored among the words.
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
        } else {
            bool matched = false;
            // A false result means the option was recognised but has no file, so its error text
            // must not be replaced by "unknown option". An argument that is not this option gives
            // true with `matched` false, which lets the next name be tried.
            if (!FileOption(kSettingsOption, args, i, out.settingsPath, matched, error)) return false;
            if (!matched && !FileOption(kLogOption, args, i, out.logPath, matched, error)) return false;
            if (!matched) {
                error = "unknown option " + a;
                return false;
            }
        }
    }
    return true;
}

bool ParsePortArgument(std::string_view word, int32_t& value) {
    value = 0;
    if (word.empty()) return false;
    // The 64-bit sum cannot overflow: `v` is at most INT32_MAX before each step, so the next value
    // stays below 21474836480. Testing after every digit keeps this true for words of any length.
    int64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    // The number is stored before the port range is checked: "300" gives 300 and false,
    // "2147483648" gives 0 and false, and "007" gives 7 and true.
    value = static_cast<int32_t>(v);
    return value >= 1 && value <= 256;
}

std::string InvalidPortWord(const std::vector<std::string>& words) {
    if (words.empty()) return {};
    const std::string& w = words[0];
    int32_t value = 0;
    if (ParsePortArgument(w, value)) return {};
    // Only OVERWRITE ignores letter case. `rfind` with position 0 tests the start of the word
    // alone, so "reg=1" or "xREG=1" is returned as invalid.
    if (UpperCase(w) == "OVERWRITE" || w.rfind("REG=", 0) == 0 || w.rfind("SetSN", 0) == 0) return {};
    return w;
}

StartRequest ReadStartWords(const std::vector<std::string>& words) {
    StartRequest r;
    if (words.empty()) return r;
    // `portArgument` may hold a number outside the port range, such as 300, so callers must look
    // at `portArgumentValid` first.
    r.portArgumentValid = ParsePortArgument(words[0], r.portArgument);
    if (r.portArgumentValid && words.size() >= 2) {
        r.autoMode = true;
        std::string mode = UpperCase(words[1]);
        // For "3 fullautodefault" both flags become true, for "3 auto" neither, and in both cases
        // `autoMode` is already set.
        r.restoreDefaults = mode == "AUTODEFAULT" || mode == "FULLAUTODEFAULT";
        r.exitWhenDone = mode == "FULLAUTO" || mode == "FULLAUTODEFAULT";
    }
    return r;
}

std::string UsageText() {
    return "Usage: isp [--settings=FILE] [--console] [--json] [--log=FILE] [--info] [--help]\n"
           "           [--version] [port [mode] [words...]]\n"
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
           "  --log=FILE       write every byte sent to and received from the device\n"
           "                   to FILE: time in microseconds, direction, port, line\n"
           "                   speed, frame kind and the bytes in hex, a frame a line;\n"
           "                   entry phrases, keys and other shared values appear as\n"
           "                   their key name, never as their bytes\n"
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
