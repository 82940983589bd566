/*
 * Ties the name of each kind of simulated device to the function that builds it. The table pairs a
 * name and a help text with a maker; callers either list it whole or look up one entry by name.
 * The maker for "ack" is defined here, while the other entries point to makers from the included
 * headers.
 */
#include "sim/device_kinds.h"

#include "sim/classic_loader.h"
#include "sim/expander_bus.h"
#include "sim/framed_device.h"
#include "sim/handshake_loader.h"
#include "sim/record_device.h"
#include "sim/running_application.h"

namespace isp::sim {

namespace {

// Returns null with the reason in `error` when the spec cannot be met. This kind takes no extra
// options, so a single one is enough to refuse, and only the first is named.
std::unique_ptr<SimDevice> MakeAck(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    DeviceOptions options;
    if (!spec.extra.empty()) {
        error = "unknown option " + spec.extra.front().first + " (see --help)";
        return nullptr;
    }
    if (!OptionsForType(spec.type, settings, options, error, spec.directConnection)) return nullptr;
    // Set after OptionsForType has filled `options`, so the address from the spec is the one that
    // stands.
    options.busAddress = spec.busAddress;
    auto dev = std::make_unique<AckDevice>(options, spec.plan);
    if (!dev->SetScript(spec.answers)) {
        error = "answers may only hold '+', '-', '?' and '.'";
        return nullptr;
    }
    // A long-running peer keeps no log of what it heard.
    dev->SetLogging(false);
    return dev;
}

constexpr DeviceKind kKinds[] = {
    {"ack", "a loader that answers every request with \"+\" (or as --answers says), in the frame kind of --type",
     MakeAck},
    {"classic",
     "a device of the classic phrase families (1, 9, 13, 58, 66): its application and its loader with a flash",
     MakeClassicDevice},
    {"handshake",
     "a device of the newer loaders: seed or counting hand-shake, group H (phrases, challenge), enciphered "
     "request, dual loader; by --type",
     MakeHandshakeDevice},
    {"record",
     "a device whose firmware carries version records (--type: 43, 87, 96, 98, 130, 166..168, 179, "
     "the self-updating modules 208.., 310): its application and loader units",
     MakeRecordDevice},
    {"application",
     "a device's running firmware: the serial-number lines and the default-settings text protocol at "
     "--baud (19200, 9600 or 4800; serial numbers are read at 4800); --serial, --check, --silent",
     MakeApplicationDevice},
    {"expanders",
     "bus expanders of --type (159 summed frames, 190 and the other S-frame types, 225 alone at 127, "
     "193..207 addressed frames) on one RS-485 bus: --expander ADDRESS[,VERSION[,FAULT]] each "
     "(FAULT: silent, silent-after-prepare, repeats-block, fails-verify, beyond-image, late=MS, misses-start)",
     MakeExpanderBusDevice},
};

}  // namespace

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const DeviceKind> DeviceKinds() { return kKinds; }

// Matches the exact name, case included: "ack" is found, "Ack" gives null, which the caller must
// check for.
const DeviceKind* FindDeviceKind(std::string_view name) {
    for (const DeviceKind& k : kKinds)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace isp::sim
