#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

// The command line split into our own options and the positional words.
// Our options have the form --name or --name=value and may stand anywhere; "--"
// ends them (every later word is positional). The positional words keep their
// meaning for the run: port number, mode word, REG=..., SetSN..., OVERWRITE.
struct CommandLine {
    std::string settingsPath;  // --settings=FILE or --settings FILE
    bool console = false;      // --console
    bool json = false;         // --json: events for another program on standard output (implies --console)
    bool help = false;         // --help
    bool version = false;      // --version
    bool info = false;         // --info: the Info command's lines, then exit
    std::string logPath;       // --log=FILE: the traffic log of the device link
    std::vector<std::string> words;
};

// Splits `args` (without the program name). An unknown option, or --settings or
// --log without a file, gives false and a message in `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The first positional word as a COM port number: a whole decimal integer
// (digits only) from 1 to 256. `value` receives the number when the word is a
// whole decimal integer in range of 32 bits, 0 otherwise; the result says whether
// it is a valid port.
bool ParsePortArgument(std::string_view word, int32_t& value);

// The first positional word when it can only be a mistaken port: neither a
// port number 1 to 256 nor one of the words the run reads in its place
// ("OVERWRITE" in any letter case, a region word "REG=...", a serial-number
// word "SetSN..."). Such a command line starts nothing: the program says so and
// ends with kExitUsage. Empty when the words are fine.
std::string InvalidPortWord(const std::vector<std::string>& words);

// What the words ask of the program start. A valid port with two or more words
// sets autoMode whatever the second word says; the upper-cased second word
// "AUTODEFAULT"/"FULLAUTODEFAULT" also sets restoreDefaults and
// "FULLAUTO"/"FULLAUTODEFAULT" also sets exitWhenDone.
struct StartRequest {
    int32_t portArgument = 0;
    bool portArgumentValid = false;
    bool autoMode = false;
    bool restoreDefaults = false;
    bool exitWhenDone = false;
};
StartRequest ReadStartWords(const std::vector<std::string>& words);

// The --help and --version texts.
std::string UsageText();
std::string VersionText();
// The fixed text of status-bar panel 0: this tool and its build date.
std::string BuildText();

}  // namespace isp
