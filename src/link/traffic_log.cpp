#include "link/traffic_log.h"

#include <algorithm>
#include <cstdio>

#include "core/settings.h"
#include "link/frames_out.h"
#include "link/peer_settings.h"
#include "platform/clock.h"

namespace isp {

namespace {

// Received bytes closer together than this belong to one line when no decoder
// says where a frame ends: the pieces a USB serial adapter hands over are up to
// 16 ms apart within one answer.
constexpr uint64_t kQuietUs = 20000;
// A long stream of unframed bytes is cut into lines of this many.
constexpr size_t kMaxReceivedLine = 256;
// Shorter values are too common in firmware data to be found by their bytes.
constexpr size_t kShortestPattern = 4;

const char kHex[] = "0123456789ABCDEF";

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A number in both byte orders, as wide as it needs (4 or 8 bytes).
void AddNumber(std::vector<std::string>& out, uint64_t v) {
    const int width = v > 0xFFFFFFFFull ? 8 : 4;
    std::string le, be;
    for (int i = 0; i < width; ++i) le.push_back(static_cast<char>(v >> (8 * i)));
    be.assign(le.rbegin(), le.rend());
    out.push_back(le);
    out.push_back(be);
}

}  // namespace

TrafficLog::TrafficLog(TrafficSink& sink, Clock& clock, const Settings& settings)
    : sink_(sink), clock_(clock), startUs_(clock.NowUs()) {
    // Every value the settings hold that only proves a peer genuine, by the
    // bytes it takes on a line: what a frame carries without the link having
    // marked it is still hidden.
    auto add = [this](const std::string& key, const std::string& bytes) {
        if (bytes.size() >= kShortestPattern) patterns_.push_back({key, bytes});
    };
    for (const char* table : {"peer.phrase", "peer.reply"})
        for (const std::string& k : settings.PeerKeys(table)) {
            auto v = std::string_view(table) == "peer.phrase" ? settings.PeerPhrase(k) : settings.PeerReply(k);
            if (v) add(PeerKeyLabel(table, k), Bytes(*v));
        }
    for (const std::string& k : settings.PeerKeys("peer")) {
        std::vector<std::string> forms;
        if (auto n = settings.PeerNumber(k)) {
            if (*n > 0xFFFF) AddNumber(forms, *n);
        } else if (auto t = settings.PeerText(k)) {
            forms.push_back(*t);
            if (auto b = ParseHexBytes(*t)) forms.push_back(Bytes(*b));
        }
        for (const std::string& f : forms) add(PeerKeyLabel("peer", k), f);
    }
    if (const auto& code = settings.FactoryAccessCode()) add(PeerKeyLabel("factory", "access_code"), *code);
    // The longest first: a value that contains another is named as itself.
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const Pattern& a, const Pattern& b) { return a.bytes.size() > b.bytes.size(); });
}

TrafficLog::~TrafficLog() { Flush(); }

uint64_t TrafficLog::Now() { return clock_.NowUs() - startUs_; }

std::string TrafficLog::Speed() const {
    if (baud_ == 0) return "-";
    return std::to_string(baud_) + " 8" + parity_ + "1";
}

void TrafficLog::LineOpened(const std::string& port, const std::string& path, uint32_t baud, char parity) {
    Flush();
    port_ = port.empty() ? "-" : port;
    baud_ = baud;
    parity_ = parity == 'E' || parity == 'O' ? parity : 'N';
    announced_ = 0;
    sink_.WriteLine(Format(Now(), '=', port_, Speed(), "opened", path, {}));
}

void TrafficLog::LineClosed() {
    Flush();
    sink_.WriteLine(Format(Now(), '=', port_, Speed(), "closed", {}, {}));
    port_ = "-";
    baud_ = 0;
    announced_ = 0;
}

void TrafficLog::Frame(std::string_view kind, std::string_view bytes, const SecretSpans& secrets) {
    Flush();
    Emit('>', kind, bytes, secrets, Now());
    announced_ += bytes.size();
}

void TrafficLog::Written(const uint8_t* p, size_t n) {
    const size_t logged = std::min(announced_, n);
    announced_ -= logged;
    if (logged == n) return;
    // Bytes nobody announced: written all the same, so they are on the log.
    Flush();
    Emit('>', "-", std::string_view(reinterpret_cast<const char*>(p) + logged, n - logged), {}, Now());
}

void TrafficLog::Read(uint8_t b) {
    const uint64_t now = Now();
    if (!received_.empty() && (now - lastReadUs_ > kQuietUs || received_.size() >= kMaxReceivedLine)) Flush();
    if (received_.empty()) receivedAtUs_ = now;
    received_.push_back(static_cast<char>(b));
    lastReadUs_ = now;
}

void TrafficLog::Decoded(std::string_view kind, bool ended) {
    if (received_.empty()) return;
    receivedKind_ = kind;
    if (ended) Flush();
}

void TrafficLog::UsbReport(bool sent, const uint8_t* p, size_t n, const SecretSpans& secrets) {
    Flush();
    std::string_view bytes(reinterpret_cast<const char*>(p), n);
    SecretSpans all = secrets;
    FindSecrets(bytes, all);
    sink_.WriteLine(Format(Now(), sent ? '>' : '<', "USB", "-", "report", bytes, std::move(all)));
}

void TrafficLog::Flush() {
    if (received_.empty()) return;
    Emit('<', receivedKind_.empty() ? std::string_view("-") : std::string_view(receivedKind_), received_, {},
         receivedAtUs_);
    received_.clear();
    receivedKind_.clear();
}

void TrafficLog::Emit(char direction, std::string_view kind, std::string_view bytes, SecretSpans secrets,
                      uint64_t timeUs) {
    FindSecrets(bytes, secrets);
    sink_.WriteLine(Format(timeUs, direction, port_, Speed(), kind, bytes, std::move(secrets)));
}

void TrafficLog::FindSecrets(std::string_view bytes, SecretSpans& secrets) const {
    auto covered = [&secrets](size_t from, size_t to) {
        for (const SecretSpan& s : secrets)
            if (from < s.from + s.length && s.from < to) return true;
        return false;
    };
    for (const Pattern& p : patterns_) {
        for (size_t at = bytes.find(p.bytes); at != std::string_view::npos; at = bytes.find(p.bytes, at + 1)) {
            if (!covered(at, at + p.bytes.size())) secrets.push_back({at, p.bytes.size(), p.key});
        }
    }
}

std::string TrafficLog::Format(uint64_t timeUs, char direction, const std::string& port, const std::string& speed,
                               std::string_view kind, std::string_view bytes, SecretSpans secrets) {
    char time[24];
    std::snprintf(time, sizeof time, "%12llu", static_cast<unsigned long long>(timeUs));
    std::string line = std::string(time) + ' ' + direction + ' ' + port + ' ' + speed + ' ' + std::string(kind);
    if (direction == '=') {
        if (!bytes.empty()) line += " (" + std::string(bytes) + ")";
        return line;
    }
    std::sort(secrets.begin(), secrets.end(), [](const SecretSpan& a, const SecretSpan& b) { return a.from < b.from; });
    size_t next = 0;  // the next span not yet passed
    for (size_t i = 0; i < bytes.size();) {
        while (next < secrets.size() && secrets[next].from + secrets[next].length <= i) ++next;
        if (next < secrets.size() && secrets[next].from <= i && secrets[next].length != 0) {
            // Overlapping spans merge into the first one's name.
            size_t end = std::min(bytes.size(), secrets[next].from + secrets[next].length);
            for (size_t k = next + 1; k < secrets.size() && secrets[k].from < end; ++k)
                end = std::min(bytes.size(), std::max(end, secrets[k].from + secrets[k].length));
            line += " <" + secrets[next].key + ": " + std::to_string(end - i) + " bytes>";
            i = end;
            continue;
        }
        const uint8_t b = static_cast<uint8_t>(bytes[i++]);
        line += ' ';
        line += kHex[b >> 4];
        line += kHex[b & 15];
    }
    return line;
}

void LogRequestFrame(TrafficLog& log, FrameKind kind, std::string_view frame, const SecretSpans& bodySecrets,
                     std::string_view content) {
    SecretSpans inFrame;
    const BodyPlace place = BodyPlaceIn(kind);
    for (const SecretSpan& s : bodySecrets) {
        const size_t from = place.offset + place.scale * s.from;
        const size_t to = place.checked ? frame.size() : place.offset + place.scale * (s.from + s.length);
        if (from < std::min(to, frame.size())) inFrame.push_back({from, std::min(to, frame.size()) - from, s.key});
    }
    // A classic frame goes out as it is built: its kind is what it carries.
    std::string label(kind == FrameKind::Raw && !content.empty() ? std::string_view() : FrameKindName(kind));
    if (!content.empty()) label += (label.empty() ? "" : " ") + std::string(content);
    log.Frame(label, frame, inFrame);
}

}  // namespace isp
