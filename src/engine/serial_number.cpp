// The serial number of the devices that carry one: kept by the running
// firmware, not the flash, so it outlives every update. The firmware answers
// "#?" at 4800 baud with the number, its complement and a challenge; in the
// factory a new number is written with the answer to that challenge.

#include <optional>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/number_mixes.h"

namespace isp {

namespace {

constexpr uint32_t kSerialBaud = 4800;
constexpr int kMaxReads = 7;
constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr size_t kReplyLength = 23;
// "#", "+", the number and its check: what two reads of one device share.
constexpr size_t kStablePart = 14;
constexpr uint32_t kMaxSerial = 0xFFFFF;
constexpr uint32_t kCheckMask = 0xFFFFFF;
// The number shown as a highlighted value.
constexpr uint8_t kAttrValue = kAttrBlue | kAttrBold;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

uint32_t HexNumber(const std::string& t, size_t at, size_t digits) {
    uint32_t v = 0;
    for (size_t i = at; i < at + digits; ++i) {
        const char c = t[i];
        const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v << 4 | d;
    }
    return v;
}

// A whole number 1..0xFFFFF in decimal digits, nothing else.
std::optional<uint32_t> SerialNumberText(const std::string& t) {
    if (t.empty() || t.size() > 7) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v < 1 || v > kMaxSerial) return std::nullopt;
    return v;
}

}  // namespace

Place ProgrammingRun::SerialNumberStep() {
    if (!IsSerialNumberType(run_.DeviceType)) return Place::EndOfPass;
    // One write in a pass; after it the number is read back and shown.
    bool mayWrite = true;
    for (;;) {
        Add("Reading serial number");
        SerialRead read;
        if (!ReadSerialNumber(read)) {
            if (Aborted()) return Place::EndOfRun;
            Status("?", 4, kAttrNormal);
            return Place::EndOfRun;
        }
        Status("ok", 4, kAttrNormal);
        const bool valid = read.check == (read.serial ^ kCheckMask) && read.serial >= 1 && read.serial <= kMaxSerial;

        uint32_t number = 0;
        if (mayWrite && !NewSerialNumber(read, valid, number)) return Place::EndOfRun;
        if (number == 0) {
            Status("SN = " + (valid ? std::to_string(read.serial) : std::string("???")), 0,
                   valid ? kAttrValue : static_cast<uint8_t>(kAttrError));
            return Place::EndOfPass;
        }
        mayWrite = false;
        if (!WriteSerialNumber(number, read.challenge)) {
            if (Aborted()) return Place::EndOfRun;
            Status("?", 4, kAttrNormal);
            return Place::EndOfRun;
        }
        Status("ok", 4, kAttrNormal);
    }
}

// Two reads alike in their number and check make a read: a number damaged on
// the line never passes for the device's.
bool ProgrammingRun::ReadSerialNumber(SerialRead& read) {
    std::string previous;
    for (int attempt = 0; attempt < kMaxReads; ++attempt) {
        OpenAt(kSerialBaud, 'N');
        Drain(60);
        if (Aborted()) return false;
        link_.SendFrame("\xFF#?\r", 0);
        uint8_t buf[kReplyLength];
        const size_t got = link_.ReadReply(buf, kReplyLength, kReplyTimeoutMs);
        if (Aborted()) return false;
        const std::string reply(reinterpret_cast<const char*>(buf), got);
        const bool alike = !previous.empty() && reply.compare(0, kStablePart, previous, 0, kStablePart) == 0;
        previous = reply;
        if (got != kReplyLength || !alike) continue;
        bool sound = reply[0] == '#' && reply[1] == '+' && reply[kReplyLength - 1] == '\r';
        for (size_t i = 2; i + 1 < kReplyLength && sound; ++i) sound = IsHexDigit(reply[i]);
        if (!sound) continue;
        read.serial = HexNumber(reply, 2, 6);
        read.check = HexNumber(reply, 8, 6);
        read.challenge = HexNumber(reply, 14, 8);
        return true;
    }
    return false;
}

// In the factory a number is written: the one the command line gives
// ("SetSN=n" as its last word), or one the user enters when asked ("SetSN",
// or a number in the device that is not sound). Elsewhere it is only shown.
bool ProgrammingRun::NewSerialNumber(const SerialRead& read, bool valid, uint32_t& number) {
    number = 0;
    if (!loader_.FactoryMode()) return true;
    const std::vector<std::string>& words = s_.app.arguments;
    const std::string last = words.empty() ? std::string() : words.back();
    if (last.rfind("SetSN=", 0) == 0) {
        if (const std::optional<uint32_t> given = SerialNumberText(last.substr(6))) {
            number = *given;
            return true;
        }
    }
    if (valid && last != "SetSN") return true;
    const std::string prompt =
        valid ? "Enter new serial number:" : "Serial number in device is invalid. Enter new serial number:";
    for (;;) {
        std::string value = std::to_string(read.serial);
        if (!ctx_.host.InputText("Serial number", prompt, value)) return false;
        if (const std::optional<uint32_t> entered = SerialNumberText(value)) {
            number = *entered;
            return true;
        }
    }
}

bool ProgrammingRun::WriteSerialNumber(uint32_t number, uint32_t challenge) {
    Add("Writing serial number");
    std::string error;
    const std::optional<uint32_t> response = SerialResponse(challenge, ctx_.settings, &error);
    if (!response) {
        MissingSetting(error);
        return false;
    }
    const std::string frame =
        "#!" + HexDigits(number, 6) + HexDigits(number ^ kCheckMask, 6) + HexDigits(*response, 8) + "\r";
    link_.SendFrame(frame, 0);
    std::string last;
    return link_.WaitReply(kReplyTimeoutMs, [&](uint8_t b) {
        last.push_back(static_cast<char>(b));
        if (last.size() > 3) last.erase(0, last.size() - 3);
        return last == "#+\r";
    });
}

}  // namespace isp
