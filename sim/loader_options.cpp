/*
 * Answers requests about a simulated processor's option registers, read-out protection and region
 * from state held in memory. The constructor settles the register group and the loader generation
 * from the size class and version, and TakeFirmware may later replace the option bytes. Serve then
 * passes a request to one handler, chosen by its first byte and the group. A handler returns true
 * when the request is dealt with, even if refused or left unanswered, and false to leave it to the
 * caller. Writes depend on earlier requests: keys must have been taken, protection removed, or the
 * last region challenge answered.
 */
#include "sim/loader_options.h"

#include <algorithm>

#include "core/flash_keys.h"
#include "link/number_mixes.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "sim/framed_device.h"

namespace isp::sim {

namespace {

// The memory key registers of the processors with option bytes: data memory
// (keys 0xAE, 0x56) and program memory (keys 0x56, 0xAE), at other addresses
// on the low-power series.
constexpr uint8_t kKeyPage = 0x50;
constexpr uint8_t kDataKeyPaired = 0x64, kProgramKeyPaired = 0x62;
constexpr uint8_t kDataKeyPlain = 0x53, kProgramKeyPlain = 0x52;
constexpr uint8_t kKeyA = 0xAE, kKeyB = 0x56;
constexpr uint8_t kProtectionRemoved = 0xAA;

// The option block as the loader writes it, and what it then reads.
constexpr uint8_t kOptionBlockTail[6] = {0xBB, 0x00, 0x00, 0x00, 0x03, 0xD9};
constexpr std::array<uint8_t, 6> kOptionBlockWritten = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr std::array<uint8_t, 6> kOptionBlockBlank = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr size_t kOptionBytesFromEnd = 11;  // of the BlockLength: they follow the version record
// 3 + 8 + 1 = 12 bytes, the same layout in a read reply and in a write.
constexpr size_t kRegionBlock = 12;         // "REG", eight bytes, 0xAA

// The caller must have checked that at + 3 lies inside b. Bytes 12 34 56 78 (hex) give 0x12345678
// here and 0x78563412 in LowFirst.
uint32_t HighFirst(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint32_t LowFirst(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace

LoaderOptions::LoaderOptions(const SizeClass& row, const std::string& loaderVersion,
                             const OptionRegisterConfig& c, const std::vector<uint8_t>& regionBytes,
                             const Settings* settings)
    : group_(row.options),
      plain_(row.optionBytes == OptionBytesKind::Plain),
      register3_(row.optionRegister3),
      settings_(settings) {
    // "5.03" becomes "503". Text of any other length counts as "000", which selects the old
    // register commands and no region.
    const std::string digits = loaderVersion.size() == 4 ? std::string{loaderVersion[0], loaderVersion[2],
                                                                         loaderVersion[3]}
                                                           : "000";
    // Both sides have three characters, so for digits the text comparison orders them like
    // numbers.
    oldLoader_ = digits < "200";
    regionLoader_ = digits >= "500";
    payloadLength_ = row.length - 4;
    readProtected = c.readProtected;
    // A configured vector counts only at its exact size; otherwise the default stays. The flag
    // keeps TakeFirmware from overwriting configured bytes.
    if (c.optionBytes.size() == optionBytes.size()) {
        std::copy(c.optionBytes.begin(), c.optionBytes.end(), optionBytes.begin());
        configuredBytes_ = true;
    }
    registers = {0x01, 0xF8, register3_};
    if (c.registers.size() == registers.size()) std::copy(c.registers.begin(), c.registers.end(), registers.begin());
    optionBlock = kOptionBlockWritten;
    if (c.optionBlock.size() == optionBlock.size())
        std::copy(c.optionBlock.begin(), c.optionBlock.end(), optionBlock.begin());
    protectionFlag = c.protectionFlag;
    region.fill(0xFF);
    if (regionBytes.size() == region.size()) std::copy(regionBytes.begin(), regionBytes.end(), region.begin());
    regionChallenge_ = c.regionChallenge;
    regionRefusals_ = c.regionRefusals;
}

// Copies seven bytes that end exactly where the payload ends: with a row length of 1000 the
// payload is 996 bytes and the copy covers 989 to 995. That is why a firmware of at least
// payloadLength_ bytes is long enough.
void LoaderOptions::TakeFirmware(const std::vector<uint8_t>& firmware) {
    if (group_ != OptionGroup::OptionBytes || configuredBytes_) return;
    if (payloadLength_ + 4 < kOptionBytesFromEnd || firmware.size() < payloadLength_) return;
    const size_t at = payloadLength_ + 4 - kOptionBytesFromEnd;
    std::copy_n(firmware.begin() + static_cast<std::ptrdiff_t>(at), optionBytes.size(), optionBytes.begin());
}

bool LoaderOptions::Serve(const Request& r, Responder& out, Effect& effect) {
    // Cleared first, so a caller that reuses its variable never sees the effect of an earlier
    // request.
    effect = Effect::None;
    const std::vector<uint8_t>& b = r.body;
    if (b.empty()) return false;
    // Tested before the group, so the region is served whatever registers the device has, even
    // none.
    if (b[0] == 0xDD) return ServeRegion(b, out);
    switch (group_) {
        case OptionGroup::OptionBytes: return ServeOptionBytes(b, out, effect);
        case OptionGroup::ThreeRegisters: return ServeThreeRegisters(b, out);
        case OptionGroup::OptionBlock: return ServeOptionBlock(b, out, effect);
        case OptionGroup::ProtectionFlag: return ServeProtectionFlag(b, out);
        case OptionGroup::None: break;
    }
    return false;
}

// Data and program memory have separate locks, opened by two '1' requests in either order. No
// handler here closes them again, and both '4' and '3' need both open.
bool LoaderOptions::ServeOptionBytes(const std::vector<uint8_t>& b, Responder& out, Effect& effect) {
    const uint8_t dataKey = plain_ ? kDataKeyPlain : kDataKeyPaired;
    const uint8_t programKey = plain_ ? kProgramKeyPlain : kProgramKeyPaired;
    switch (b[0]) {
        case '1': {
            // Two memory writes: the key register's address and value, twice.
            const std::vector<uint8_t> data = {'1', kKeyPage, dataKey, kKeyA, kKeyPage, dataKey, kKeyB};
            // The program lock takes the same two key values in the opposite order.
            const std::vector<uint8_t> program = {'1', kKeyPage, programKey, kKeyB, kKeyPage, programKey, kKeyA};
            if (b == data) dataUnlocked_ = true;
            else if (b == program) programUnlocked_ = true;
            else {
                out.Refuse();
                return true;
            }
            ++unlocks;
            out.Ack();
            return true;
        }
        case '5': {
            if (b.size() != 1) return false;
            std::vector<uint8_t> reply;
            const bool off = !readProtected;
            // The two kinds report protection with opposite values: with protection off, plain
            // sends 0x00 and paired sends 0xAA.
            reply.push_back(plain_ ? (off ? 0x00 : kProtectionRemoved) : (off ? kProtectionRemoved : 0x00));
            for (uint8_t v : optionBytes) {
                reply.push_back(v);
                // A paired register is followed by its complement, 0x0F by 0xF0, so the reply has
                // 17 bytes against 10 for the plain kind.
                if (!plain_) reply.push_back(static_cast<uint8_t>(~v));
            }
            // The check runs over the protection byte and the registers as sent, complements
            // included, so it must follow the loop.
            RollingCheck rc;
            rc.c1 = 0x9B;
            rc.c2 = 0x45;
            for (uint8_t x : reply) rc.Add(x);
            reply.push_back(rc.c1);
            reply.push_back(rc.c2);
            out.Raw(reply);
            return true;
        }
        case '4': {
            // The argument equals the byte that '5' reports once protection is off.
            const uint8_t argument = plain_ ? 0x00 : kProtectionRemoved;
            if (b.size() != 2 || b[1] != argument || !dataUnlocked_ || !programUnlocked_) {
                out.Refuse();
                return true;
            }
            readProtected = false;
            ++unprotects;
            out.Ack();
            return true;
        }
        case '3': {
            const size_t n = plain_ ? 7 : 14;
            // The size is tested first and guards the indexing below: the last pair is b[13] and
            // b[14] of 15 bytes. Protection must already have been removed with '4'.
            bool sound = b.size() == 1 + n && dataUnlocked_ && programUnlocked_ && !readProtected;
            for (size_t i = 0; sound && !plain_ && i < 7; ++i)
                sound = b[2 + 2 * i] == static_cast<uint8_t>(~b[1 + 2 * i]);
            if (!sound) {
                out.Refuse();
                return true;
            }
            // Kept before the copy overwrites it. Going from 0x20 to 0x10 starts the application;
            // an equal or higher value leaves the effect at None.
            const uint8_t before = optionBytes[0];
            for (size_t i = 0; i < 7; ++i) optionBytes[i] = b[1 + (plain_ ? i : 2 * i)];
            ++optionWrites;
            out.Ack();
            // A lower first register is taken by the processor only as it starts.
            if (before > optionBytes[0]) effect = Effect::StartApplication;
            return true;
        }
        default: return false;
    }
}

bool LoaderOptions::ServeThreeRegisters(const std::vector<uint8_t>& b, Responder& out) {
    if (b.size() == 5 && b[0] == 0xCC) {
        // The flash keys, least significant byte first; the loader acknowledges them.
        const uint32_t key = LowFirst(b, 1);
        // Key 1 then key 2 gives 2. A wrong key, or key 2 out of turn, resets to 0, and a repeated
        // key 1 falls back to 1, which locks the registers again.
        flashKeys_ = key == kFlashKey1 ? 1 : (key == kFlashKey2 && flashKeys_ == 1 ? 2 : 0);
        // False although the key was taken, because the caller sends the acknowledgement.
        return false;
    }
    if (b.size() != 1) return false;
    const uint8_t query = oldLoader_ ? 0xB1 : 0xA0;
    const uint8_t set1 = oldLoader_ ? 0xB2 : 0xA1;
    const uint8_t set3 = oldLoader_ ? 0xB3 : 0xA3;
    if (b[0] == query) {
        if (oldLoader_)
            out.Raw({registers[0], registers[2]});
        else
            out.Raw({registers[0], registers[1], registers[2]});
        return true;
    }
    if (b[0] != set1 && b[0] != 0xA2 && b[0] != set3) return false;
    if (flashKeys_ != 2) {
        out.Refuse();
        return true;
    }
    // The commands carry no value: each puts a fixed one into its register.
    if (b[0] == set1) registers[0] = 0x01;
    if (b[0] == 0xA2) registers[1] = 0xF8;
    if (b[0] == set3) registers[2] = register3_;
    ++registerWrites;
    out.Ack();
    return true;
}

bool LoaderOptions::ServeOptionBlock(const std::vector<uint8_t>& b, Responder& out, Effect& effect) {
    if (b.size() == 1 && b[0] == 0xB0) {
        out.Raw(std::vector<uint8_t>(optionBlock.begin(), optionBlock.end()));
        return true;
    }
    // 23 bytes are the command, four keys of four bytes, and the six-byte tail from b[17] on.
    if (b[0] != 0xB1 || b.size() != 23) return false;
    const bool keys = HighFirst(b, 1) == kFlashKey1 && HighFirst(b, 5) == kFlashKey2 && HighFirst(b, 9) == kFlashKey1 &&
                      HighFirst(b, 13) == kFlashKey2;
    // The write is never answered: the processor restarts with its new block.
    if (keys && std::equal(std::begin(kOptionBlockTail), std::end(kOptionBlockTail), b.begin() + 17)) {
        optionBlock = kOptionBlockWritten;
        ++optionBlockWrites;
        effect = Effect::PowerCycle;
    } else {
        // A wrong key or tail still costs the old block: it then reads as all 0xFF, and the
        // processor does not restart.
        optionBlock = kOptionBlockBlank;
    }
    return true;
}

bool LoaderOptions::ServeProtectionFlag(const std::vector<uint8_t>& b, Responder& out) {
    if (b.size() == 1 && b[0] == 0xA4) {
        // The reply itself is the answer: acknowledged means the flag is set, refused means it is
        // clear.
        if (protectionFlag)
            out.Ack();
        else
            out.Refuse();
        return true;
    }
    if (b[0] != 0xA5) return false;
    std::string error;
    const auto value = settings_ ? PeerProtectValue(*settings_, &error) : std::nullopt;
    // Without settings or a protect value the request is refused. The size test comes before the
    // comparison, so a short body is not read past its end.
    if (!value || b.size() != 1 + value->size() || !std::equal(value->begin(), value->end(), b.begin() + 1)) {
        out.Refuse();
        return true;
    }
    protectionFlag = true;
    ++protects;
    out.Ack();
    return true;
}

bool LoaderOptions::ServeRegion(const std::vector<uint8_t>& b, Responder& out) {
    if (!regionLoader_) return false;
    if (b.size() == 1) {
        ++regionReads;
        std::vector<uint8_t> reply(3 + region.size() + 1);
        reply[0] = 'R';
        reply[1] = 'E';
        reply[2] = 'G';
        std::copy(region.begin(), region.end(), reply.begin() + 3);
        reply.back() = 0xAA;
        out.Raw(reply);
        return true;
    }
    // 17 bytes: the command, the region block in b[1] to b[12], and the answer, high byte first,
    // in b[13] to b[16].
    if (b.size() != 1 + kRegionBlock + 4) return false;
    // A region block with the answer to the last challenge; whatever came, the
    // loader answers the challenge of the next write.
    ++regionWrites;
    const bool block = b[1] == 'R' && b[2] == 'E' && b[3] == 'G' && b[12] == 0xAA;
    const auto expected = settings_ ? RegionResponse(regionChallenge_, *settings_) : std::nullopt;
    const bool answered = expected && HighFirst(b, 1 + kRegionBlock) == *expected;
    if (block && answered) {
        // Only right answers use up a refusal: with two configured, the third right write is
        // stored. The reply looks the same either way, so only a read shows whether the region
        // changed.
        if (regionRefusals_ > 0)
            --regionRefusals_;
        else
            std::copy(b.begin() + 4, b.begin() + 12, region.begin());
    }
    // A xorshift step from a fixed start, so the challenges repeat from run to run. It comes after
    // the check, which still needs the old challenge.
    nextChallenge_ ^= nextChallenge_ << 13;
    nextChallenge_ ^= nextChallenge_ >> 17;
    nextChallenge_ ^= nextChallenge_ << 5;
    regionChallenge_ = nextChallenge_;
    out.Raw({static_cast<uint8_t>(regionChallenge_ >> 24), static_cast<uint8_t>(regionChallenge_ >> 16),
             static_cast<uint8_t>(regionChallenge_ >> 8), static_cast<uint8_t>(regionChallenge_)});
    return true;
}

}  // namespace isp::sim
