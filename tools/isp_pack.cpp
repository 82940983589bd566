// isp-pack: builds a bundle (a copy of the program with firmware images appended
// in a container) and lists what a bundle carries.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "firmware/bundle.h"
#include "firmware/container_format.h"
#include "platform/own_executable.h"

// Dispatches one of three commands, each of which parses its own arguments, leaves the container
// work to the firmware library and reports the result as text. Build collects images in order,
// optionally strips a temporary copy of the base, and packs from that. List finds where the
// container starts, prints a line for each block and reflects damage in its exit status. Resource
// converts a single image. Usage and run failures go through Fail and give status 1, while List
// keeps 2 for a bundle it could read but found wanting.
extern char** environ;

namespace {

using namespace isp;

const char* const kUsage =
    "usage:\n"
    "  isp-pack build --base EXE --out FILE [--strip] [--kind=sized|end|start] IMAGE ...\n"
    "      Writes FILE: a copy of EXE (cut back to its executable image if it already\n"
    "      carries a container) with one block per IMAGE, in the order given.\n"
    "      --kind=... applies to the IMAGE that follows it. Without it an image is\n"
    "      Sized when its length + 4 is a known size class, else RecordAtStart when\n"
    "      its version record is at offset 64 and not at its end, else RecordAtEnd.\n"
    "      --strip removes debug information from the copy first (needs 'strip').\n"
    "  isp-pack list [--start=OFFSET] FILE\n"
    "      One line per block: number, kind, BlockLength, whether the check holds,\n"
    "      device type, caption and version text. The program stops at the first\n"
    "      block it cannot load: the blocks after it are listed as never read.\n"
    "  isp-pack resource --out FILE IMAGE\n"
    "      Writes a resource image (scrambled payload and check); the program reads\n"
    "      the resource NAME from NAME.data beside its executable.\n";

// Returns the exit status, so a command can report and leave in one statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "isp-pack: %s\n", message.c_str());
    return 1;
}

// "--name=value" or "--name value".
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value) {
    // The two-word form moves i onto the value, and the caller's loop then steps past it. Matching
    // name plus "=" keeps --output=x from being taken for --out. When false is returned, i and
    // value are unchanged and the caller can try the next option.
    const std::string& a = args[i];
    if (a == name && i + 1 < args.size()) {
        value = args[++i];
        return true;
    }
    if (a.rfind(name + "=", 0) == 0) {
        value = a.substr(name.size() + 1);
        return true;
    }
    return false;
}

std::optional<uint8_t> ParseKind(const std::string& word) {
    if (word == "sized") return kKindSized;
    if (word == "end") return kKindRecordAtEnd;
    if (word == "start") return kKindRecordAtStart;
    return std::nullopt;
}

// Runs the strip tool found on PATH directly, without a shell, so spaces or quotes in a path need
// no escaping. The result is true only if the tool started, ended normally and returned 0; death
// by a signal counts as failure.
bool Strip(const std::string& from, const std::string& to) {
    std::vector<std::string> argv = {"strip", "--strip-debug", "-o", to, from};
    std::vector<char*> c;
    // The pointers refer into the strings of argv, so that vector must be complete before this
    // loop and outlive the spawn call. The list has to end with a null pointer.
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "strip", nullptr, nullptr, c.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Parses everything before touching a file, so a mistake in the arguments leaves no output behind.
int Build(const std::vector<std::string>& args) {
    std::string base, out;
    bool strip = false;
    std::optional<uint8_t> nextKind;
    std::vector<PackImage> images;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (TakeValue(args, i, "--base", v)) {
            base = v;
        } else if (TakeValue(args, i, "--out", v)) {
            out = v;
        } else if (args[i] == "--strip") {
            strip = true;
        } else if (args[i].rfind("--kind=", 0) == 0) {
            nextKind = ParseKind(args[i].substr(7));
            if (!nextKind) return Fail("unknown kind '" + args[i].substr(7) + "' (sized, end or start)");
        } else if (args[i].rfind("--", 0) == 0) {
            return Fail("unknown option " + args[i]);
        } else {
            // The kind is used up by this image: in "--kind=end a b" only a is forced to the end
            // kind, and b is left without one for BuildBundle to settle.
            images.push_back({args[i], nextKind});
            nextKind.reset();
        }
    }
    if (base.empty() || out.empty()) return Fail("build needs --base EXE and --out FILE");
    // A kind still pending here was written after the last image and would otherwise be dropped
    // silently.
    if (nextKind) return Fail("--kind must come before the image it applies to");

    std::string stripped;
    if (strip) {
        // The stripped copy lies beside the output and stands in for the base, so the user's own
        // executable is not modified.
        stripped = out + ".stripped.tmp";
        if (!Strip(base, stripped)) {
            std::filesystem::remove(stripped);
            return Fail("strip failed on " + base);
        }
        base = stripped;
    }
    PackReport report;
    std::string error;
    bool ok = BuildBundle(base, out, images, report, error);
    // Removed before ok is examined, so the temporary copy goes away whether packing worked or
    // not.
    if (!stripped.empty()) std::filesystem::remove(stripped);
    if (!ok) return Fail(error);

    // Only a warning: the bundle is already written, but the start of the container has to be
    // given in the settings.
    if (!report.knownFormat)
        std::fprintf(stderr,
                     "isp-pack: warning: the base is neither ELF nor PE; the program will need "
                     "[container] start = %zu in its settings\n",
                     report.programBytes);
    if (report.droppedBytes)
        std::printf("cut %zu bytes of an earlier container from the base\n", report.droppedBytes);
    std::printf("%s: program %zu bytes, %zu block(s)\n", out.c_str(), report.programBytes, report.blocks.size());
    for (size_t k = 0; k < report.blocks.size(); ++k) {
        const PackedBlock& b = report.blocks[k];
        // Shows the block length, which is the payload plus 4, so that it can be compared with the
        // size classes: 32768 bytes appear as 32772 = 0x8004.
        std::printf("%3zu  %-13s %10zu  %s\n", k + 1, KindName(b.kind), b.payloadLength + 4, b.path.c_str());
    }
    return 0;
}

// Returns 0 when the listed blocks are in order, 1 when nothing could be listed because of an
// error or bad arguments, and 2 when the listing shows a bad block or ended with an error.
int List(const std::vector<std::string>& args) {
    std::string file;
    std::optional<int64_t> start;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (TakeValue(args, i, "--start", v)) {
            char* end = nullptr;
            long long n = std::strtoll(v.c_str(), &end, 0);
            // The empty text needs its own test, because strtoll then leaves end on the
            // terminating zero just as after a complete number.
            if (v.empty() || *end || n < 0) return Fail("--start needs a file offset");
            start = n;
        } else if (args[i].rfind("--", 0) == 0) {
            return Fail("unknown option " + args[i]);
        } else if (file.empty()) {
            file = args[i];
        } else {
            return Fail("list takes one file");
        }
    }
    if (file.empty()) return Fail("list needs a file");
    if (!start) {
        // An end of 0 means the format was not recognised, and the search then covers the file
        // from its beginning. An explicit --start skips this detection.
        start = static_cast<int64_t>(ExecutableImageEnd(file));
        if (*start == 0) std::fprintf(stderr, "isp-pack: %s is neither ELF nor PE; searching from offset 0\n", file.c_str());
    }
    std::string error;
    std::vector<BlockListing> blocks = ListBundle(file, *start, error);
    // With some blocks found, an error does not stop here: the listing is printed first and the
    // error after it.
    if (blocks.empty() && !error.empty()) return Fail(error);
    std::printf("%s: container from offset %lld, %zu block(s)\n", file.c_str(), static_cast<long long>(*start),
                blocks.size());
    int bad = 0;
    uint32_t firstUnread = 0;
    for (const BlockListing& b : blocks) {
        // The order decides which reason is shown: a block that is never read says so whatever its
        // check gives, and an unknown size class hides the check result.
        const char* check = b.neverRead        ? "never read"
                            : !b.sizeClassKnown ? "no size class"
                            : b.checkHolds      ? "check ok"
                                                : "check FAILED";
        // Being never read adds nothing to the count by itself; only an unknown size class or a
        // failed check does.
        bad += !(b.sizeClassKnown && b.checkHolds);
        // Block numbers start at 1, which leaves 0 free to mean that no unread block was met. The
        // message below takes the block just before the first unread one as the culprit: if 3 is
        // the first unread, it names block 2.
        if (b.neverRead && firstUnread == 0) firstUnread = b.number;
        std::printf("%3u  %-13s %10d  %-13s %5u  %s%s\n", b.number, KindName(b.kind), b.blockLength, check,
                    b.deviceType, b.caption.c_str(), b.versionText.c_str());
    }
    if (firstUnread != 0)
        std::printf("The program stops at block %u, which it cannot load: it never reads blocks %u to %u.\n",
                    firstUnread - 1, firstUnread, blocks.back().number);
    if (!error.empty()) std::fprintf(stderr, "isp-pack: %s\n", error.c_str());
    return bad || !error.empty() ? 2 : 0;
}

int Resource(const std::vector<std::string>& args) {
    std::string out, image;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        // --out has to be tried before the test for a leading "--", which would otherwise refuse
        // it as unknown.
        if (TakeValue(args, i, "--out", v)) out = v;
        else if (args[i].rfind("--", 0) == 0) return Fail("unknown option " + args[i]);
        else if (image.empty()) image = args[i];
        else return Fail("resource takes one image");
    }
    if (out.empty() || image.empty()) return Fail("resource needs --out FILE and an image");
    std::string error;
    if (!BuildResource(image, out, error)) return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help that was asked for goes to standard output with status 0; a call without arguments gets
    // the same text on standard error with status 1.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 1 : 0;
    }
    std::string command = args[0];
    // The commands scan from index 0, so the command word must go first or it would be taken for a
    // file name.
    args.erase(args.begin());
    if (command == "build") return Build(args);
    if (command == "list") return List(args);
    if (command == "resource") return Resource(args);
    Fail("unknown command '" + command + "'");
    std::fputs(kUsage, stderr);
    return 1;
}
