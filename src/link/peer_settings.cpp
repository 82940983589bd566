#include "link/peer_settings.h"

#include <algorithm>

#include "core/settings.h"

namespace isp {

std::string PeerKeyLabel(std::string_view table, std::string_view key) {
    return "[" + std::string(table) + "] " + std::string(key);
}

std::string PeerMissingText(std::string_view table, std::string_view key) {
    return "Setting " + PeerKeyLabel(table, key) + " missing";
}

std::string PeerBadText(std::string_view table, std::string_view key) {
    return "Setting " + PeerKeyLabel(table, key) + " malformed";
}

namespace {

template <typename T>
std::optional<T> PeerNumberOfWidth(const Settings& s, std::string_view key, std::string* error) {
    auto v = s.PeerNumber(key);
    if (!v) {
        if (error) *error = s.PeerText(key) ? PeerBadText("peer", key) : PeerMissingText("peer", key);
        return std::nullopt;
    }
    if (*v > static_cast<uint64_t>(static_cast<T>(~T{0}))) {
        if (error) *error = PeerBadText("peer", key);
        return std::nullopt;
    }
    return static_cast<T>(*v);
}

}  // namespace

std::optional<uint32_t> PeerU32(const Settings& s, std::string_view key, std::string* error) {
    return PeerNumberOfWidth<uint32_t>(s, key, error);
}

std::optional<uint8_t> PeerU8(const Settings& s, std::string_view key, std::string* error) {
    return PeerNumberOfWidth<uint8_t>(s, key, error);
}

std::optional<std::array<uint8_t, 16>> PeerTransferKey(const Settings& s, std::string* error) {
    if (!s.PeerText(peer::kTransferKey)) {
        if (error) *error = PeerMissingText("peer", peer::kTransferKey);
        return std::nullopt;
    }
    auto bytes = s.PeerBytes(peer::kTransferKey);
    if (!bytes) {
        if (error) *error = PeerBadText("peer", peer::kTransferKey);
        return std::nullopt;
    }
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < key.size() && i < bytes->size(); ++i) key[i] = (*bytes)[i];
    return key;
}

std::optional<std::array<uint8_t, 4>> PeerResetGuard(const Settings& s, std::string* error) {
    if (!s.PeerText(peer::kResetGuard)) {
        if (error) *error = PeerMissingText("peer", peer::kResetGuard);
        return std::nullopt;
    }
    auto bytes = s.PeerBytes(peer::kResetGuard);
    // A guard of another width would send a request the panel does not take.
    if (!bytes || bytes->size() != 4) {
        if (error) *error = PeerBadText("peer", peer::kResetGuard);
        return std::nullopt;
    }
    return std::array<uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

std::optional<std::array<uint8_t, 8>> PeerProtectValue(const Settings& s, std::string* error) {
    if (!s.PeerText(peer::kProtectValue)) {
        if (error) *error = PeerMissingText("peer", peer::kProtectValue);
        return std::nullopt;
    }
    auto bytes = s.PeerBytes(peer::kProtectValue);
    std::array<uint8_t, 8> value{};
    if (!bytes || bytes->size() != value.size()) {
        if (error) *error = PeerBadText("peer", peer::kProtectValue);
        return std::nullopt;
    }
    std::copy(bytes->begin(), bytes->end(), value.begin());
    return value;
}

std::optional<std::vector<uint8_t>> PeerPhraseBytes(const Settings& s, std::string_view key, std::string* error) {
    auto v = s.PeerPhrase(key);
    if (!v && error) *error = PeerMissingText("peer.phrase", key);
    return v;
}

std::optional<std::vector<uint8_t>> PeerReplyBytes(const Settings& s, std::string_view key, std::string* error) {
    auto v = s.PeerReply(key);
    if (!v && error) *error = PeerMissingText("peer.reply", key);
    return v;
}

bool CheckPeerKeys(const Settings& s, const std::vector<PeerKey>& keys, std::string& error) {
    for (const PeerKey& k : keys) {
        bool present = false;
        if (k.table == "peer") present = s.PeerNumber(k.key) || s.PeerText(k.key);
        else if (k.table == "peer.phrase") present = s.PeerPhrase(k.key).has_value();
        else if (k.table == "peer.reply") present = s.PeerReply(k.key).has_value();
        if (!present) {
            error = PeerMissingText(k.table, k.key);
            return false;
        }
    }
    return true;
}

}  // namespace isp
