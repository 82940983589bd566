#include "core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "core/text.h"

namespace isp {

namespace fs = std::filesystem;

std::string Settings::FindFile(const std::string& optionPath, const std::string& exeDir) {
    if (!optionPath.empty()) return optionPath;
    if (const char* env = std::getenv("ISP_SETTINGS"); env && *env) return env;
    std::error_code ec;
    if (!exeDir.empty()) {
        fs::path p = fs::path(exeDir) / "isp.toml";
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    fs::path cfg;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        cfg = fs::path(x);
    else if (const char* h = std::getenv("HOME"); h && *h)
        cfg = fs::path(h) / ".config";
    if (!cfg.empty()) {
        fs::path p = cfg / "isp" / "isp.toml";
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view hex) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '_' || c == ':') {
            if (nibble >= 0) return std::nullopt;  // a lone digit
            continue;
        } else return std::nullopt;
        if (nibble < 0) nibble = v;
        else { out.push_back(static_cast<uint8_t>(nibble << 4 | v)); nibble = -1; }
    }
    if (nibble >= 0) return std::nullopt;
    return out;
}

void Settings::Clear() { *this = Settings{}; }

bool Settings::LoadFile(const std::string& path, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        Clear();
        error = "settings file " + path + " cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return LoadText(ss.str(), path, error);
}

namespace {

std::string Where(const std::string& src, const toml::node& n) {
    return src + ":" + std::to_string(n.source().begin.line);
}

}  // namespace

bool Settings::LoadText(std::string_view text, const std::string& sourceName, std::string& error) {
    Clear();
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        error = sourceName + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    auto fail = [&](const toml::node& n, const std::string& what) {
        error = Where(sourceName, n) + ": " + what;
        Clear();
        return false;
    };
    source_ = sourceName;

    if (auto* ports = root["ports"].as_table()) {
        for (auto& [k, v] : *ports) {
            auto s = v.value<std::string>();
            if (!s) return fail(v, "[ports] " + std::string(k.str()) + " must be a text (a device path)");
            ports_[UpperCase(k.str())] = *s;
        }
    }
    if (auto* fac = root["factory"].as_table()) {
        if (auto* n = fac->get("marker_file")) {
            auto s = n->value<std::string>();
            if (!s) return fail(*n, "[factory] marker_file must be a text");
            markerFile_ = *s;
        }
        if (auto* n = fac->get("access_code")) {
            auto s = n->value<std::string>();
            if (!s) return fail(*n, "[factory] access_code must be a text");
            accessCode_ = *s;
        }
    }
    if (auto* con = root["container"].as_table()) {
        if (auto* n = con->get("start")) {
            if (auto s = n->value<std::string>(); s && *s == "auto") {
                containerStart_.reset();
            } else if (auto i = n->value<int64_t>(); i && *i >= 0) {
                containerStart_ = static_cast<uint64_t>(*i);
            } else {
                return fail(*n, "[container] start must be \"auto\" or a file offset");
            }
        }
    }
    if (auto* usb = root["usb"].as_table()) {
        if (auto* n = usb->get("vendor_id")) {
            auto i = n->value<int64_t>();
            if (!i || *i < 0 || *i > 0xFFFF) return fail(*n, "[usb] vendor_id must be a number from 0 to 0xFFFF");
            usbVendorId_ = static_cast<uint16_t>(*i);
        }
    }
    if (auto* peer = root["peer"].as_table()) {
        for (auto& [k, v] : *peer) {
            std::string key(k.str());
            if (key == "phrase" || key == "reply") {
                auto* t = v.as_table();
                if (!t) return fail(v, "[peer] " + key + " must be a table");
                auto& dst = key == "phrase" ? phrases_ : replies_;
                for (auto& [kk, vv] : *t) {
                    auto s = vv.value<std::string>();
                    auto bytes = s ? ParseHexBytes(*s) : std::nullopt;
                    if (!bytes) return fail(vv, "[peer." + key + "] " + std::string(kk.str()) + " must be hex digits");
                    dst[std::string(kk.str())] = *bytes;
                }
            } else if (auto i = v.value<int64_t>()) {
                if (*i < 0) return fail(v, "[peer] " + key + " must not be negative");
                peerNumbers_[key] = static_cast<uint64_t>(*i);
            } else if (auto s = v.value<std::string>()) {
                peerTexts_[key] = *s;
            } else {
                return fail(v, "[peer] " + key + " must be a number or a text");
            }
        }
    }
    return true;
}

std::string Settings::ResolvePort(const std::string& name) const {
    std::string up = UpperCase(name);
    if (auto it = ports_.find(up); it != ports_.end()) return it->second;
    if (up.size() > 3 && up.compare(0, 3, "COM") == 0) {
        int n = 0;
        for (size_t i = 3; i < up.size(); ++i) {
            if (up[i] < '0' || up[i] > '9' || n > 100000) return name;
            n = n * 10 + (up[i] - '0');
        }
        if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

std::optional<uint64_t> Settings::PeerNumber(std::string_view key) const {
    if (auto it = peerNumbers_.find(key); it != peerNumbers_.end()) return it->second;
    return std::nullopt;
}
std::optional<std::string> Settings::PeerText(std::string_view key) const {
    if (auto it = peerTexts_.find(key); it != peerTexts_.end()) return it->second;
    return std::nullopt;
}
std::optional<std::vector<uint8_t>> Settings::PeerBytes(std::string_view key) const {
    auto t = PeerText(key);
    if (!t) return std::nullopt;
    return ParseHexBytes(*t);
}
std::optional<std::vector<uint8_t>> Settings::PeerPhrase(std::string_view kind) const {
    if (auto it = phrases_.find(kind); it != phrases_.end()) return it->second;
    return std::nullopt;
}
std::optional<std::vector<uint8_t>> Settings::PeerReply(std::string_view kind) const {
    if (auto it = replies_.find(kind); it != replies_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> Settings::PeerKeys(std::string_view table) const {
    std::vector<std::string> keys;
    auto add = [&keys](const auto& map) {
        for (const auto& entry : map) keys.push_back(entry.first);
    };
    if (table == "peer") {
        add(peerNumbers_);
        add(peerTexts_);
    } else if (table == "peer.phrase") {
        add(phrases_);
    } else if (table == "peer.reply") {
        add(replies_);
    }
    return keys;
}

}  // namespace isp
