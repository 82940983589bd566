#include "sim/device_kinds.h"

#include "sim/classic_loader.h"
#include "sim/framed_device.h"
#include "sim/handshake_loader.h"

namespace isp::sim {

namespace {

std::unique_ptr<SimDevice> MakeAck(const DeviceSpec& spec, const Settings& settings, std::string& error) {
    DeviceOptions options;
    if (!spec.extra.empty()) {
        error = "unknown option " + spec.extra.front().first + " (see --help)";
        return nullptr;
    }
    if (!OptionsForType(spec.type, settings, options, error, spec.directConnection)) return nullptr;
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
};

}  // namespace

std::span<const DeviceKind> DeviceKinds() { return kKinds; }

const DeviceKind* FindDeviceKind(std::string_view name) {
    for (const DeviceKind& k : kKinds)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace isp::sim
