/*
 * Simulates a device whose firmware is running and answers short text commands that end in a
 * carriage return. OnByte collects a line, Line compares it with the known commands, and Answer
 * sends the reply. Writing a serial number depends on reading it first, because the read hands out
 * the challenge that the write must answer.
 */
#include "sim/running_application.h"

#include <cerrno>
#include <cstdlib>

#include "core/text.h"
#include "link/number_mixes.h"

namespace isp::sim {

namespace {

constexpr size_t kLongestLine = 64;
constexpr uint32_t kAnswerDelayMs = 20;
constexpr uint32_t kCheckMask = 0xFFFFFF;

// Takes upper-case digits only. Callers pass at most eight, which just fill the 32 bits; v holds a
// partial value after a failure.
bool Hex(std::string_view t, uint32_t& v) {
    v = 0;
    for (char c : t) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

}  // namespace

// A negative check means it is derived from the serial number: 0x000123 gives 0xFFFEDC.
RunningApplication::RunningApplication(const ApplicationConfig& config, const Settings& settings)
    : serial(config.serial),
      check(config.check < 0 ? (config.serial ^ kCheckMask) : static_cast<uint32_t>(config.check)),
      cfg_(config),
      settings_(settings),
      running_(config.running) {}

void RunningApplication::OnByte(uint8_t b, DeviceLink& link) {
    if (!running_) return;
    // Every command starts with its mark; what came before it is not one.
    if (b == '#' || b == '$') line_.clear();
    if (b == '\r') {
        Line(link);
        line_.clear();
        return;
    }
    if (b == '\n') return;
    // Further characters are dropped; a line this long matches no command, the longest having 22
    // characters.
    if (line_.size() < kLongestLine) line_.push_back(static_cast<char>(b));
}

void RunningApplication::Answer(DeviceLink& link, std::string_view text, uint32_t delayMs) {
    // Only the reply is suppressed; the command has its effect and is counted.
    if (cfg_.silent) return;
    const std::string out = cfg_.noise + std::string(text);
    link.Send(reinterpret_cast<const uint8_t*>(out.data()), out.size(), delayMs);
}

void RunningApplication::Line(DeviceLink& link) {
    const std::string_view l = line_;
    if (l == "#?") {
        ++serialReads;
        // A xorshift step; its state must not be zero, as zero would yield zero for ever.
        next_ ^= next_ << 13;
        next_ ^= next_ >> 17;
        next_ ^= next_ << 5;
        challenge_ = next_;
        challengeGiven_ = true;
        Answer(link, "#+" + HexDigits(serial & kCheckMask, 6) + HexDigits(check & kCheckMask, 6) +
                         HexDigits(challenge_, 8) + "\r",
               kAnswerDelayMs);
    } else if (l.size() == 22 && l.substr(0, 2) == "#!") {
        // A new number with its check and the answer to the last challenge.
        uint32_t s = 0, c = 0, response = 0;
        const auto expected = challengeGiven_ ? SerialResponse(challenge_, settings_) : std::nullopt;
        // Six digits of number, six of check and eight of response follow the mark. Nothing is
        // stored until every part has passed, and without a challenge there is no expected
        // response to match.
        const bool sound = Hex(l.substr(2, 6), s) && Hex(l.substr(8, 6), c) && Hex(l.substr(14, 8), response) &&
                           c == (s ^ kCheckMask) && expected && response == *expected;
        // Spent by a refused write too, so another attempt needs a new read.
        challengeGiven_ = false;
        if (!sound) {
            ++refusedWrites;
            Answer(link, "#-\r", kAnswerDelayMs);
            return;
        }
        serial = s;
        check = c;
        ++serialWrites;
        Answer(link, "#+\r", kAnswerDelayMs);
    } else if (l == "$029D") {
        ++presenceAnswers;
        Answer(link, "$8295\r\n", kAnswerDelayMs);
    } else if (l == "$0FFF009D") {
        ++restores;
        Answer(link, cfg_.confirmation, cfg_.restoreMs);
    }
}

std::unique_ptr<SimDevice> MakeApplicationDevice(const DeviceSpec& spec, const Settings& settings,
                                                 std::string& error) {
    ApplicationConfig c;
    for (const auto& [name, value] : spec.extra) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
        // Worked out before the name is known; a numeric option with a bad value then fails its
        // branch and ends in the common error.
        const bool number = !value.empty() && value[0] != '-' && errno == 0 && *end == '\0';
        if (name == "--baud" && number && (n == 19200 || n == 9600 || n == 4800)) {
            c.baud = static_cast<uint32_t>(n);
        } else if (name == "--serial" && number && n <= kCheckMask) {
            c.serial = static_cast<uint32_t>(n);
        } else if (name == "--check" && number && n <= kCheckMask) {
            c.check = static_cast<int64_t>(n);
        } else if (name == "--silent" && (value.empty() || value == "1")) {
            c.silent = true;
        } else {
            error = "bad application option " + name + (value.empty() ? "" : "=" + value);
            return nullptr;
        }
    }
    return std::make_unique<RunningApplication>(c, settings);
}

}  // namespace isp::sim
