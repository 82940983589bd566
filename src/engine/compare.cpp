// Does the device hold the image? The comparison never reads the flash back:
// for every 128-byte block the loader is asked for a 4-byte check of what it
// holds there, and the program compares it with what it expects for the block
// (a table stored inside the image, a block hash, or the rolling check).

#include <algorithm>
#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/checks.h"
#include "platform/clock.h"

namespace isp {

namespace {

constexpr uint32_t kBlockCheckTimeoutMs = 1200;
constexpr int kTriesPerBlock = 5;
constexpr int kDifferencesToGiveUp = 3;
constexpr int kMaxRounds = 3;

// The record kinds answer one "I" with a check of their whole firmware; the
// multi-unit devices take long for their main unit.
uint32_t WholeCheckTimeoutMs(uint16_t type, uint8_t unit) {
    if (IsMultiUnitType(type)) return unit == 0 ? 20000 : (unit == 1 ? 4000 : 3000);
    return 3200;
}

// The block of the first 32 KiB that devices rewriting it keep to themselves.
constexpr uint32_t kRewrittenBlock = 127;

}  // namespace

void ProgrammingRun::ShowStep(std::string_view text) {
    std::string line(text);
    if (BlockKind() == kKindRecordAtStart && st_.UnitCount > 1)
        line += " " + std::to_string(s_.link.TargetUnit + 1) + "/" + std::to_string(st_.UnitCount);
    Add(line);
}

// Classic loaders of a few families time their flash operations by a value the
// program sends; a 24 MHz build of the firmware in the device runs its loader
// twice as fast, so the value doubles.
void ProgrammingRun::SetLoaderTiming(uint16_t n) {
    if (BlockKind() != kKindSized) return;
    const LoaderTiming timing = SizeClassRow(SizeClass()).timing;
    if (timing == LoaderTiming::Fixed) {
        link_.ExchangeCommand(std::string("Z\x08", 2), false, 0);
        return;
    }
    if (timing != LoaderTiming::ReloadValue) return;
    uint32_t value = n;
    if (st_.DeviceCrystal24MHz) value *= 2;
    const uint16_t reload = static_cast<uint16_t>(65536 - value);
    const char body[] = {static_cast<char>(0x8A), static_cast<char>(reload & 0xFF), static_cast<char>(reload >> 8)};
    link_.ExchangeCommand(std::string(body, 3), false, 0);
}

// The comparison asks the loader block by block; a block whose answer never
// comes valid starts the whole comparison again, a loader that keeps losing
// its way is given up.
bool ProgrammingRun::Compare_uP(bool verify, bool show, uint8_t route) {
    for (int rounds = 1;; ++rounds) {
        ShowStep(verify ? "Verifying" : "Comparing");
        SetLoaderTiming(5);
        if (Aborted()) return false;
        const CompareOutcome outcome = CompareBlocks(verify, route);
        if (outcome == CompareOutcome::Aborted) return false;
        if (outcome == CompareOutcome::LoaderLost) {
            if (!RetryAfterBadReply(rounds, kMaxRounds)) return false;
            continue;
        }
        const bool differs = outcome == CompareOutcome::Differs;
        if (show) Status(differs ? "new" : "the same", 4, kAttrNormal);
        return !differs;
    }
}

// One pass over the blocks: a block that differs is asked for again; three
// differences in a row end the comparison.
ProgrammingRun::CompareOutcome ProgrammingRun::CompareBlocks(bool verify, uint8_t route) {
    const uint16_t type = run_.DeviceType;
    const uint8_t kind = BlockKind();
    const uint8_t* img = Image();
    const CompareLayout& layout = CompareLayoutFor(kind == kKindSized ? SizeClass() : 0);
    const bool whole = kind == kKindRecordAtEnd || kind == kKindRecordAtStart;

    if (!verify && kind == kKindRecordAtStart) {
        // A unit's record that differs from the device's makes it new at once.
        const size_t at = static_cast<size_t>(s_.link.TargetUnit) * 128 + 64;
        if (st_.Device.Record.size() != 64 ||
            st_.Device.Record.compare(0, 64, reinterpret_cast<const char*>(img + at), 64) != 0)
            return CompareOutcome::Differs;
    }

    uint32_t blocks = verify ? layout.verifyBlocks : layout.blocks;
    uint32_t q = StartsAtBlock24(type) ? 24 : layout.firstBlock;
    if (whole) {
        blocks = 1;
        q = 0;
    }
    int differences = 0;
    while (q <= blocks - 1 && differences < kDifferencesToGiveUp) {
        if (!verify && layout.skipFirst != 0 && q >= layout.skipFirst && q <= layout.skipLast) q = layout.skipLast + 1;
        bool mismatch = false;
        bool done = false;
        for (int tries = 1; !done && tries <= kTriesPerBlock; ++tries) {
            uint8_t r[4] = {0, 0, 0, 0};
            uint8_t expected[4] = {0, 0, 0, 0};
            const bool valid = whole ? AskWholeCheck(route, r, expected, differences)
                                     : AskBlockCheck(layout, q, verify, r, expected);
            if (Aborted()) return CompareOutcome::Aborted;
            if (valid) {
                done = true;
            } else if (!RetryAfterBadReply(tries, 0)) {  // the block's own tries are limited above
                return CompareOutcome::Aborted;
            }
            if (valid && !(!verify && RewritesBlock127(type) && q == kRewrittenBlock)) {
                for (int i = 0; i < 4; ++i)
                    if (r[i] != expected[i]) mismatch = true;
            }
            panel_.AMprogress(static_cast<int32_t>(q), static_cast<int32_t>(blocks - 1), 1);
        }
        if (!done) return CompareOutcome::LoaderLost;
        if (mismatch) {
            ++differences;
        } else {
            differences = 0;
            ++q;
        }
    }
    return differences != 0 ? CompareOutcome::Differs : CompareOutcome::Same;
}

// The record kinds: one "I" answered with a check of the whole firmware (of the
// current unit). The multi-unit devices answer through frames of their own.
bool ProgrammingRun::AskWholeCheck(uint8_t route, uint8_t r[4], uint8_t expected[4], int& differences) {
    const uint16_t type = run_.DeviceType;
    const uint8_t* img = Image();
    link_.SendCommand("I", route);
    const uint8_t unit = s_.link.TargetUnit;
    const uint32_t t = WholeCheckTimeoutMs(type, unit);
    const bool multiUnit = IsMultiUnitType(type);
    size_t got = 0;
    run_.TimeoutMs = t;
    do {
        link_.TickTimers();
        panel_.AMprogress(static_cast<int32_t>(t - std::min(t, run_.TimeoutMs)), static_cast<int32_t>(t - 200), 1);
        uint8_t b;
        if (link_.ReceiveByte(b)) {
            // Only bytes of the "I" answer count.
            if (multiUnit && s_.link.LastReplyCommand != 'I') {
                got = 0;
                continue;
            }
            r[got++] = b;
        }
    } while (got < 4 && !run_.AbortFlag && run_.TimeoutMs >= 200);
    const bool valid = got == 4;
    // Their main unit and their third give one chance only.
    if (valid && multiUnit && unit != 1) differences = kDifferencesToGiveUp - 1;
    if (BlockKind() == kKindRecordAtEnd) {
        const int32_t base = s_.firmware.Image.BlockLength - 72;
        for (int i = 0; i < 4; ++i) expected[i] = base >= 0 ? img[base + i] : 0;
    } else {
        const size_t base = static_cast<size_t>(unit) * 128;
        for (int i = 0; i < 4; ++i) expected[i] = img[base + 11 - i];
    }
    return valid;
}

// A block check of the layout: "L" or "C" and the block's address, answered
// with four bytes; the expected value is the image's table entry, the block
// hash or the rolling check, as the layout says.
bool ProgrammingRun::AskBlockCheck(const CompareLayout& layout, uint32_t q, bool verify, uint8_t r[4],
                                   uint8_t expected[4]) {
    char letter = 'L';
    if (layout.letterLAlways)
        letter = 'L';
    else if (layout.letterCFromBlock != 0 && (q >= layout.letterCFromBlock || verify))
        letter = 'C';
    else if (verify && IsSecondStage(run_.DeviceType))
        letter = 'C';
    const BlockAddress a = AddressOfBlock(layout.addr, q);
    std::string request(1, letter);
    AppendAddress(request, layout.addr.bytes, a.address);
    link_.SendCommand(request, a.route);

    const uint8_t* block = Image() + static_cast<size_t>(q) * 128;
    const bool rolling = layout.expect == Expectation::Rolling;
    const bool byHash = layout.expect == Expectation::Hash || (layout.hashFromBlock != 0 && q >= layout.hashFromBlock) ||
                        (verify && layout.hashWhenVerifying);
    if (rolling) {
        RollingCheck rc;
        rc.c1 = 0x9B;
        rc.c2 = 0x45;
        for (int i = 0; i < 128; ++i) rc.Add(block[i]);
        expected[0] = rc.c1;
        expected[1] = rc.c2;
        expected[2] = static_cast<uint8_t>(~rc.c1);
        expected[3] = static_cast<uint8_t>(~rc.c2);
    } else if (byHash) {
        const uint32_t h = BlockHash(block, 128 * q + layout.hashSeedAdd);
        expected[0] = static_cast<uint8_t>(h >> 24);
        expected[1] = static_cast<uint8_t>(h >> 16);
        expected[2] = static_cast<uint8_t>(h >> 8);
        expected[3] = static_cast<uint8_t>(h);
    } else {
        const uint8_t* t = Image() + layout.tableAt + 4 * static_cast<size_t>(q);
        expected[0] = t[3];
        expected[1] = t[2];
        expected[2] = t[1];
        expected[3] = t[0];
    }

    const uint32_t started = ctx_.clock.NowMs();
    run_.TimeoutMs = kBlockCheckTimeoutMs;
    for (int i = 0; i < 4; ++i) {
        bool came = false;
        do {
            link_.TickTimers();
            came = link_.ReceiveByte(r[i]);
        } while (!came && !run_.AbortFlag && run_.TimeoutMs >= 200);
        if (!came) break;
    }
    bool valid = run_.TimeoutMs >= 200 && !run_.AbortFlag;
    if (!valid && !run_.AbortFlag) link_.CountMissedReply(started);
    if (valid && rolling) valid = r[2] == static_cast<uint8_t>(~r[0]) && r[3] == static_cast<uint8_t>(~r[1]);
    return valid;
}

}  // namespace isp
