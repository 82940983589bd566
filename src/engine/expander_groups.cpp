// Bus expanders updated in groups of one type: each expander of the group is
// prepared on its own, then one broadcast erase, broadcast block writes driven by
// what each expander says it still needs, one broadcast restart, and a check of
// every expander's firmware on its own. A block several expanders need goes out
// once.

#include <string>
#include <vector>

#include "core/device_registry.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/expander_state.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "link/expander_frames.h"

namespace isp {

namespace {

constexpr uint32_t kEraseLoadMs = 8200;
constexpr uint32_t kEraseShownMs = 8000;
constexpr uint32_t kListenEndMs = 200;
constexpr uint32_t kBlockPauseLoadMs = 250;
constexpr uint32_t kSlowBlockPauseLoadMs = 320;
constexpr uint32_t kBlocksNeededMs = 500;
constexpr uint32_t kCheckValueMs = 6000;
constexpr int kRestartSteps = 60;
constexpr uint32_t kBlockSize = 128;
constexpr uint32_t kShownBlocks = 8192;
// A healthy expander answers within a few repeats and asks for a block again
// only after a damaged write; these bounds end the work on one that does not,
// so the others of its group are still updated.
constexpr int kMaxRepeatedRequests = 20;
constexpr int kMaxCheckValueRequests = 5;
constexpr int kMaxSameBlockRequests = 8;
constexpr int kMaxBadReplies = 5;
// The lone module's loader, back after the restart: identified as at entry.
constexpr int kModuleEqualReplies = 3;
constexpr int kMaxModuleRequests = 120;

}  // namespace

void ProgrammingRun::ProgramExpanderGroups() {
    ExpanderState& ex = s_.expanders;
    std::vector<bool> pending(kExpanderAddresses, false);
    for (const CheckItem& it : ex.Choice)
        if (it.enabled && it.checked) pending[static_cast<size_t>(it.number)] = true;

    for (;;) {
        // The next group: the type of the first ticked expander still pending.
        uint16_t type = 0;
        for (const CheckItem& it : ex.Choice)
            if (it.enabled && it.checked && pending[static_cast<size_t>(it.number)]) {
                type = ex.Table[static_cast<size_t>(it.number)].Type;
                break;
            }
        if (type == kNoDeviceType) return;
        std::vector<uint16_t> group;
        for (const CheckItem& it : ex.Choice) {
            const auto a = static_cast<uint16_t>(it.number);
            if (it.enabled && it.checked && pending[a] && ex.Table[a].Type == type) group.push_back(a);
        }
        const ExpanderFamily* family = ExpanderFamilyOf(type);
        LoadImage(static_cast<int16_t>(type));
        if (run_.DeviceType != type || !family) {
            // The image of this type could not be loaded: nothing of the group is touched.
            for (uint16_t a : group) {
                pending[a] = false;
                ex.Table[a].Result = kExitError;
            }
            continue;
        }
        const int n = static_cast<int>(group.size());
        std::vector<bool> prepared(kExpanderAddresses, false);

        // Preparation, one expander after the other; the lone module needs none.
        int k = 0;
        if (family->loneModule)
            for (uint16_t a : group) prepared[a] = true;
        else
            Add("Preparing");
        for (uint16_t a : family->loneModule ? std::vector<uint16_t>{} : group) {
            s_.link.BusAddress = a;
            prepared[a] = true;
            panel_.AMprogress(k++, n - 1, 1);
            link_.ExchangeCommand(std::string("\xF1\xAA", 2), false, 0);
            if (run_.StopPressed) return;
            if (Aborted()) {
                // The retry was declined: this expander fails, the others go on.
                run_.AbortFlag = false;
                run_.TimeoutMs = 0;
                prepared[a] = false;
                pending[a] = false;
                ex.Table[a].Result = kExitError;
            }
        }
        if (!family->loneModule) Status("ok", 4, kAttrNormal);
        bool anyPrepared = false;
        for (uint16_t a : group) anyPrepared = anyPrepared || prepared[a];
        if (!anyPrepared) continue;

        // One erase for the whole group; no expander answers a broadcast.
        s_.link.BusAddress = ex.BroadcastAddress;
        Add("Erasing");
        const uint8_t keepAlive = run_.KeepAliveTicks;
        run_.KeepAliveTicks = 0;
        link_.SendFrame(std::string(1, '\x8B'), 0);
        run_.TimeoutMs = kEraseLoadMs;
        // The lone module says when it has erased.
        while (run_.TimeoutMs >= kListenEndMs && !(family->loneModule && Acknowledged())) {
            link_.TickTimers();
            if (Aborted()) return;
            panel_.AMprogress(static_cast<int32_t>(kEraseLoadMs - run_.TimeoutMs), kEraseShownMs, 1);
        }
        Status("ok", 4, kAttrNormal);
        if (keepAlive != 0) run_.KeepAliveTicks = 1;

        uint32_t blockTotal = 0;
        const int32_t length = s_.firmware.Image.BlockLength;
        if (BlockKind() == kKindRecordAtEnd)
            blockTotal = length > 72 ? static_cast<uint32_t>(length - 72) / kBlockSize : 0;
        else if (BlockKind() == kKindRecordAtStart)
            blockTotal = ImageDword(0) / kBlockSize + ImageDword(4);
        // A block total that reaches past the working image cannot be sent.
        const uint32_t fits = static_cast<uint32_t>(WorkingImage::Size() / kBlockSize);
        if (blockTotal > fits) blockTotal = fits;
        std::vector<bool> broadcast(kShownBlocks, false);
        int marked = 0;
        ShowStep(IsSecondStage(type) ? "Writing to memory" : "Programming");

        // The writes: each expander in turn says which blocks it still needs.
        for (uint16_t a : group) {
            if (!pending[a]) continue;
            const bool done = WriteExpanderBlocks(a, blockTotal, broadcast, marked);
            if (run_.StopPressed) return;
            if (Aborted()) {
                run_.AbortFlag = false;
                run_.TimeoutMs = 0;
            }
            pending[a] = false;
            ex.Table[a].Result = done ? kExitUpdated : kExitError;
        }

        // One restart for the whole group.
        Status("ok", 4, kAttrNormal);
        s_.link.BusAddress = ex.BroadcastAddress;
        Add("Restarting");
        link_.SendFrame(std::string(1, '\xF4'), 0);
        if (family->loneModule) {
            // The module's loader comes back and is compared like a device's.
            const bool back = IdentifyLoader(true, 0, kModuleEqualReplies, kMaxModuleRequests);
            if (run_.StopPressed) return;
            uint32_t& result = ex.Table[ex.BroadcastAddress].Result;
            if (back) {
                Status("ok", 4, kAttrNormal);
                if (Compare_uP(true, false, 0)) {
                    Status("ok", 4, kAttrNormal);
                    continue;
                }
            }
            if (run_.StopPressed) return;
            result = kExitError;
            run_.AbortFlag = true;
            return;
        }
        for (int i = 0; i < kRestartSteps; ++i) {
            panel_.AMprogress(i, kRestartSteps - 1, 1);
            link_.WaitMs(family->restartStepMs, true);
            if (Aborted()) return;
        }
        Status("ok", 4, kAttrNormal);

        // Each expander's firmware check value against the image's.
        Add("Verifying");
        std::string expected;
        const uint8_t* img = Image();
        if (BlockKind() == kKindRecordAtEnd && length >= 72)
            expected.assign(reinterpret_cast<const char*>(img) + length - 72, 4);
        else
            expected = {static_cast<char>(img[11]), static_cast<char>(img[10]), static_cast<char>(img[9]),
                        static_cast<char>(img[8])};
        k = 0;
        for (uint16_t a = 0; a < kExpanderAddresses; ++a) {
            if (!prepared[a]) continue;
            panel_.AMprogress(k++, n - 1, 1);
            if (ex.Table[a].Result == kExitError) continue;
            s_.link.BusAddress = a;
            std::string reply;
            const bool answered =
                RequestReply("I", false, 4, reply, true, kCheckValueMs, kMaxCheckValueRequests);
            if (run_.StopPressed) return;
            if (Aborted()) {
                run_.AbortFlag = false;
                run_.TimeoutMs = 0;
            }
            if (!answered || reply.substr(0, 4) != expected) ex.Table[a].Result = kExitError;
        }
        Status("ok", 4, kAttrNormal);
    }
}

// A "+" has come in from the lone module.
bool ProgrammingRun::Acknowledged() {
    uint8_t b = 0;
    while (link_.ReceiveByte(b))
        if (b == '+') return true;
    return false;
}

// Asks the expander at `address` which blocks it still needs and broadcasts
// them, until it needs nothing more. False when it stops answering, keeps asking
// for the same block, or asks for a block the image does not have.
bool ProgrammingRun::WriteExpanderBlocks(uint16_t address, uint32_t blockTotal, std::vector<bool>& broadcast,
                                         int& marked) {
    const ExpanderState& ex = s_.expanders;
    const uint8_t* img = Image();
    const uint32_t pauseLoad = s_.port.CBslow.checked ? kSlowBlockPauseLoadMs : kBlockPauseLoadMs;
    uint32_t lastFirst = UINT32_MAX;
    int same = 0, bad = 0;
    const bool lone = ExpanderFamilyOf(run_.DeviceType)->loneModule;
    for (;;) {
        s_.link.BusAddress = address;
        std::string reply;
        if (!RequestReply(std::string(1, '\xF2'), false, 3, reply, true, kBlocksNeededMs, kMaxRepeatedRequests))
            return false;
        const auto need = DecodeBlocksNeeded(reply.substr(0, 3), blockTotal);
        if (!need) {
            if (++bad >= kMaxBadReplies) return false;
            continue;
        }
        bad = 0;
        if (need->count == 0) return true;
        if (need->first == lastFirst) {
            if (++same >= kMaxSameBlockRequests) return false;
        } else {
            same = 0;
            lastFirst = need->first;
        }
        for (uint32_t i = 0; i < need->count; ++i) {
            const uint32_t block = need->first + i;
            if (block < kShownBlocks && !broadcast[block]) {
                broadcast[block] = true;
                ++marked;
            }
            panel_.AMprogress(marked, static_cast<int32_t>(blockTotal), 1);
            const uint32_t at = block * kBlockSize;
            std::string body;
            body.reserve(4 + kBlockSize);
            body.push_back('\x83');
            body.push_back(static_cast<char>(at >> 16));
            body.push_back(static_cast<char>(at >> 8));
            body.push_back(static_cast<char>(at));
            body.append(reinterpret_cast<const char*>(img) + at, kBlockSize);
            s_.link.BusAddress = ex.BroadcastAddress;
            link_.SendFrame(body, 0);
            // The lone module acknowledges each block; the keep-alive need not remind it.
            if (lone && run_.KeepAliveTicks != 0) run_.KeepAliveTicks = 1;
            run_.TimeoutMs = pauseLoad;
            while (run_.TimeoutMs >= kListenEndMs && !(lone && Acknowledged())) {
                link_.TickTimers();
                if (Aborted()) return false;
            }
        }
    }
}

}  // namespace isp
