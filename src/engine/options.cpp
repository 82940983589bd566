// Option registers (option bytes) of the device's processor: read-out
// protection and hardware configuration that must match what the image needs.
// Four kinds of processor, each with the loader commands of its own; which one
// a device has follows from the size class of its image.

#include <algorithm>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "core/flash_keys.h"
#include "engine/programming_run.h"
#include "engine/region_argument.h"
#include "engine/session.h"
#include "link/checks.h"
#include "link/peer_settings.h"

namespace isp {

namespace {

constexpr uint32_t kQueryTimeoutMs = 1200;
constexpr int kQueryAttempts = 3;
// Protection cycles of the protection-flag loaders before the flag is written.
constexpr int kProtectionCycles = 3;
constexpr uint32_t kBetweenCyclesMs = 125;
// A device that takes a write but never shows it taken is given up after this
// many writes of one kind in one check, rather than written for ever.
constexpr int kMaxWrites = 3;

// The option bytes the image needs follow its version record.
constexpr int32_t kOptionBytesFromEnd = 11;
constexpr int kOptionBytes = 7;

// What the option block reads when it is as the firmware needs it.
constexpr uint8_t kOptionBlockInOrder[6] = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
// Registers 1 and 2 of the three-register processors.
constexpr uint8_t kRegister1 = 0x01;
constexpr uint8_t kRegister2 = 0xF8;

constexpr uint8_t kProtectionRemoved = 0xAA;

// The option registers of a device: its size class's group, unless the device
// has none of them.
OptionGroup OptionGroupOf(uint32_t sizeClass, uint16_t type) {
    const OptionGroup g = SizeClassRow(sizeClass).options;
    if (g == OptionGroup::OptionBlock && LacksOptionBlock(type)) return OptionGroup::None;
    if (g == OptionGroup::ProtectionFlag && LacksProtectionFlag(type)) return OptionGroup::None;
    return g;
}

// The option bytes reply ends with the rolling check of the loader's own start
// values over everything before it.
bool RollingChecked(const uint8_t* r, size_t n) {
    RollingCheck rc;
    rc.c1 = 0x9B;
    rc.c2 = 0x45;
    for (size_t i = 0; i + 2 < n; ++i) rc.Add(r[i]);
    return r[n - 2] == rc.c1 && r[n - 1] == rc.c2;
}

bool AnyReply(const uint8_t*, size_t) { return true; }

void PutHighFirst(std::string& body, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(v >> shift));
}

}  // namespace

std::vector<PeerKey> ProgrammingRun::PeerKeysAroundWrite() const {
    std::vector<PeerKey> keys;
    const uint16_t type = run_.DeviceType;
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    if (!HasNoOptionCheck(type) && OptionGroupOf(cls, type) == OptionGroup::ProtectionFlag)
        keys.push_back({"peer", std::string(peer::kProtectValue)});
    if (IsSerialNumberType(type)) {
        for (std::string_view k : {peer::kSerialMixKey, peer::kSerialMixAddend, peer::kSerialMixRounds})
            keys.push_back({"peer", std::string(k)});
    }
    if (TakesRegionWrite(type) && RegionArgument(s_.app.arguments)) {
        for (std::string_view k : {peer::kRegionMixKey, peer::kRegionMixAddend, peer::kRegionMixRounds})
            keys.push_back({"peer", std::string(k)});
    }
    return keys;
}

OptionCheck ProgrammingRun::CheckOptionRegisters(bool write) {
    const uint16_t type = run_.DeviceType;
    if (HasNoOptionCheck(type)) return OptionCheck::NothingToCheck;
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    switch (OptionGroupOf(cls, type)) {
        case OptionGroup::OptionBytes: return CheckOptionBytes(write);
        case OptionGroup::ThreeRegisters: return CheckThreeRegisters(write);
        case OptionGroup::OptionBlock: return CheckOptionBlock(write);
        case OptionGroup::ProtectionFlag: return CheckProtectionFlag(write);
        case OptionGroup::None: break;
    }
    return OptionCheck::NothingToCheck;
}

bool ProgrammingRun::QueryOptions(std::string_view query, size_t n, uint8_t* reply,
                                  bool (*valid)(const uint8_t*, size_t)) {
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        link_.SendCommand(query, 0);
        const size_t got = link_.ReadReply(reply, n, kQueryTimeoutMs);
        if (Aborted()) return false;
        if (got == n && valid(reply, n)) return true;
    }
    return false;
}

OptionCheck ProgrammingRun::OptionsInOrder(bool errorShown) {
    if (!errorShown) Status("ok", 4, kAttrNormal);
    return OptionCheck::InOrder;
}

// Option bytes read with "5": a protection byte, then the seven registers
// (plain, or each followed by its complement). A protected device is
// unprotected first; only then may its registers be written.
OptionCheck ProgrammingRun::CheckOptionBytes(bool write) {
    const isp::SizeClass& row = SizeClassRow(SizeClass());
    const bool plain = row.optionBytes == OptionBytesKind::Plain;
    Add("Option registers");
    if (write) {
        // The two-key unlock of the processor's data memory and program memory.
        const char dataKey = plain ? '\x53' : '\x64';
        const char programKey = plain ? '\x52' : '\x62';
        link_.ExchangeCommand(std::string{'1', '\x50', dataKey, '\xAE', '\x50', dataKey, '\x56'}, false, 0);
        if (Aborted()) return OptionCheck::Differs;
        link_.ExchangeCommand(std::string{'1', '\x50', programKey, '\x56', '\x50', programKey, '\xAE'}, false, 0);
        if (Aborted()) return OptionCheck::Differs;
    }
    if (ReadsNoOptionBytes(run_.DeviceType)) {
        Status("?", 4, kAttrNormal);
        return OptionCheck::NothingToCheck;
    }

    const int32_t length = s_.firmware.Image.BlockLength;
    if (length < kOptionBytesFromEnd) return OptionCheck::Differs;
    const uint8_t* wanted = Image() + (length - kOptionBytesFromEnd);
    const size_t n = plain ? 10 : 17;
    const int pairs = std::min<int>(row.optionPairsCompared, kOptionBytes);
    bool unprotected = false;
    int unprotects = 0, writes = 0;
    for (;;) {
        uint8_t r[17] = {};
        if (!QueryOptions("5", n, r, RollingChecked)) return OptionCheck::Differs;
        const bool protectedNow = plain ? r[0] == kProtectionRemoved : r[0] != kProtectionRemoved;
        if (protectedNow) {
            if (!write) return OptionCheck::Differs;
            if (++unprotects > kMaxWrites) {
                Status("ERROR", 4, kAttrError);
                return OptionCheck::Differs;
            }
            link_.ExchangeCommand(std::string{'4', plain ? '\x00' : static_cast<char>(kProtectionRemoved)}, false, 0);
            if (Aborted()) return OptionCheck::Differs;
            unprotected = true;
            Status("protected", 4, kAttrNormal);
            Add("");
            continue;
        }

        bool differ = false;
        if (plain) {
            for (int i = 0; i < kOptionBytes; ++i) differ = differ || r[1 + i] != wanted[i];
        } else {
            for (int i = 0; i < pairs; ++i) {
                const uint8_t value = r[1 + 2 * i], complement = r[2 + 2 * i];
                differ = differ || complement != static_cast<uint8_t>(~value) || value != wanted[i];
            }
        }
        if (!differ) return OptionsInOrder(false);
        if (!write) return OptionCheck::Differs;
        if (!unprotected) {
            // A device that was never protected keeps its registers: they
            // cannot be written, and the firmware is written all the same.
            Status("ERROR", 4, kAttrError);
            return OptionsInOrder(true);
        }
        if (++writes > kMaxWrites) {
            Status("ERROR", 4, kAttrError);
            return OptionCheck::Differs;
        }
        const uint8_t first = r[1];
        std::string body = "3";
        for (int i = 0; i < kOptionBytes; ++i) {
            body.push_back(static_cast<char>(wanted[i]));
            if (!plain) body.push_back(static_cast<char>(~wanted[i]));
        }
        link_.ExchangeCommand(body, false, 0);
        if (Aborted()) return OptionCheck::Differs;
        Status("written", 4, kAttrNormal);
        Add("");
        if (first <= wanted[0]) continue;
        // The processor takes a lower first register only after a restart: the
        // pass starts again from the link.
        if (!run_.AutoMode)
            AskUser(ctx_.host, "Programming must restart in order to unprotect device.", BoxKind::Info,
                    run_.AnswerCounters[kAnswerUnprotectRestart]);
        return OptionCheck::WrittenRestartProgramming;
    }
}

// Three registers the loader reads with one query (two bytes from loaders
// before 2.00, whose register 2 always holds 0xF8) and sets one by one after
// the flash is unlocked.
OptionCheck ProgrammingRun::CheckThreeRegisters(bool write) {
    const uint8_t wanted3 = SizeClassRow(SizeClass()).optionRegister3;
    const bool old = st_.Loader.Version < "200";
    Add("Option registers");
    uint8_t r[3] = {};
    if (!QueryOptions(old ? "\xB1" : "\xA0", old ? 2 : 3, r, AnyReply)) return OptionCheck::Differs;
    const uint8_t value[3] = {r[0], old ? kRegister2 : r[1], old ? r[1] : r[2]};
    if (value[0] == kRegister1 && value[1] == kRegister2 && value[2] == wanted3) return OptionsInOrder(false);
    if (!write) return OptionCheck::Differs;
    if (!st_.FlashUnlocked) {
        if (!UnlockFlash()) return OptionCheck::Differs;
        st_.FlashUnlocked = true;
    }
    if (value[0] != kRegister1) {
        link_.ExchangeCommand(old ? "\xB2" : "\xA1", false, 0);
        if (Aborted()) return OptionCheck::Differs;
    }
    if (value[1] != kRegister2) {
        link_.ExchangeCommand("\xA2", false, 0);
        if (Aborted()) return OptionCheck::Differs;
    }
    if (value[2] != wanted3) {
        link_.ExchangeCommand(old ? "\xB3" : "\xA3", false, 0);
        if (Aborted()) return OptionCheck::Differs;
    }
    Status("protected", 4, kAttrNormal);
    Add("");
    return OptionsInOrder(false);
}

// An option block of six bytes. Writing it restarts the processor, so the
// block goes out without waiting for an answer and the loader is caught again
// as the device comes back.
OptionCheck ProgrammingRun::CheckOptionBlock(bool write) {
    Add("Option registers");
    uint8_t r[6] = {};
    if (!QueryOptions("\xB0", 6, r, AnyReply)) return OptionCheck::Differs;
    if (std::equal(r, r + 6, kOptionBlockInOrder)) return OptionsInOrder(false);
    if (!write) return OptionCheck::Differs;
    std::string body = "\xB1";
    for (int i = 0; i < 2; ++i) {
        PutHighFirst(body, kFlashKey1);
        PutHighFirst(body, kFlashKey2);
    }
    body += std::string("\xBB\x00\x00\x00\x03\xD9", 6);
    link_.SendCommand(body, 0);
    Status("protected", 4, kAttrNormal);
    Add("Restarting");
    st_.RestartEntry = true;
    return OptionCheck::ProtectionWrittenRestartDevice;
}

// A protection flag: the loader answers "+" while the device is protected as
// its firmware needs. It may take a moment to say so, hence the cycles.
OptionCheck ProgrammingRun::CheckProtectionFlag(bool write) {
    Add("Option registers");
    int protects = 0;
    for (;;) {
        bool protectedNow = false;
        for (int cycle = 0; cycle < kProtectionCycles && !protectedNow; ++cycle) {
            uint8_t answer = 0;
            if (!QueryOptions("\xA4", 1, &answer, AnyReply)) return OptionCheck::Differs;
            protectedNow = answer == '+';
            if (!protectedNow) {
                link_.WaitMs(kBetweenCyclesMs, true);
                if (Aborted()) return OptionCheck::Differs;
            }
        }
        if (protectedNow) return OptionsInOrder(false);
        if (!write) return OptionCheck::Differs;
        if (++protects > kMaxWrites) {
            Status("ERROR", 4, kAttrError);
            return OptionCheck::Differs;
        }
        std::string error;
        const auto value = PeerProtectValue(ctx_.settings, &error);
        if (!value) {
            MissingSetting(error);
            return OptionCheck::Differs;
        }
        std::string body = "\xA5";
        body.append(reinterpret_cast<const char*>(value->data()), value->size());
        link_.ExchangeCommand(body, false, 0);
        if (Aborted()) return OptionCheck::Differs;
        Status("protected", 4, kAttrNormal);
        Add("");
    }
}

}  // namespace isp
