// The command sender over serial or USB, and what is built on it: the
// acknowledged exchange with its retry question, the scrambler start, the
// keep-alive and the speed change.
#include "link/link.h"

#include "core/device_registry.h"

#include <algorithm>
#include <cstdint>

#include "core/host.h"
#include "core/settings.h"
#include "core/status_panel.h"
#include "core/text.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "link/tamrs.h"
#include "platform/clock.h"

namespace isp {

namespace {

// Classic frames are cut into pieces the serial component and the VG converter
// take in one go.
constexpr size_t kClassicPieceLimit = 248;

// The units behind a multi-unit device's main unit take their frames after a
// routing byte.
constexpr uint8_t kUnit1Route = 0xE1, kUnit2Route = 0xE2;

// The scrambler-start frame every classic loader listens for.
constexpr uint8_t kScramblerStartFrame[] = {0x00, 0x00, 0x01, 0x00, 0xBA};
constexpr uint8_t kScramblerSeedCommand = 0xC4;
constexpr int kScramblerStartAttempts = 3;
constexpr uint32_t kScramblerStartPauseMs = 125;
constexpr uint32_t kReplyWaitMs = 1200;

constexpr uint32_t kWaitEndMs = 200;  // standard waits end below this

constexpr int kExchangeAttempts = 4;
// The drain after a failed exchange: at most this many bytes, for at most this long.
constexpr int kRetryDrainBytes = 65536;
constexpr uint32_t kRetryDrainMs = 250;
constexpr int kIdentifyRuns = 6;

constexpr uint16_t kKeepAliveThreshold = 46, kKeepAliveRestart = 1;
constexpr uint16_t kLongKeepAliveThreshold = 601, kLongKeepAliveRestart = 551;
constexpr uint32_t kKeepAliveDrainMs = 80;

constexpr uint32_t kRecordImageLongMs = 18000;
constexpr uint32_t kFourSecondLongMs = 4000;
constexpr uint32_t kEraseBlockMs = 2000;
constexpr uint32_t kUnit1LongMs = 6000, kUnit2LongMs = 15000;

}  // namespace

void Link::FailSetting(const std::string& text) {
    host_.Panel().AMadd(text);
    host_.Panel().AMstatus("ERROR", 4, kAttrError);
    run_.AbortFlag = true;
}

namespace {

// The spans of a body that moves `by` bytes on (a prefix put before it), within
// a body of at most `limit` bytes.
SecretSpans Shifted(const SecretSpans& secrets, size_t by, size_t limit) {
    SecretSpans r;
    for (const SecretSpan& s : secrets) {
        const size_t from = s.from + by, to = std::min(s.from + s.length + by, limit);
        if (from < to) r.push_back({from, to - from, s.key});
    }
    return r;
}

}  // namespace

size_t Link::CommandRoom(uint8_t route) const {
    if (link_.BlockKind == 2) route = link_.TargetUnit;
    // The multi-unit frames carry 0xFF in front of the body, and a routing pair before that.
    if (!UsbLink() && IsCrc32FrameType(FramingType())) return kMaxBody - 1 - (route == 1 || route == 2 ? 2 : 0);
    return kMaxBody;
}

void Link::SendCommand(std::string_view body, uint8_t route, const SecretSpans& secrets) {
    if (body.size() > CommandRoom(route)) {
        // A command cut short would tell the device something else; it is not sent.
        FailSetting("A command of " + std::to_string(body.size()) + " bytes does not fit the device's frame");
        return;
    }
    if (run_.KeepAliveTicks != 0) run_.KeepAliveTicks = 1;
    if (link_.BlockKind == 2) route = link_.TargetUnit;

    if (UsbLink()) {
        Usb().Send(body, UsbMultiReport(), IsUsbStuffedRoutedType(run_.DeviceType), secrets);
        return;
    }
    const uint16_t ft = FramingType(), dt = run_.DeviceType;
    if (SendsFramedCommandByFramingType(ft) || SendsFramedCommandByDeviceType(dt)) {
        SendFrame(body, 0, secrets);
        return;
    }
    if (IsCrc32FrameType(ft)) {
        // The main unit listens to frames beginning 0xFF; the units behind it take
        // theirs after 0xFF 0xE1 or 0xFF 0xE2.
        uint8_t buf[kMaxBody + 3];
        size_t k = 0;
        if (route == 1 || route == 2) {
            buf[k++] = kFrameMarker;
            buf[k++] = route == 1 ? kUnit1Route : kUnit2Route;
        }
        buf[k++] = kFrameMarker;
        std::copy(BytesOf(body), BytesOf(body) + body.size(), buf + k);
        k += body.size();
        SendFrame(ViewOf(buf, k), 0, Shifted(secrets, k - body.size(), kMaxBody));
        link_.LastRoute = route;
        return;
    }
    if (SendsPlainCommandByFramingType(ft) || SendsPlainCommandByDeviceType(dt)) {
        SendFrame(body, 0, secrets);
        return;
    }
    uint32_t addend = 0;
    if (link_.ScramblerOn) {
        std::string error;
        auto a = PeerU32(settings_, peer::kScrambleAddend, &error);
        if (!a) {
            FailSetting(error);
            return;
        }
        addend = *a;
    }
    SendClassic(body, route, addend, secrets);
}

void Link::SendClassic(std::string_view body, uint8_t route, uint32_t addend, const SecretSpans& secrets) {
    const std::string_view content = link_.ScramblerOn ? "stuffed scrambled" : "stuffed";
    FrameBuffer piece;
    // Positions count the bytes of the whole frame; a secret runs from its first
    // byte through the check, which is computed over it.
    size_t pieceStart = 0, bodyIndex = 0;
    std::vector<size_t> secretStart(secrets.size(), SIZE_MAX);
    auto inPiece = [&](size_t frameEnd) {
        SecretSpans r;
        for (size_t i = 0; i < secrets.size(); ++i) {
            const size_t from = std::max(secretStart[i], pieceStart), to = std::min(frameEnd, pieceStart + piece.Size());
            if (secretStart[i] != SIZE_MAX && from < to) r.push_back({from - pieceStart, to - from, secrets[i].key});
        }
        return r;
    };
    auto scramble = [&](uint8_t b) {
        for (size_t i = 0; i < secrets.size(); ++i)
            if (bodyIndex == secrets[i].from && secrets[i].length != 0) secretStart[i] = pieceStart + piece.Size();
        if (!link_.ScramblerOn) return b;
        ScrambleStep s = Scramble(link_.ScramblerState, addend, b);
        link_.ScramblerState = s.state;
        return s.byte;
    };
    auto cutPiece = [&] {
        ++bodyIndex;
        if (piece.Size() <= kClassicPieceLimit) return;
        SendFrame(piece.View(), 0, inPiece(SIZE_MAX), content);
        pieceStart += piece.Size();
        piece.Clear();
    };
    BuildStuffedFrame(body, [&](uint8_t b) { piece.Put(b); }, scramble, cutPiece);
    // The frame ends in 00 "i", after the check.
    const SecretSpans last = inPiece(pieceStart + piece.Size() - 2);
    if (route == 1 && (body.empty() || static_cast<uint8_t>(body[0]) != kUnit1Route)) {
        // The unit behind the main one gets the whole frame as the body of a
        // command routed to it.
        std::string routed(1, static_cast<char>(kUnit1Route));
        routed += piece.View().substr(0, kMaxBody - 1);
        SendCommand(routed, 0, Shifted(last, 1, kMaxBody));
        return;
    }
    SendFrame(piece.View(), 0, last, content);
}

void Link::ExchangeCommand(std::string_view body, bool longOperation, uint8_t route) {
    const uint16_t dt = run_.DeviceType;
    ++link_.Tally.exchanges;
    for (;;) {
        std::string errors = "Errors:";
        bool success = false;
        int attempts = 0;
        do {
            // A loader that missed a frame may have lost the scrambler state too.
            if (attempts != 0) StartScrambler();
            ++attempts;
            ++link_.Tally.exchangeAttempts;
            SendCommand(body, route);

            uint32_t t = longOperation ? LongTimeoutMs(link_.ImageSizeClass) : ShortTimeoutMs(link_.ImageSizeClass);
            if (longOperation) {
                if (link_.BlockKind == 1 || link_.BlockKind == 2) t = kRecordImageLongMs;
                if (IsCrc32FrameType(dt)) {
                    const uint32_t blocks = link_.EraseBlocks == 0 ? 256u : link_.EraseBlocks;
                    t = link_.TargetUnit == 0 ? blocks * kEraseBlockMs
                                              : (link_.TargetUnit == 1 ? kUnit1LongMs : kUnit2LongMs);
                }
                if (HasFourSecondLongOperations(dt)) t = kFourSecondLongMs;
            }

            if (longOperation && IsCrc32FrameType(dt) && link_.TargetUnit == 1) {
                // This unit answers a long operation only once it is done, with its
                // loader identification.
                for (int runNo = 1; runNo <= kIdentifyRuns && !success && !run_.AbortFlag; ++runNo) {
                    host_.Panel().AMprogress(runNo, kIdentifyRuns, 1);
                    success = IdentifyLoader && IdentifyLoader();
                }
            } else {
                const uint32_t waitStart = clock_.NowMs();
                run_.TimeoutMs = t;
                do {
                    TickTimers();
                    if (longOperation)
                        host_.Panel().AMprogress(static_cast<int32_t>(t - std::min(t, run_.TimeoutMs)),
                                                 static_cast<int32_t>(t), 1);
                    uint8_t b;
                    if (ReceiveByte(b)) {
                        if (errors.size() + 5 <= kMaxText) errors += " 0x" + HexDigits(b, 2);
                        if (b == '+') success = true;
                    }
                } while (!success && !run_.AbortFlag && run_.TimeoutMs >= kWaitEndMs);
                if (!success && !run_.AbortFlag) {
                    ++link_.Tally.missedAcks;
                    link_.Tally.missedAckMs += WrapSub(clock_.NowMs(), waitStart);
                }
            }
        } while (!success && !run_.AbortFlag && attempts < kExchangeAttempts);

        if (!success) {
            ++link_.Tally.retryQuestions;
            std::string question = "Error - try again ?";
            if (ShowsErrorBytes(link_.ImageSizeClass)) question += "\n\n" + errors;
            if (!run_.StopPressed &&
                !AskUser(host_, question, BoxKind::Confirm, run_.AnswerCounters[kRetryAnswerCounter])) {
                run_.TimeoutMs = 0;
                run_.AbortFlag = true;
                run_.StopPressed = true;
            }
            // Whatever the device still sends is dropped before the next try,
            // within bounds: a line that broke reads nothing for ever.
            uint8_t b;
            const uint32_t drainStart = clock_.NowMs();
            for (int i = 0; i < kRetryDrainBytes && !link_.LineLost; ++i) {
                if (ReceiveByte(b)) continue;
                if (rs_.LineFailed() || WrapSub(clock_.NowMs(), drainStart) >= kRetryDrainMs) break;
            }
        }
        if (success || run_.AbortFlag) return;
    }
}

bool Link::StartScrambler() {
    link_.ScramblerOn = true;
    if (UsbLink() || UsesNoScrambler(run_.DeviceType)) {
        link_.ScramblerOn = false;
        return true;
    }
    std::string error;
    auto advance = PeerU32(settings_, peer::kScramblerAdvance, &error);
    if (!advance) {
        FailSetting(error);
        return false;
    }
    bool acknowledged = false;
    const bool slow = NeedsSlowScramblerStart(run_.DeviceType);
    const uint32_t started = clock_.NowMs();
    // Its own reply waits count as the time of the scrambler start.
    const LinkTally before = link_.Tally;
    ++link_.Tally.scramblerStarts;
    for (int attempt = 0; attempt < 4; ++attempt) {
        link_.ScramblerOn = false;
        for (int i = 0; i < kScramblerStartAttempts; ++i) {
            SendFrame(ViewOf(kScramblerStartFrame, sizeof kScramblerStartFrame), 0);
            if (slow) Pause(kScramblerStartPauseMs);
        }
        link_.ScramblerState += *advance;
        const uint32_t s = link_.ScramblerState;
        const uint8_t seed[] = {kScramblerSeedCommand, static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                                static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
        // The state goes out in the clear; it carries the advance, a shared value.
        SendCommand(ViewOf(seed, sizeof seed), 0, {{1, 4, PeerKeyLabel("peer", peer::kScramblerAdvance)}});
        uint8_t answer = 0;
        bool got = WaitReply(kReplyWaitMs, [&](uint8_t b) {
            answer = b;
            return true;
        });
        acknowledged = got && answer == '+';
        if (acknowledged || run_.AbortFlag) break;
    }
    link_.ScramblerOn = true;
    link_.Tally.missedReplies = before.missedReplies;
    link_.Tally.missedReplyMs = before.missedReplyMs;
    link_.Tally.scramblerStartMs += WrapSub(clock_.NowMs(), started);
    return acknowledged;
}

void Link::KeepAliveStep() {
    if (run_.KeepAliveTicks == 0) return;
    const bool longPeriod = HasLongKeepAlive(run_.DeviceType);
    const uint16_t threshold = longPeriod ? kLongKeepAliveThreshold : kKeepAliveThreshold;
    const uint16_t after = longPeriod ? kLongKeepAliveRestart : kKeepAliveRestart;
    ++run_.KeepAliveTicks;
    if (run_.KeepAliveTicks < threshold) return;
    // A loader left alone falls back to the application; "Y" keeps it waiting.
    run_.TimeoutMs = 0;
    SendCommand("Y", 0);
    run_.KeepAliveTicks = after;
    const uint32_t start = clock_.NowMs();
    do {
        Step(start + kKeepAliveDrainMs, true);
        uint8_t b;
        ReceiveByte(b);
    } while (WrapSub(clock_.NowMs(), start) < kKeepAliveDrainMs);
}

bool Link::SetSpeed(uint32_t baud, char parity) {
    const char p = parity == 'E' ? 'E' : (parity == 'O' ? 'O' : 'N');
    return rs_.RSinitbps(baud, p);
}

}  // namespace isp
