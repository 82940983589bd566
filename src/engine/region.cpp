// The region of a device: written from the command line where the device takes
// one, and the limit it sets to older firmware.

#include <optional>
#include <string>
#include <vector>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/region_argument.h"
#include "engine/session.h"
#include "link/number_mixes.h"

namespace isp {

namespace {

constexpr char kRestartCommand[] = "\xF4";
constexpr int kMaxRegionWrites = 4;
constexpr uint32_t kRegionAnswerMs = 800;
constexpr size_t kRegionBytes = 8;
constexpr uint8_t kRegionBlockEnd = 0xAA;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are no region
}

}  // namespace

std::optional<std::string> RegionArgument(const std::vector<std::string>& words) {
    static const struct {
        const char* word;
        const char* digits;
    } kShortcuts[] = {
        {"REG=W=", "0100000000000000"},
        {"REG=B=", "FEFF030000000000"},
        {"REG=G=", "0000FCFF07000000"},
        {"REG=Y=", "00000000F8FF7F00"},
    };
    for (std::string word : words) {
        for (const auto& s : kShortcuts)
            if (word == s.word) word = std::string("REG=") + s.digits + "=";
        if (word.size() != 4 + 2 * kRegionBytes + 1 || word.compare(0, 4, "REG=") != 0 || word.back() != '=') continue;
        std::string block = "REG";
        bool hex = true;
        for (size_t i = 0; i < kRegionBytes && hex; ++i) {
            const int high = HexValue(word[4 + 2 * i]), low = HexValue(word[5 + 2 * i]);
            hex = high >= 0 && low >= 0;
            block.push_back(static_cast<char>(high * 16 + low));
        }
        if (!hex) continue;
        block.push_back(static_cast<char>(kRegionBlockEnd));
        return block;
    }
    return std::nullopt;
}

// The loader takes a region block with the answer to the challenge it gave at
// the last write; a write it refuses is answered with a fresh challenge, so a
// few writes are allowed before the device is given up.
std::optional<Place> ProgrammingRun::UpdateRegion(const std::string& version) {
    const std::optional<std::string> wanted = RegionArgument(s_.app.arguments);
    if (!wanted) return std::nullopt;
    RegionState& region = st_.Region;
    while (region.Block != *wanted) {
        if (region.UpdateAttempts >= kMaxRegionWrites) {
            Status("Error updating region", 4, kAttrError);
            link_.ExchangeCommand(kRestartCommand, false, 0);
            run_.TimeoutMs = 0;
            return Place::EndOfRun;
        }
        ++region.UpdateAttempts;
        std::string error;
        const std::optional<uint32_t> response = RegionResponse(st_.RegionChallenge, ctx_.settings, &error);
        if (!response) {
            MissingSetting(error);
            return Place::EndOfRun;
        }
        std::string body = "\xDD" + *wanted;
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(*response >> shift));
        link_.SendCommand(body, 0);
        uint8_t answer[4] = {};
        const size_t got = link_.ReadReply(answer, sizeof answer, kRegionAnswerMs);
        if (Aborted()) return Place::EndOfRun;
        for (size_t i = 0; i < got; ++i) st_.RegionChallenge = st_.RegionChallenge << 8 | answer[i];

        // The region as the loader now reports it, on the version line.
        if (!ReadRegion()) {
            if (!Aborted()) link_.ExchangeCommand(kRestartCommand, false, 0);
            Status(version + " incorrect", 32, kAttrError);
            run_.TimeoutMs = 0;
            return Place::EndOfRun;
        }
        Status(region.Text.empty() ? version : version + " / " + region.Text, 32, kAttrNormal);
    }
    return std::nullopt;
}

// Firmware older than the limit of its type would undo what the region set: a
// device that reports a region is restarted unwritten.
std::optional<Place> ProgrammingRun::CheckDowngrade() {
    const char* minimum = MinimumFirmwareVersion(run_.DeviceType);
    if (st_.Region.Text.empty() || !minimum) return std::nullopt;
    const VersionInfo& file = s_.firmware.Loaded.Id.Version;
    if (file.Kind() == VersionKind::Recorded && std::string(file.Text().substr(0, 4)) >= minimum)
        return std::nullopt;
    Add("");
    Add("");
    Status(std::string("Firmware for this device can not be downgraded below version ") + minimum, 4, kAttrError);
    link_.ExchangeCommand(kRestartCommand, false, 0);
    run_.TimeoutMs = 0;
    return Place::EndOfRun;
}

}  // namespace isp
