/*
 * Finds a TOML settings file, checks its values and keeps them in memory for lookups by port name
 * or key. LoadFile reads the file through a bounded reader, hands the text to LoadText and then
 * refuses it when its mode is too open for the shared values it holds. Loading is all or nothing:
 * a refused value ends in Clear, so a failed load leaves no half-filled object. Messages about a
 * bad value name the file, the line and the key, not the value. The lookup methods at the end read
 * what the last successful load stored.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <toml++/toml.h>

#include "core/peer_keys.h"
#include "core/text.h"

namespace isp {

namespace fs = std::filesystem;

// An explicit path, from the option or the environment, is returned without a look at the disk, so
// a mistyped one surfaces as a load error instead of falling through to another file. The default
// places count if a regular file is there; an empty result means none was found.
std::string Settings::FindFile(const std::string& optionPath, const std::string& exeDir) {
    if (!optionPath.empty()) return optionPath;
    if (const char* env = std::getenv("ISP_SETTINGS"); env && *env) return env;
    std::error_code ec;
    if (!exeDir.empty()) {
        fs::path p = fs::path(exeDir) / "isp.toml";
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    fs::path cfg;
    // A non-empty XDG_CONFIG_HOME replaces $HOME/.config altogether: when it holds no
    // isp/isp.toml, HOME is not tried.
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

// Pairs digits into bytes, high digit first: "1a:2B" gives 0x1A, 0x2B. Empty or separator-only
// text yields an empty vector rather than nullopt, which is why LoadText tests for empty() as
// well.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view hex) {
    std::vector<uint8_t> out;
    // -1 means that no half byte is waiting; otherwise this is the high digit of the next byte.
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '_' || c == ':') {
            // Separators may stand between bytes, not inside one: "1 a" is refused, not read as
            // 0x1A.
            if (nibble >= 0) return std::nullopt;  // a lone digit
            continue;
        } else return std::nullopt;
        if (nibble < 0) nibble = v;
        else { out.push_back(static_cast<uint8_t>(nibble << 4 | v)); nibble = -1; }
    }
    if (nibble >= 0) return std::nullopt;
    return out;
}

// Assigning a fresh object resets each member to its initial value, so a member added later needs
// no line here.
void Settings::Clear() { *this = Settings{}; }

namespace {

// How a file's mode lets others at it, for the refusal of a settings file that
// holds shared values; empty when only its owner can write it and only its
// owner and group can read it.
std::string LooseModeText(mode_t mode) {
    // Mode 0644 gives "others can read it", 0664 adds " and its group can write it", and 0640 or
    // 0600 leave the text empty.
    std::string what;
    auto add = [&](const char* part) { what += (what.empty() ? "" : " and ") + std::string(part); };
    if (mode & S_IROTH) add("others can read it");
    if (mode & S_IWGRP) add("its group can write it");
    if (mode & S_IWOTH) add("others can write it");
    return what;
}

// Reads `path` if it is a regular file of at most kMaxFileBytes. The open never
// waits: a FIFO without a writer, a terminal or a device are refused on what
// fstat says of them, before anything is read.
bool ReadRegularFile(const std::string& path, std::string& text, mode_t& mode, std::string& error) {
    const std::string file = "settings file " + path;
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs executed later.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = file + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    // Asks the open descriptor, not the path, so type, size and mode describe the very file read
    // below, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        error = file + " cannot be read: " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = file + " is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        error = file + " is not a regular file";
    } else if (st.st_size > static_cast<off_t>(Settings::kMaxFileBytes)) {
        error = file + " is longer than " + std::to_string(Settings::kMaxFileBytes) + " bytes";
    } else {
        mode = st.st_mode;
        text.clear();
        char buf[8192];
        ok = true;
        // Files of /proc say 0 bytes and hold more (or fail to read, as
        // /proc/self/mem does): the length read decides, not the length stated.
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal that interrupts the read before data arrives is no failure; the read is
            // repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = file + " cannot be read: " + std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
            // Tested after each chunk, so at most one buffer beyond the limit is held before the
            // loop gives up.
            if (text.size() > Settings::kMaxFileBytes) {
                error = file + " is longer than " + std::to_string(Settings::kMaxFileBytes) + " bytes";
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

// A key as it may be shown in a message: bare-key characters and dots, or
// quoted segments of them, and not long. Anything else (a value typed where a
// key belongs) is not shown.
bool ShowableKey(std::string_view key) {
    if (key.empty() || key.size() > 40) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '"' || c == '\'';
        if (!ok) return false;
    }
    return true;
}

std::string KeyText(std::string_view key) { return ShowableKey(key) ? std::string(key) : "(a key)"; }

// A trailing carriage return goes too, since lines are cut at the newline and a CRLF file leaves
// one at the end of each.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The key a line assigns to ("key = ..." with a bare or quoted key), or empty.
std::string_view KeyOfLine(std::string_view line) {
    line = Trim(line);
    size_t i = 0;
    while (i < line.size() && line[i] != '=') {
        char c = line[i];
        if (c == '"' || c == '\'') {
            // Jumps over a quoted part so that an equals sign inside it does not end the key:
            // "a=b" = 1 yields "a=b", quotes included. An unclosed quote gives no key.
            size_t close = line.find(c, i + 1);
            if (close == std::string_view::npos) return {};
            i = close + 1;
        } else {
            ++i;
        }
    }
    if (i >= line.size()) return {};
    return Trim(line.substr(0, i));
}

// The table a header line opens ("[peer.phrase]" -> "peer.phrase"), or empty.
std::string_view TableOfLine(std::string_view line) {
    line = Trim(line);
    if (line.size() < 3 || line.front() != '[') return {};
    size_t close = line.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view name = line.substr(1, close - 1);
    // For an array header "[[x]]" the first closing bracket leaves "[x", so the second opening
    // bracket is dropped here.
    if (!name.empty() && name.front() == '[') name.remove_prefix(1);
    return Trim(name);
}

// The message for text the TOML parser refused at `line` (1-based): the file,
// the line and, where the line assigns one, the key with its table. The
// parser's own description is not used: it quotes the text it could not read,
// which is often the value (an unquoted key, an over-long number).
std::string ParseErrorText(std::string_view text, const std::string& source, size_t line) {
    std::string table;
    std::string_view errorLine;
    size_t number = 1, pos = 0;
    // pos may equal text.size(), so the empty line after a final newline still counts. A line
    // number beyond the text leaves errorLine empty, and the message then names no key.
    while (pos <= text.size() && number <= line) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(pos, end - pos);
        if (number == line) {
            errorLine = l;
        } else if (std::string_view t = TableOfLine(l); !t.empty()) {
            // Overwritten by each later header, so it ends as the table in force at the failing
            // line.
            table = std::string(t);
        }
        pos = end + 1;
        ++number;
    }
    std::string where = source + ":" + std::to_string(line) + ": ";
    // The second test catches a header too broken for TableOfLine, such as one without its closing
    // bracket.
    if (!TableOfLine(errorLine).empty() || Trim(errorLine).substr(0, 1) == "[")
        return where + "a table header that is not valid TOML";
    std::string_view key = KeyOfLine(errorLine);
    if (key.empty()) return where + "not valid TOML";
    std::string named = table.empty() ? KeyText(key) : "[" + KeyText(table) + "] " + KeyText(key);
    return where + named + " is not valid TOML (texts must be quoted, numbers must fit in 64 bits)";
}

// One F for each four bits: 8 gives 0xFF, 32 gives 0xFFFFFFFF.
std::string HexMax(unsigned bits) { return "0x" + std::string(bits / 4, 'F'); }

}  // namespace

bool Settings::LoadFile(const std::string& path, std::string& error) {
    // Needed although LoadText clears as well: ReadRegularFile can fail before LoadText is
    // reached, and old settings must not outlive a failed load.
    Clear();
    std::string text;
    mode_t mode = 0;
    if (!ReadRegularFile(path, text, mode, error)) return false;
    if (!LoadText(text, path, error)) return false;
    // The mode can be judged only after the parse, which tells whether shared values are present.
    // A file without them may have any mode.
    if (holdsSharedValues_) {
        std::string loose = LooseModeText(mode);
        if (!loose.empty()) {
            Clear();
            error = "settings file " + path + " holds [peer] or [factory] values, but " + loose +
                    "; make it private: chmod 600 " + path + " (or 640 to share it with a group)";
            return false;
        }
    }
    return true;
}

// Absent sections keep their defaults, and the first bad value stops the load. File permissions
// are not looked at here; LoadFile does that afterwards.
bool Settings::LoadText(std::string_view text, const std::string& sourceName, std::string& error) {
    Clear();
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        error = ParseErrorText(text, sourceName, e.source().begin.line);
        return false;
    }
    // The node carries its source position, which supplies the line number. Clear drops what
    // earlier entries had stored, and the false result lets a check end with "return fail(...)".
    auto fail = [&](const toml::node& n, std::string_view table, std::string_view key, const std::string& what) {
        error = sourceName + ":" + std::to_string(n.source().begin.line) + ": [" + std::string(table) + "] " +
                KeyText(key) + " " + what;
        Clear();
        return false;
    };
    // This reader and the next go by the exact TOML type: 3 is not taken as a text, nor "3" or 3.0
    // as an integer.
    auto text_of = [](const toml::node& n) -> std::optional<std::string> {
        if (auto* s = n.as_string()) return s->get();
        return std::nullopt;
    };
    auto integer_of = [](const toml::node& n) -> std::optional<int64_t> {
        if (auto* i = n.as_integer()) return i->get();
        return std::nullopt;
    };
    source_ = sourceName;

    if (auto* ports = root["ports"].as_table()) {
        for (auto& [k, v] : *ports) {
            auto s = text_of(v);
            if (!s || s->empty()) return fail(v, "ports", k.str(), "must be a quoted device path");
            // Stored in upper case because ResolvePort looks names up that way; keys that differ
            // only in case share one entry, and the last one visited wins.
            ports_[UpperCase(k.str())] = *s;
        }
    }
    if (auto* fac = root["factory"].as_table()) {
        // Any entry counts, even one with a key not read below, so its presence alone makes
        // LoadFile check the mode.
        holdsSharedValues_ = holdsSharedValues_ || !fac->empty();
        if (auto* n = fac->get("marker_file")) {
            auto s = text_of(*n);
            if (!s || s->empty()) return fail(*n, "factory", "marker_file", "must be a quoted file path");
            markerFile_ = *s;
        }
        if (auto* n = fac->get("access_code")) {
            // The marker file must hold exactly these 9 bytes: any other length can never match.
            auto s = text_of(*n);
            // size() counts UTF-8 bytes, so a character outside ASCII takes up more than one of
            // the nine.
            if (!s || s->size() != kAccessCodeBytes)
                return fail(*n, "factory", "access_code", "must be a quoted text of 9 characters");
            accessCode_ = *s;
        }
    }
    if (auto* con = root["container"].as_table()) {
        if (auto* n = con->get("start")) {
            if (auto s = text_of(*n); s && *s == "auto") {
                // No value stands for "auto"; an offset of 0 is a real setting and stays distinct
                // from it.
                containerStart_.reset();
            } else if (auto i = integer_of(*n); i && *i >= 0) {
                containerStart_ = static_cast<uint64_t>(*i);
            } else {
                return fail(*n, "container", "start", "must be \"auto\" or a file offset");
            }
        }
    }
    if (auto* usb = root["usb"].as_table()) {
        if (auto* n = usb->get("vendor_id")) {
            auto i = integer_of(*n);
            // The range is tested before the narrowing cast, which would turn 0x10000 into 0.
            if (!i || *i < 0 || *i > 0xFFFF) return fail(*n, "usb", "vendor_id", "must be a number from 0 to 0xFFFF");
            usbVendorId_ = static_cast<uint16_t>(*i);
        }
        if (auto* n = usb->get("backend")) {
            auto b = text_of(*n);
            // rfind with position 0 is a prefix test: "socket:/tmp/x" passes, while a bare
            // "socket:" is refused for its missing path.
            if (!b || (*b != "hidraw" && b->rfind("socket:", 0) != 0) || *b == "socket:")
                return fail(*n, "usb", "backend", "must be \"hidraw\" or \"socket:PATH\"");
            usbBackend_ = *b;
        }
    }
    if (auto* fs = root["file_server"].as_table()) {
        if (auto* n = fs->get("folder")) {
            auto f = text_of(*n);
            if (!f || f->empty()) return fail(*n, "file_server", "folder", "must be a quoted folder path");
            fileServerFolder_ = *f;
        }
    }
    if (auto* peerTable = root["peer"].as_table()) {
        holdsSharedValues_ = holdsSharedValues_ || !peerTable->empty();
        for (auto& [k, v] : *peerTable) {
            std::string key(k.str());
            if (key == "phrase" || key == "reply") {
                auto* t = v.as_table();
                if (!t) return fail(v, "peer", key, "must be a table");
                const std::string table = "peer." + key;
                // Both tables share one check and differ in the map they fill. Their bytes are
                // stored parsed, unlike the hex texts below.
                auto& dst = key == "phrase" ? phrases_ : replies_;
                for (auto& [kk, vv] : *t) {
                    auto s = text_of(vv);
                    auto bytes = s ? ParseHexBytes(*s) : std::nullopt;
                    if (!bytes || bytes->empty())
                        return fail(vv, table, kk.str(), "must be a quoted text of hex digits, at least one byte");
                    dst[std::string(kk.str())] = *bytes;
                }
                continue;
            }
            const bool hexText = std::find(std::begin(peer::kHexTexts), std::end(peer::kHexTexts), key) !=
                                 std::end(peer::kHexTexts);
            if (hexText) {
                auto s = text_of(v);
                auto bytes = s ? ParseHexBytes(*s) : std::nullopt;
                if (!bytes || bytes->empty())
                    return fail(v, "peer", key, "must be a quoted text of hex digits, at least one byte");
                // The text is kept as written once it is known to parse; PeerBytes converts it
                // again on each call.
                peerTexts_[key] = *s;
                continue;
            }
            // 0 marks a key that the width table does not name.
            unsigned bits = 0;
            for (const peer::NumberWidth& w : peer::kNumberWidths)
                if (w.key == key) bits = w.bits;
            if (bits != 0) {
                auto i = integer_of(v);
                // For 8 bits the limit is (1 << 8) - 1 = 255, so 256 is refused. The 64-bit one
                // keeps the shift defined for a width of 32.
                if (!i || *i < 0 || static_cast<uint64_t>(*i) > (uint64_t{1} << bits) - 1)
                    return fail(v, "peer", key, "must be a whole number from 0 to " + HexMax(bits));
                peerNumbers_[key] = static_cast<uint64_t>(*i);
            } else if (auto i = integer_of(v)) {
                // Keys unknown to the tables are accepted as a number or a non-empty text, so the
                // value's type decides where it is stored. Other types, such as a boolean or a
                // float, are refused.
                if (*i < 0 || static_cast<uint64_t>(*i) > (uint64_t{1} << peer::kOtherNumberBits) - 1)
                    return fail(v, "peer", key, "must be a whole number from 0 to " + HexMax(peer::kOtherNumberBits));
                peerNumbers_[key] = static_cast<uint64_t>(*i);
            } else if (auto s = text_of(v); s && !s->empty()) {
                peerTexts_[key] = *s;
            } else {
                return fail(v, "peer", key, "must be a whole number or a quoted text");
            }
        }
    }
    return true;
}

// A [ports] entry is tried first, so it can redirect even a COM name. Without one, COM3 becomes
// /dev/ttyS2, and any other name comes back unchanged, in its own letter case.
std::string Settings::ResolvePort(const std::string& name) const {
    std::string up = UpperCase(name);
    if (auto it = ports_.find(up); it != ports_.end()) return it->second;
    if (up.size() > 3 && up.compare(0, 3, "COM") == 0) {
        int n = 0;
        for (size_t i = 3; i < up.size(); ++i) {
            // The bound is tested before the multiplication, so n stays at or below 1000009 and
            // cannot overflow an int however many digits follow.
            if (up[i] < '0' || up[i] > '9' || n > 100000) return name;
            n = n * 10 + (up[i] - '0');
        }
        // COM numbers start at 1 and ttyS numbers at 0; COM0 has no counterpart and falls through
        // to the unchanged name.
        if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

// Empty when the key is absent, and also when its value was stored as a text; PeerText is the
// counterpart for those.
std::optional<uint64_t> Settings::PeerNumber(std::string_view key) const {
    if (auto it = peerNumbers_.find(key); it != peerNumbers_.end()) return it->second;
    return std::nullopt;
}
std::optional<std::string> Settings::PeerText(std::string_view key) const {
    if (auto it = peerTexts_.find(key); it != peerTexts_.end()) return it->second;
    return std::nullopt;
}
// For the keys in kHexTexts the parse succeeds, as LoadText has tried it already. Another text key
// may hold something that is not hex and then gives nullopt, just like an absent key.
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

// Lists the keys that were loaded, known or not, so a caller can compare them with the names it
// expects. An unknown table name gives an empty list.
std::vector<std::string> Settings::PeerKeys(std::string_view table) const {
    std::vector<std::string> keys;
    // Generic because the maps hold different value types; only the key of each entry is used.
    auto add = [&keys](const auto& map) {
        for (const auto& entry : map) keys.push_back(entry.first);
    };
    if (table == "peer") {
        // Numbers come before texts, so the list is not in one overall order. No key appears
        // twice: TOML refuses duplicates, and LoadText puts each key in one of the two maps.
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
