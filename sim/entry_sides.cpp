/*
 * Shared pieces of the entry sides: a bounded tail of heard bytes to match phrases in, the choice
 * of the phrase, and parity letters.
 */
#include "sim/entry_sides.h"

#include <algorithm>

#include "link/peer_settings.h"
#include "sim/classic_loader.h"

namespace isp::sim {

namespace {

// Enough for the longest phrase and what follows it.
constexpr size_t kTailKept = 64;

}  // namespace

void HeardTail::Push(uint8_t b) {
    bytes_.push_back(b);
    // The 65th byte pushes out the oldest.
    if (bytes_.size() > kTailKept) bytes_.erase(bytes_.begin());
}

bool HeardTail::EndsWith(const std::vector<uint8_t>& p, size_t more) const {
    if (bytes_.size() < p.size() + more) return false;
    // For a phrase of 3 bytes and `more` = 1, the comparison starts 4 bytes before the end.
    return std::equal(p.begin(), p.end(), bytes_.end() - static_cast<std::ptrdiff_t>(p.size() + more));
}

bool PhraseFor(const ClassicConfig& config, const Settings& settings, const std::string& key,
               std::vector<uint8_t>& phrase, std::string& error) {
    // Settings are not read here, so a missing key is no error.
    if (!config.phrase.empty()) {
        phrase = config.phrase;
        return true;
    }
    auto bytes = PeerPhraseBytes(settings, key, &error);
    if (!bytes) return false;
    phrase = std::move(*bytes);
    return true;
}

SerialBackend::Parity ParityOf(char letter) {
    if (letter == 'E') return SerialBackend::Parity::Even;
    if (letter == 'O') return SerialBackend::Parity::Odd;
    return SerialBackend::Parity::None;
}

}  // namespace isp::sim
