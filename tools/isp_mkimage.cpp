// isp-mkimage: writes a firmware image made up for tests and demonstrations — a
// payload with a version record where the program looks for it, or an old 32 or
// 64 KiB build known by its fingerprint. isp-pack puts such files into a bundle.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "firmware/identification.h"
#include "firmware/image_gen.h"
#include "firmware/record_images.h"

namespace {

using namespace isp;

// Turns command-line options into one payload file, then runs the program's identification over
// the same bytes and prints what it finds. ParseOption only fills an Options; the defaults and the
// checks between options wait in main until the whole command line has been read. One of three
// generators then makes the image: record firmware when blocks or units are given, a fingerprinted
// build when a fingerprint is set, otherwise a plain image with or without a record. Refused
// options and failed generation end with status 2 before the output file is opened, so an existing
// file is not truncated by them.
constexpr const char* kUsage = R"(usage: isp-mkimage [options] --out FILE

Image layout:
  --kind=sized|end|start   where the record lies: by size class (sized), in the
                           last 64 bytes (end) or at offset 64 (start); default
                           sized with --size-class, else end
  --size-class=0xHEX       a known size class: the payload is its length - 4
  --length=N               payload length of end and start images (default 4096)
  --seed=N                 filler seed (default 1)
  --patch=OFFSET:HEX       write these bytes at this payload offset (repeatable)

Version record:
  --format=1..6            record format (default 5 with --type, else 2)
  --type=N                 device type named by the record
  --version=X.YY           version (format 6: X.YY.BBB)
  --date=YYYY-MM-DD        date (default 2012-03-01)
  --language=N             language code (formats 4 to 6; default 255 = none)
  --text=TEXT              the free text field
  --name=NAME              for a type without caption: its name ...
  --suffix=TEXT            ... and its name suffix
  --bad-check              the record's check byte off by one
  --no-record              no version record at all

Firmware as the simulator's record devices keep it (isp-devsim --device=record):
  --blocks=N               N data blocks of 128 bytes ending with a copy of the
                           record, the check the loader answers to "I", the record
                           (an end image; with --units a start image)
  --units=N                a start image of N units (1 to 3) of --blocks each, with
                           the unit table (its erase lists name the blocks / 8)

Old 32 and 64 KiB builds (--size-class=0x8004 or 0x10004, no record):
  --build=X.YY/12|24       the fingerprint of that build from the carried table
  --prototype              the fingerprint of the prototype build
  --fingerprint=0xHEX      any fingerprint

The result's identification is printed as one line.
)";

// Returns false so that ParseOption can report and refuse an option in one return statement.
bool Fail(const std::string& message) {
    std::cerr << "isp-mkimage: " << message << "\n";
    return false;
}

// The counterpart of Fail for main: it reports the message and yields the exit status 2.
int ExitWith(const std::string& message) {
    Fail(message);
    return 2;
}

// Base 0 lets the prefix choose the notation: 0x10 is 16, 10 is ten and 010 is eight. The whole
// text must be consumed, so "12k" gives nullopt. strtoull accepts a minus sign and wraps the
// value, hence the separate test for it. errno is cleared first because strtoull sets it on
// overflow but does not reset it on success.
std::optional<uint64_t> Number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-') return std::nullopt;
    return v;
}

// What the command line asked for, before main settles the defaults. An unset kind, a size class
// of 0 and a block or unit count of 0 mean "not given"; the Given flags do the same for fields of
// spec that have a usable default and so cannot show whether the user set them.
struct Options {
    std::string out;
    std::optional<uint8_t> kind;
    ImageSizeClass sizeClass = 0;
    size_t length = 4096;
    uint32_t seed = 1;
    std::vector<std::pair<size_t, std::string>> patches;
    bool record = true;
    RecordSpec spec;
    bool formatGiven = false, typeGiven = false, versionGiven = false;
    std::string name, suffix;
    bool named = false;
    std::optional<uint16_t> fingerprint;
    uint32_t blocks = 0;  // the simulator's record layout when not 0
    uint32_t units = 0;
};

// Handles one argument and returns false once the reason has been printed, so the caller only has
// to exit. The split is at the first '=', so --text=a=b has the value "a=b". hasValue tells an
// empty value from a missing one: --text= is accepted, while --text alone, or a flag such as
// --no-record=1, matches no branch and ends as an unknown option.
bool ParseOption(const std::string& arg, Options& o) {
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    // Prints its own message on failure; the branches below therefore return plain false and must
    // not report a second time.
    auto number = [&](uint64_t max) -> std::optional<uint64_t> {
        const auto v = Number(value);
        if (!v || *v > max) {
            Fail("bad value for " + key + ": " + value);
            return std::nullopt;
        }
        return v;
    };

    if (key == "--kind" && hasValue) {
        if (value == "sized") o.kind = 0;
        else if (value == "end") o.kind = 1;
        else if (value == "start") o.kind = 2;
        else return Fail("--kind takes sized, end or start");
    } else if (key == "--size-class" && hasValue) {
        const auto v = number(0xFFFFFFFF);
        if (!v) return false;
        // SizeClassOf answers 0 for a length that is no class, which also keeps 0 free to mean
        // "not given" in Options.
        if (SizeClassOf(static_cast<int64_t>(*v)) == 0) return Fail("no size class has the length " + value);
        o.sizeClass = static_cast<ImageSizeClass>(*v);
    } else if (key == "--length" && hasValue) {
        const auto v = number(16u * 1024 * 1024);
        if (!v) return false;
        o.length = static_cast<size_t>(*v);
    } else if (key == "--seed" && hasValue) {
        const auto v = number(0xFFFFFFFF);
        if (!v) return false;
        o.seed = static_cast<uint32_t>(*v);
    } else if (key == "--patch" && hasValue) {
        const size_t colon = value.find(':');
        // A missing colon leaves both the offset and the hex text empty, so one test of ok covers
        // each malformed form. The offset follows the rules of Number and may be written as 0x3F
        // or 63.
        const auto at = colon == std::string::npos ? std::nullopt : Number(value.substr(0, colon));
        std::string bytes;
        const std::string hex = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        bool ok = at.has_value() && !hex.empty() && hex.size() % 2 == 0;
        for (size_t i = 0; ok && i < hex.size(); i += 2) {
            // Each pair of digits goes through Number with a 0x prefix: "01ff" becomes the bytes 1
            // and 255. A pair such as "zz" stops the parse at the x and is refused.
            const auto b = Number("0x" + hex.substr(i, 2));
            ok = b.has_value();
            if (ok) bytes += static_cast<char>(*b);
        }
        if (!ok) return Fail("--patch takes OFFSET:HEXBYTES, e.g. 63:01");
        o.patches.emplace_back(static_cast<size_t>(*at), bytes);
    } else if (key == "--format" && hasValue) {
        const auto v = number(255);
        if (!v) return false;
        o.spec.format = static_cast<uint8_t>(*v);
        o.formatGiven = true;
    } else if (key == "--type" && hasValue) {
        const auto v = number(0xFFFF);
        if (!v) return false;
        o.spec.deviceType = static_cast<uint16_t>(*v);
        o.typeGiven = true;
    } else if (key == "--version" && hasValue) {
        o.spec.version = value;
        o.versionGiven = true;
    } else if (key == "--date" && hasValue) {
        o.spec.date = value;
    } else if (key == "--language" && hasValue) {
        const auto v = number(255);
        if (!v) return false;
        o.spec.language = static_cast<uint8_t>(*v);
    } else if (key == "--text" && hasValue) {
        o.spec.text = value;
    } else if (key == "--name" && hasValue) {
        // Name and suffix are only collected here, since main joins them into the text field once
        // both can be known. Either one is enough to replace a --text value, whichever came first
        // on the command line.
        o.name = value;
        o.named = true;
    } else if (key == "--suffix" && hasValue) {
        o.suffix = value;
        o.named = true;
    } else if (key == "--bad-check" && !hasValue) {
        o.spec.checkDelta = 1;
    } else if (key == "--no-record" && !hasValue) {
        o.record = false;
    } else if (key == "--build" && hasValue) {
        const size_t slash = value.find('/');
        const std::string mhz = slash == std::string::npos ? std::string() : value.substr(slash + 1);
        // The clock must be exactly 12 or 24 before the version is parsed, which also guarantees
        // that a slash was found. For "1.05/24" the version text is "1.05" and the second argument
        // is true.
        const auto word = (mhz == "12" || mhz == "24") ? VersionWordOf(value.substr(0, slash), mhz == "24") : std::nullopt;
        if (!word) return Fail("--build takes X.YY/12 or X.YY/24");
        // --build, --prototype and --fingerprint all write this one field, so the last of them on
        // the command line decides.
        o.fingerprint = FingerprintOfBuild(*word);
        if (!o.fingerprint) return Fail("no carried fingerprint for the build " + value);
    } else if (key == "--blocks" && hasValue) {
        const auto v = number(0x20000);
        // An empty v has already been reported by number, so only an explicit zero needs a message
        // here. Zero must be refused because Options uses it for "no record layout".
        if (!v || *v == 0) return v ? Fail("--blocks takes 1 or more") : false;
        o.blocks = static_cast<uint32_t>(*v);
    } else if (key == "--units" && hasValue) {
        const auto v = number(3);
        if (!v || *v == 0) return v ? Fail("--units takes 1 to 3") : false;
        o.units = static_cast<uint32_t>(*v);
        // The unit table belongs to start images, so asking for units chooses that kind without a
        // separate --kind.
        o.kind = 2;
    } else if (key == "--prototype" && !hasValue) {
        o.fingerprint = FingerprintOfPrototype();
    } else if (key == "--fingerprint" && hasValue) {
        const auto v = number(0xFFFF);
        if (!v) return false;
        o.fingerprint = static_cast<uint16_t>(*v);
    } else {
        return Fail("unknown option " + arg + " (see --help)");
    }
    return true;
}

// Only 0, 1 and 2 arise from the options, so the default branch stands for 2.
std::string KindName(uint8_t kind) {
    switch (kind) {
    case 0: return "sized";
    case 1: return "end";
    default: return "start";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // --out is handled here and not in ParseOption because its two-word form consumes the next
        // argument. A final --out with nothing after it falls through and is refused as an unknown
        // option.
        if (arg == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else if (arg.rfind("--out=", 0) == 0) {
            o.out = arg.substr(6);
        } else if (!ParseOption(arg, o)) {
            return 2;
        }
    }
    if (o.out.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    // Without --kind, a size class implies a sized image and its absence an end image. The two
    // checks that follow then reject explicit combinations that contradict each other, such as
    // --kind=end with --size-class.
    const uint8_t kind = o.kind.value_or(o.sizeClass != 0 ? 0 : 1);
    if (kind == 0 && o.sizeClass == 0) return ExitWith("a sized image needs --size-class");
    if (kind != 0 && o.sizeClass != 0) return ExitWith("--size-class is for sized images only");
    // Format 5 is chosen as soon as a type is given; an explicit --format wins in both cases.
    if (!o.formatGiven) o.spec.format = o.typeGiven ? 5 : 2;
    if (o.named) o.spec.text = NamedTextField(o.name, o.suffix);
    // Format 6 has a three-part version, so the default held by the spec would not fit it.
    if (o.spec.format == 6 && !o.versionGiven) o.spec.version = "1.00.000";

    std::vector<uint8_t> image;
    // The simulator's layout is tested first and takes only the device type, version, block count,
    // seed and language from the options.
    if (o.blocks != 0 || o.units != 0) {
        if (o.blocks == 0) return ExitWith("--units needs --blocks");
        if (!o.typeGiven || kind == 0) return ExitWith("--blocks needs --type and an end or start image");
        const std::string version = o.versionGiven ? o.spec.version : "1.00";
        if (kind == 1) {
            image = MakeRecordFirmware(o.spec.deviceType, version, o.blocks, o.seed, o.spec.language);
        } else {
            UnitImageSpec unit;
            unit.version = version;
            unit.blocks = o.blocks;
            // One erase entry covers 8 blocks, rounded up so that a partly filled group is erased
            // too: 20 blocks give (20 + 7) / 8 = 3.
            unit.eraseList = {static_cast<uint8_t>((o.blocks + 7) / 8)};
            // The units are identical copies of one description. --kind=start with --blocks but no
            // --units makes a single unit.
            image = MakeMultiUnitImage(o.spec.deviceType, std::vector<UnitImageSpec>(o.units ? o.units : 1, unit),
                                       o.seed, o.spec.language);
        }
        if (image.empty()) return ExitWith("the version must be d.dd");
    } else if (o.fingerprint) {
        if (o.sizeClass != kSizeClass32K && o.sizeClass != kSizeClass64K) {
            return ExitWith("a fingerprinted build needs --size-class=0x8004 or 0x10004");
        }
        if (o.typeGiven || o.versionGiven) {
            return ExitWith("a fingerprinted build carries no record: leave out --type and --version");
        }
        // A size class counts 4 bytes more than the payload, so 0x8004 gives an image of 0x8000 =
        // 32768 bytes.
        image = MakeFingerprintedImage(o.sizeClass - 4, *o.fingerprint, o.seed);
        for (const auto& [at, bytes] : o.patches) {
            // In a 32768-byte payload a two-byte patch at 32766 is written, while one at 32767 is
            // skipped without a message.
            if (at + bytes.size() <= image.size()) {
                std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
    } else {
        ImageSpec spec = ImageSpec().Kind(kind).Length(o.length).Seed(o.seed);
        // The length set above serves end and start images; a sized image takes its length from
        // the class.
        if (kind == 0) spec.Class(o.sizeClass);
        if (o.record) spec.Record(o.spec);
        spec.patches = o.patches;
        image = MakeImage(spec);
        if (image.empty()) return ExitWith("the payload is too short for its version record");
    }

    std::ofstream file(o.out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    file.close();
    // Testing after close catches a failed open, a short write and a failed final flush in one
    // place.
    if (!file) return ExitWith("cannot write " + o.out);

    // What the program will make of it.
    RecordNames names;
    std::vector<uint8_t> buffer = image;
    // Short images are padded with zeros to the length of two version records before
    // identification. The length passed on is still that of the real image plus 4, so the padding
    // is not counted as payload.
    buffer.resize(std::max<size_t>(buffer.size(), 2 * kVersionRecordSize));
    const Identity id = IdentifyImage(buffer, kind, static_cast<int32_t>(image.size() + 4), names);
    uint16_t type = id.ImageDeviceType;
    std::string suffix;
    const std::string caption = DeviceCaption(type, names, &suffix);
    std::cout << o.out << ": " << image.size() << " bytes, kind " << KindName(kind) << ", type "
              << id.ImageDeviceType << " " << caption << suffix << ", version "
              << (id.Version.Kind() == VersionKind::Unidentified ? std::string("unidentified")
                                                                 : std::string(id.Version.Text()))
              << "\n";
    // An unidentified image is still a success: --no-record and --bad-check produce such files on
    // purpose.
    return 0;
}
