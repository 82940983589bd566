// Writing the flash through the loader: erase, blank check, block by block
// writing, verification, and the finishing commands. At most three attempts.

#include <string>

#include "core/device_registry.h"
#include "core/host.h"
#include "core/size_classes.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "core/flash_keys.h"
#include "engine/programming_run.h"
#include "engine/session.h"

namespace isp {

namespace {

constexpr int kMaxAttempts = 3;
constexpr int32_t kBlankScale = 8192;
constexpr uint32_t kBlankByteTimeoutMs = 3200;

// Loaders from version 5.00 on take other command codes for erase and write.
bool NewCommandSet(const std::string& loaderVersion) { return loaderVersion >= "500"; }

// The command byte followed by the value, highest byte first: 0x11223344 goes out as 11 22 33 44.
// LowFirst sends the same value as 44 33 22 11.
std::string HighFirst(char command, uint32_t v) {
    return {command, static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string LowFirst(char command, uint32_t v) {
    return {command, static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// Which unlock sequence a flash needs before it can be erased: the size
// class's, except where the device decides.
enum class Unlock { None, ProgramKeys, FlashKeys, FlashKeysReversed, OptionKeys, BlockUnlock };
// The device tests come first and win over the size class. Image kinds other than kKindSized have
// no size class to ask, so without a device rule they need no unlocking.
Unlock UnlockOf(uint16_t type, uint32_t cls, uint8_t kind) {
    if (UnlocksWithProgramKeys(type)) return Unlock::ProgramKeys;
    if (UnlocksWithFlashKeys(type)) return Unlock::FlashKeys;
    switch (kind == kKindSized ? SizeClassRow(cls).unlock : UnlockKind::None) {
        case UnlockKind::FlashKeys: return SkipsFlashKeys(type) ? Unlock::None : Unlock::FlashKeys;
        case UnlockKind::FlashKeysReversed: return Unlock::FlashKeysReversed;
        case UnlockKind::OptionKeys: return Unlock::OptionKeys;
        case UnlockKind::BlockUnlock: return Unlock::BlockUnlock;
        case UnlockKind::None: break;
    }
    return Unlock::None;
}

}  // namespace

// Runs one attempt per turn of the loop, in the order option check, scrambler, erase, blank check,
// write, comparison, finish. A "continue" starts the next attempt from the top; a return tells the
// caller by its Place where to go on.
Place ProgrammingRun::ProgramFlash() {
    const uint16_t type = run_.DeviceType;
    attempts_ = 0;
    writeFailed_ = false;
    for (;;) {
        st_.ProgrammingStarted = true;
        run_.KeepAliveTicks = 0;
        // Counted before the test, so the fourth turn ends the run. Only a flash that is not blank
        // or a comparison that differs uses up an attempt; other failures return at once.
        if (++attempts_ > kMaxAttempts) {
            if (writeFailed_) Add("");
            return Place::EndOfRun;
        }
        writeFailed_ = false;
        if (!KeepsStopWhileWriting(type) && (!IsSecondStage(type) || run_.AutoMode)) {
            // A half-written flash is worse than a finished one: the write runs to its end.
            ctx_.host.AllDisable(true);
        }

        // Asked again on every attempt. Three of the outcomes leave before this attempt reaches
        // Erase, because the pass ends or has to start again at an earlier place.
        switch (CheckOptionRegisters(true)) {
            case OptionCheck::Differs: return Place::EndOfPass;
            case OptionCheck::WrittenRestartProgramming: return Place::Transport;
            case OptionCheck::ProtectionWrittenRestartDevice: return Place::LoaderEntry;
            case OptionCheck::NothingToCheck:
            case OptionCheck::InOrder: break;
        }
        if (Aborted()) return Place::EndOfRun;
        link_.StartScrambler();
        if (Aborted()) return Place::EndOfRun;

        // Erase and BlankCheck work through the processors one after the other. WriteBlocks needs
        // no such count, since AddressOfBlock gives it a route for each block.
        const uint8_t units = IsTwoProcessorModel(st_.Loader.Model) ? 2 : 1;
        if (!WritesWithoutErase(type)) {
            if (!Erase(units)) return Place::EndOfRun;
            const Blank blank = BlankCheck(units);
            if (blank == Blank::Aborted) return Place::EndOfRun;
            if (blank == Blank::No) continue;
        }
        if (!WriteBlocks()) return Place::EndOfRun;
        if (IsVerifiedAfterWrite(type)) {
            const bool same = Compare_uP(true, false, 0);
            // Asked before the result is used, so that a comparison cut short by an abort is not
            // taken for a failed write.
            if (Aborted()) return Place::EndOfRun;
            if (!same) {
                Status("ERROR", 4, kAttrError);
                writeFailed_ = true;
                continue;
            }
        }
        Finish();
        if (Aborted()) return Place::EndOfRun;
        return Place::NextUnit;
    }
}

// Sends the unlock sequence as two commands, the second only if the first was not aborted. Returns
// false on an abort; a flash that needs no unlocking counts as success.
bool ProgrammingRun::UnlockFlash() {
    switch (UnlockOf(run_.DeviceType, SizeClass(), BlockKind())) {
        case Unlock::None: return true;
        case Unlock::ProgramKeys:
            link_.ExchangeCommand(HighFirst('(', kProgramKey1), false, 0);
            if (!Aborted()) link_.ExchangeCommand(HighFirst('T', kProgramKey2), false, 0);
            break;
        case Unlock::FlashKeys:
            link_.ExchangeCommand(HighFirst('(', kFlashKey1), false, 0);
            if (!Aborted()) link_.ExchangeCommand(HighFirst('T', kFlashKey2), false, 0);
            break;
        // Sends the same key pair as ProgramKeys, but with the lowest byte first.
        case Unlock::FlashKeysReversed:
            link_.ExchangeCommand(LowFirst('(', kProgramKey1), false, 0);
            if (!Aborted()) link_.ExchangeCommand(LowFirst('T', kProgramKey2), false, 0);
            break;
        case Unlock::OptionKeys:
            link_.ExchangeCommand(LowFirst('\xCC', kFlashKey1), false, 0);
            if (!Aborted()) link_.ExchangeCommand(LowFirst('\xCC', kFlashKey2), false, 0);
            st_.FlashUnlocked = true;
            break;
        case Unlock::BlockUnlock:
            link_.ExchangeCommand(std::string("(\x60", 2), false, 0);
            if (!Aborted()) link_.ExchangeCommand(std::string("T\xD0", 2), false, 0);
            break;
    }
    return !Aborted();
}

// Unlocks once, then sends the erase command to each unit as often as its size class asks. False
// means that the run has to end: an abort, or an erase list too long for a frame.
bool ProgrammingRun::Erase(uint8_t units) {
    const uint16_t type = run_.DeviceType;
    const uint32_t cls = SizeClass();
    const bool multiUnitSet = CarriesMultiUnitImage();
    if (units == 2)
        Add("Erasing 1/2");
    else
        ShowStep("Erasing");
    if (!UnlockFlash()) return false;
    // Counterpart of the 0x1D 0x00 command at the end of WriteBlocks. A repeated attempt sends it
    // again before erasing.
    if (LatchesFlash(type)) {
        link_.ExchangeCommand(std::string("\x1D\x12", 2), false, 0);
        if (Aborted()) return false;
        link_.Pause(175);
    }
    const isp::SizeClass& row = SizeClassRow(BlockKind() == kKindSized ? cls : 0);
    const int passes = BlockKind() == kKindSized ? row.erasePasses : 1;
    for (uint8_t unit = 0; unit < units; ++unit) {
        if (unit == 1) Add("Erasing 2/2");
        for (int pass = 0; pass < passes; ++pass) {
            SetLoaderTiming(16000);
            if (Aborted()) return false;
            std::string body(1, NewCommandSet(st_.Loader.Version) ? '\x8B' : 'k');
            if (row.eraseArgument != 0) body.push_back(static_cast<char>(row.eraseArgument));
            const uint8_t target = s_.link.TargetUnit;
            if (BlockKind() == kKindRecordAtStart && Image()[63] == 0) {
                // The unit's erase list: a count and that many sector numbers.
                const uint8_t* entry = Image() + 128 * static_cast<size_t>(target) + 12;
                body.append(reinterpret_cast<const char*>(entry), 1 + static_cast<size_t>(entry[0]));
                if (body.size() > link_.CommandRoom(unit)) {
                    // Cut to fit a frame it would erase something else; no image
                    // this device takes has such a list.
                    Add("Damaged firmware image: the erase list of unit " + std::to_string(target + 1) +
                        " does not fit a frame");
                    Status("ERROR", 4, kAttrError);
                    return false;
                }
            }
            // BlankCheck uses this value for its time limit and in its request to unit 0, so it
            // has to be set during the erase. Other targets leave the earlier value in place.
            if (target == 0 && multiUnitSet) s_.link.EraseBlocks = Image()[13];
            link_.ExchangeCommand(body, true, unit);
            if (Aborted()) return false;
        }
        Status("ok", 4, kAttrNormal);
    }
    return true;
}

// The loader checks that the flash is blank and reports its progress with dots;
// '+' ends the check as blank, '-' as not blank.
ProgrammingRun::Blank ProgrammingRun::BlankCheck(uint8_t units) {
    const uint16_t type = run_.DeviceType;
    const uint32_t cls = BlockKind() == kKindSized ? SizeClass() : 0;
    const isp::SizeClass& row = SizeClassRow(cls);
    const bool multiUnitSet = CarriesMultiUnitImage();
    if (units == 2)
        Add("Blank checking 1/2");
    else
        ShowStep("Blank checking");
    SetLoaderTiming(5);
    if (Aborted()) return Blank::Aborted;

    uint32_t limit = kBlankByteTimeoutMs;
    // 40 blocks give 40 * 50 + 1000 = 3000 ms; a count of 0 stands for 256 and gives 13800 ms. The
    // long check below is tested last and so replaces either value.
    if (IsMultiUnitType(type)) limit = (s_.link.EraseBlocks == 0 ? 256u : s_.link.EraseBlocks) * 50 + 1000;
    if (HasLongBlankCheck(type)) limit = 13000;

    for (uint8_t unit = 0; unit < units; ++unit) {
        if (unit == 1) Add("Blank checking 2/2");
        uint16_t step = row.write.blankStep;
        // The step only moves the progress bar: at 128 per dot, 64 dots fill the scale of 8192.
        if (units == 2) step = unit == 0 ? 128 : 2;
        panel_.AMprogress(0, kBlankScale, 1);
        std::string request(1, '\x95');
        uint8_t route = unit;
        if (row.eraseArgument != 0) {
            request.push_back(static_cast<char>(row.eraseArgument));
            route = 0;
        } else if (multiUnitSet) {
            // Only unit 0 is sent the block count. For a multi-unit set, as for a request with an
            // erase argument, the route is 0.
            if (s_.link.TargetUnit == 0) request.push_back(static_cast<char>(s_.link.EraseBlocks));
            route = 0;
        }
        link_.SendCommand(request, route);

        int32_t count = 0;
        bool blank = false;
        // The time limit starts afresh with each answer of the loader, a dot or
        // '+'. Other bytes do not keep the check alive: a device that lost its
        // power meanwhile announces its restarted loader every second, for ever.
        run_.TimeoutMs = limit;
        for (;;) {
            uint8_t b = 0;
            bool came = false;
            do {
                link_.TickTimers();
                // Until a byte comes the bar shows the time used. The min keeps the unsigned
                // subtraction from wrapping, and the scale is limit - 200 because the wait gives
                // up with less than 200 ms left.
                panel_.AMprogress(static_cast<int32_t>(limit - std::min(limit, run_.TimeoutMs)),
                                  static_cast<int32_t>(limit - 200), 1);
                came = link_.ReceiveByte(b);
            } while (!came && !run_.AbortFlag && run_.TimeoutMs >= 200);
            if (Aborted()) return Blank::Aborted;
            // Silence until the time limit is treated like '-': the flash does not count as blank.
            if (!came || b == '-') break;
            if (b == '.') count += step;
            if (b == '+') count = 0;
            if (b == '.' || b == '+') run_.TimeoutMs = limit;
            panel_.AMprogress(count, kBlankScale, 1);
            // Only the loader's own answers end the check: a stray byte before
            // the first dot must not pass for "blank".
            if (count == 0 && b == '+') {
                blank = true;
                break;
            }
        }
        if (!blank) {
            // Lets the loader's remaining output run out, so that it is not read as the answer to
            // the next attempt's commands.
            link_.WaitQuiet();
            return Aborted() ? Blank::Aborted : Blank::No;
        }
        Status("ok", 4, kAttrNormal);
    }
    return Blank::Yes;
}

// First settles which blocks to write and where their data lies in the image, then sends them one
// by one. In the layout, "blocks" is the end of the range and not a count: with firstBlock 24 and
// blocks 512, blocks 24 to 511 are visited.
bool ProgrammingRun::WriteBlocks() {
    const uint16_t type = run_.DeviceType;
    const uint8_t kind = BlockKind();
    const uint32_t cls = kind == kKindSized ? SizeClass() : 0;
    const uint8_t* img = Image();
    ShowStep(IsSecondStage(type) ? "Writing to memory" : "Programming");
    SetLoaderTiming(65);
    if (Aborted()) return false;

    // Where the blocks come from and where they go.
    WriteLayout layout = WriteLayoutFor(cls);
    size_t dataOffset = static_cast<size_t>(layout.firstBlock) * 128;
    uint32_t headerBlocks = 0;
    size_t headerOffset = 0;
    if (kind == kKindRecordAtEnd) {
        layout = WriteLayout{};
        layout.addr.bytes = AddrBytes::High3;
        const int32_t len = s_.firmware.Image.BlockLength;
        // The last 72 bytes are not written. A length of 65608 leaves 65536 bytes, or 512 blocks;
        // a part of a block at the end is dropped, and 72 bytes or fewer give no blocks.
        layout.blocks = len > 72 ? static_cast<uint32_t>((len - 72) / 128) : 0;
        dataOffset = 0;
    } else if (kind == kKindRecordAtStart) {
        layout = WriteLayout{};
        layout.addr.bytes = AddrBytes::High3;
        const uint32_t unit = s_.link.TargetUnit;
        const uint8_t mode = img[63];
        if (mode == 1) {
            const uint32_t last = st_.UnitCount - 1u;
            // This mode writes from the image start to the end of the last unit. If that unit
            // starts at 4096 and has 10 blocks, the end is 5376, or 42 blocks. The sum is 64 bits
            // wide so that large table values cannot wrap before the cap to the working image.
            const uint64_t end = ImageDword(128 * last) + 128ull * ImageDword(128 * last + 4);
            layout.blocks = static_cast<uint32_t>(std::min<uint64_t>(end / 128, WorkingImage::Size() / 128));
            dataOffset = 0;
        } else {
            dataOffset = ImageDword(128 * unit);
            layout.blocks = ImageDword(128 * unit + 4);
            // In this mode the unit's own table entry is sent ahead of its data. One header block
            // and 40 data blocks make 41 in all, the header first.
            if (mode == 2) {
                headerBlocks = (unit == 0 && HasThreeHeaderBlocks(type)) ? 3 : 1;
                headerOffset = 128 * unit;
            }
        }
        layout.blocks += headerBlocks;
    }
    if (StartsAtBlock24(type)) {
        layout.firstBlock = 24;
        // Skipped blocks move the image offset along too, to 3072. A kKindRecordAtStart image
        // keeps the offset worked out above.
        if (kind != kKindRecordAtStart) dataOffset = 24 * 128;
    }

    // Erased flash reads as 0xFF, so a block of nothing but 0xFF can be left out, unless the image
    // kind, size class or device calls for every block.
    const bool everyBlock = kind != kKindSized || SizeClassRow(cls).writesBlankBlocks || WritesEveryBlock(type);
    const char prefix = NewCommandSet(st_.Loader.Version) ? '\x83' : '#';
    for (uint32_t q = layout.firstBlock; q < layout.blocks; ++q) {
        const uint8_t* data;
        const bool header = q - layout.firstBlock < headerBlocks;
        if (header) {
            data = img + headerOffset + 128 * static_cast<size_t>(q - layout.firstBlock);
        } else {
            // Checked before the block is read, so a layout that reaches past the working image
            // ends the write. The offset moves on for blocks that are then skipped as well, which
            // keeps data and block number in step.
            if (dataOffset + 128 > WorkingImage::Size()) return false;
            data = img + dataOffset;
            dataOffset += 128;
        }
        bool blank = true;
        for (int i = 0; i < 128 && blank; ++i) blank = data[i] == 0xFF;
        if (header || everyBlock || !blank) {
            const BlockAddress a = AddressOfBlock(layout.addr, q);
            std::string body(1, prefix);
            AppendAddress(body, layout.addr.bytes, a.address);
            body.append(reinterpret_cast<const char*>(data), 128);
            link_.ExchangeCommand(body, false, a.route);
            if (Aborted()) return false;
        }
        panel_.AMprogress(static_cast<int32_t>(q), static_cast<int32_t>(layout.blocks - 1), 1);
    }
    if (LatchesFlash(type)) {
        // The length is given because the zero byte would otherwise end the string after one
        // character.
        link_.ExchangeCommand(std::string("\x1D\x00", 2), false, 0);
        if (Aborted()) return false;
        link_.Pause(800);
    }
    Status("ok", 4, kAttrNormal);
    return true;
}

// Sends the closing command the size class asks for, if any. An abort returns before the result
// fields are set, so a pass counts as written only when every step went through.
void ProgrammingRun::Finish() {
    const uint16_t type = run_.DeviceType;
    const FinishKind finish = SizeClassRow(BlockKind() == kKindSized ? SizeClass() : 0).finish;
    if (finish == FinishKind::CopyIntoPlace && !SkipsCopyIntoPlace(type)) {
        // These loaders copy the written image into place on "2".
        link_.ExchangeCommand("2", false, 0);
        if (Aborted()) return;
    }
    Status("ok", 4, kAttrNormal);
    if (finish == FinishKind::LockOptions) {
        link_.ExchangeCommand(std::string("\xCC" "V\xAE", 3), false, 0);
        if (Aborted()) return;
    }
    if (finish == FinishKind::LockWithKeys) {
        std::string body(1, '\xCC');
        // LowFirst puts a command byte in front, which substr drops. The body is 0xCC and the two
        // four-byte keys, nine bytes in one command.
        body += LowFirst('\0', kFlashKey1).substr(1);
        body += LowFirst('\0', kFlashKey2).substr(1);
        link_.ExchangeCommand(body, false, 0);
        if (Aborted()) return;
    }
    st_.SecondStage = IsSecondStage(type);
    passResult_ = true;
    written_ = true;
}

}  // namespace isp
