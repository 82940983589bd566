#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace isp {

class Settings;

// The answers to the challenges of the running firmware and the loader: the
// serial-number write answers the 32-bit challenge of the last serial read, the
// region write the 4 bytes the loader answered to the previous region write.
// Program and simulated devices both call these, so they always agree; the
// constants and round counts are [peer] settings (link/peer_settings.h). Without
// one of them: nullopt, and `error` names the missing key.
std::optional<uint32_t> SerialResponse(uint32_t challenge, const Settings& settings, std::string* error = nullptr);
std::optional<uint32_t> RegionResponse(uint32_t challenge, const Settings& settings, std::string* error = nullptr);

}  // namespace isp
