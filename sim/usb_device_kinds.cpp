/*
 * Turns a device name and its command-line options into a simulated USB device. A caller finds an
 * entry by name in a constant table, or walks the whole table, and calls the entry's maker with
 * the parsed DeviceSpec and the settings. The identification device's maker lives here and fills a
 * config whose defaults stand unless an option replaces them; the loader device's maker comes from
 * its own source. When the maker here refuses its input it returns nullptr and leaves the reason
 * in `error`.
 */
#include "sim/usb_device_kinds.h"

#include <cerrno>
#include <cstdlib>

#include "core/settings.h"
#include "link/usb_types.h"
#include "sim/usb_ident_device.h"
#include "sim/usb_loader_device.h"

namespace isp::sim {

namespace {

// Base 0 lets the prefix pick the radix: "0x10" gives 16, "10" gives 10 and "010" gives 8. `out`
// is written only on success, so a caller's preset value survives a refusal.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The end check refuses trailing text such as "12ms"; the limit keeps the callers' narrowing
    // casts from losing bits.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// Exactly one digit, a dot and two digits: "1.07" passes, "1.7" and "10.07" do not. The size test
// comes first so the indexing stays in range.
bool ValidVersion(const std::string& v) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.size() == 4 && digit(v[0]) && v[1] == '.' && digit(v[2]) && digit(v[3]);
}

std::unique_ptr<SimUsbDevice> MakeUsbIdent(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    UsbIdentConfig c;
    // Type 0 means none was given, so the config's own default of 41 stays.
    if (spec.type != 0) c.type = spec.type;
    if (!IsUsbType(c.type)) {
        error = "type " + std::to_string(c.type) + " is not reached over USB";
        return nullptr;
    }
    for (const auto& [name, value] : spec.extra) {
        uint64_t n = 0;
        bool ok = true;
        if (name == "--loader-version") {
            // Stored before it is checked; a bad value ends in the error return below, which drops
            // the whole config.
            c.version = value;
            ok = ValidVersion(value);
        } else if (name == "--reply") {
            ok = value == "v" || value == "W";
            if (ok) c.replyKind = value[0];
        } else if (name == "--model") {
            ok = ParseNumber(value, 0xFF, n);
            // Sets the optional even for 0, so an explicit model 0 differs from no option, where
            // the type's low byte is sent.
            c.model = static_cast<uint8_t>(n);
        } else if (name == "--serial") {
            c.serialNumber = value;
        } else if (name == "--product") {
            c.product = value;
        } else if (name == "--jump") {
            ok = ParseNumber(value, 0xFF, n);
            c.jumpCommand = static_cast<uint8_t>(n);
        } else if (name == "--absent-ms") {
            ok = ParseNumber(value, 600000, n);
            c.absentMs = static_cast<uint32_t>(n);
        } else {
            error = "unknown option " + name + " (see --help)";
            return nullptr;
        }
        // One shared check for the branches above: each stores its value and leaves only `ok` to
        // tell a bad one.
        if (!ok) {
            error = "bad value in " + name + "=" + value;
            return nullptr;
        }
    }
    // The vendor identifier has no built-in default, so 0 counts as not set.
    if (settings.UsbVendorId() == 0) {
        error = "Setting [usb] vendor_id missing";
        return nullptr;
    }
    return std::make_unique<UsbIdentDevice>(settings.UsbVendorId(), c);
}

constexpr UsbDeviceKind kKinds[] = {
    {"usb-ident",
     "a USB device (--type, default 41) whose loader answers the identification \"Y\"; with --jump it "
     "restarts into a new path",
     MakeUsbIdent},
    {"usb-loader",
     "a USB device of the USB families (--type, default 105) with its loader and flash: jump and "
     "re-attach (41 105 141 142 165 261 262 307), the ISP bridge (131 144 154 191), the part behind a "
     "module (39 100 308)",
     MakeUsbLoaderDevice},
};

}  // namespace

// The table has static storage, so the span and the pointers from FindUsbDeviceKind stay valid for
// the program's life.
std::span<const UsbDeviceKind> UsbDeviceKinds() { return kKinds; }

const UsbDeviceKind* FindUsbDeviceKind(std::string_view name) {
    for (const UsbDeviceKind& k : kKinds)
        if (k.name == name) return &k;
    // No entry has exactly this name; the comparison is case-sensitive.
    return nullptr;
}

std::string_view UsbOptionsHelp() {
    return "USB device options (served on a socket, see --socket):\n"
           "  --type=N                  a USB device type: 39, 41, 100, 105, 131, 138, 141, 142, 144,\n"
           "                            154, 159, 165, 189, 191, 261, 262, 307, 308 (default 41)\n"
           "  --loader-version=D.DD     the loader's version (default 1.07)\n"
           "  --reply=K                 identification reply W (default) or v\n"
           "  --model=N                 model in a W reply (default: the type's low byte)\n"
           "  --serial=TEXT             the serial-number string (default 0001)\n"
           "  --product=TEXT            the product string (default \"USB device\")\n"
           "  --jump=N                  this command byte restarts the device: \"ISP-Ready\", then it\n"
           "                            leaves the bus and comes back under a new path\n"
           "  --absent-ms=N             how long it stays away (default 800)\n"
           "usb-loader options (also --type, --loader-version, --reply, --serial, --product, --absent-ms):\n"
           "  --size-class=0xHEX        flash layout (default 0x8004)\n"
           "  --flash=FILE              the firmware in the flash (with --flash-out, kept across runs)\n"
           "  --firmware-version=D.DD   or: a generated firmware of this version in the flash\n"
           "  --module-product=N        39, 100, 308: the product of the USB module in front (default 105)\n"
           "  --second-stage-ms=N       a written device completes its firmware this long (default 300)\n"
           "  --in-loader               the loader runs already (no jump needed)\n";
}

}  // namespace isp::sim
