#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/entry_side.h"

namespace isp::sim {

// The applications of the families whose loader is the classic loader but
// which let the program in otherwise than the classic phrase families. Each is
// made from the device's ClassicConfig and its row of the simulator's family
// table; the makers are the rows' `makeEntry`.

// The cycling phrase families (12, 25, 27, 33, 36, 40, 61; with an attempt byte
// 29, 30, 37, 42): sim/cycling_device.cpp.
std::unique_ptr<EntrySide> MakeCyclingSide(const ClassicConfig& config, const SimFamily& family,
                                           const Settings& settings, std::string& error);

// Modules on a shared bus found by their card address (14, 15, 16, 20, 59, 60,
// 227): sim/address_scan_device.cpp.
std::unique_ptr<EntrySide> MakeAddressScanSide(const ClassicConfig& config, const SimFamily& family,
                                               const Settings& settings, std::string& error);

// The table phrase families (21, 22, 23, 35, 49, 52, 65, 92, 102, 103, 123,
// 127): sim/table_phrase_device.cpp.
std::unique_ptr<EntrySide> MakeTablePhraseSide(const ClassicConfig& config, const SimFamily& family,
                                               const Settings& settings, std::string& error);

// The loader-module image of a cycling device whose loader can be replaced
// (type 40): a 32 KiB image whose version record names `type` and `loaderVersion`
// and says it is the loader module (in `language`, which the program checks as
// any firmware's). Written into the flash and started by the loader's restart
// command, it installs a loader of that version.
std::vector<uint8_t> MakeLoaderModuleImage(uint16_t type, const std::string& loaderVersion, uint8_t language);

// ---------------------------------------------------------------- shared pieces

// The last bytes an application heard, where it looks for its phrase.
class HeardTail {
public:
    void Push(uint8_t b);
    void Clear() { bytes_.clear(); }
    // The tail ends with `p` followed by `more` further bytes.
    bool EndsWith(const std::vector<uint8_t>& p, size_t more = 0) const;
    // The byte `i` places before the last (0 = the last).
    uint8_t FromEnd(size_t i) const { return bytes_[bytes_.size() - 1 - i]; }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// The phrase an application listens for: the config's when it gives one (a test
// playing a device of another build), else the settings' phrase under `key`.
bool PhraseFor(const ClassicConfig& config, const Settings& settings, const std::string& key,
               std::vector<uint8_t>& phrase, std::string& error);

// 'N', 'E', 'O' as the backend's parity.
SerialBackend::Parity ParityOf(char letter);

}  // namespace isp::sim
