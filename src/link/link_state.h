#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/frame_kinds.h"

namespace isp {

// The decoded reply bytes waiting for the engine. Indices wrap from 1023 to 0;
// empty when both are equal.
struct ReplyRing {
    static constexpr uint16_t kSize = 1024;
    std::array<uint8_t, kSize> bytes{};
    uint16_t write = 0;
    uint16_t read = 0;

    bool Empty() const { return write == read; }
    void Clear() { write = read = 0; }
    // A reader that falls more than 1023 bytes behind loses the oldest bytes,
    // not the whole ring.
    void Push(uint8_t b) {
        bytes[write] = b;
        write = static_cast<uint16_t>((write + 1) % kSize);
        if (write == read) read = static_cast<uint16_t>((read + 1) % kSize);
    }
    bool Pop(uint8_t& b) {
        if (Empty()) return false;
        b = bytes[read];
        read = static_cast<uint16_t>((read + 1) % kSize);
        return true;
    }
};

// The frame being received (every frame kind but hex-text): at most 255 bytes.
struct ReceiveBuffer {
    static constexpr uint16_t kCapacity = 255;
    std::array<uint8_t, kCapacity> bytes{};
    uint16_t length = 0;

    void Clear() { length = 0; }
    void DropFront(uint16_t n = 1) {
        if (n >= length) { length = 0; return; }
        for (uint16_t i = n; i < length; ++i) bytes[i - n] = bytes[i];
        length = static_cast<uint16_t>(length - n);
    }
};

// USB side of the link: the reassembled reply the USB input handler leaves for
// the byte receiver, and the request under construction.
struct UsbLinkState {
    static constexpr int32_t kReplySize = 1023;
    std::array<uint8_t, kReplySize> ReplyBuffer{};  // UsbReplyBuffer
    int32_t ReadPosition = 0;
    int32_t ByteCount = 0;    // bytes still to deliver
    int32_t NextSequence = 0; // next expected report of a sequenced reply

    // Request of the sequenced devices: a 16-bit big-endian count, then the bytes.
    static constexpr uint16_t kOutputSize = 1024;
    std::array<uint8_t, kOutputSize> OutputBuffer{};
    uint16_t OutputCount = 0;

    // Switches of the run driver: stuffed layout for sequenced requests; the next
    // request carries 0xFF 0xFF in place of its count (then cleared).
    bool Stuffing = false;
    bool FirstReportMarker = false;

    // Output report length of the chosen device, report id included; set by
    // whoever opens the device (0 = unknown: the report is as long as its body).
    uint16_t OutputReportLength = 0;
};

// Where a run's time went on replies that did not come: kept for the
// benchmarks and tests that look at a run from outside; the run never reads it.
struct LinkTally {
    uint32_t exchanges = 0;         // ExchangeCommand calls
    uint32_t exchangeAttempts = 0;  // their attempts, each a request sent
    uint32_t missedAcks = 0;      // exchange attempts that waited out their time-out without "+"
    uint64_t missedAckMs = 0;     // the time those attempts waited
    uint32_t retryQuestions = 0;  // exchanges that ended in the retry question
    uint32_t missedReplies = 0;   // other standard reply waits that ended by their time-out
    uint64_t missedReplyMs = 0;
    uint32_t scramblerStarts = 0;
    uint64_t scramblerStartMs = 0;
    uint32_t quietWaits = 0;
    uint64_t quietWaitMs = 0;
};

// The shared state of the device link: frames, scrambler, reply ring, timing.
// One per session.
struct LinkState {
    uint16_t BusAddress = 0;
    ReceiveBuffer Receive;
    uint8_t RawByteCount = 0;
    ReplyRing Ring;
    std::array<uint8_t, 1024> HexText{};  // position p (from 1) at index p - 1
    uint16_t HexTextCount = 0;
    uint8_t LastReplyCommand = 0;
    bool ExpectFFPrefix = false;
    uint8_t LastRoute = 0;
    std::string PendingSBody;  // at most 255 bytes
    bool ScramblerOn = false;
    uint32_t ScramblerState = 0;

    UsbLinkState Usb;
    PassFraming Framing;

    // Set by the run driver from the loaded image.
    uint8_t TargetUnit = 0;   // 0 main unit, 1 behind 0xE1, 2 behind 0xE2
    uint8_t EraseBlocks = 0;  // 0 stands for 256
    uint8_t BlockKind = 0;    // 2 = RecordAtStart: every command routed by TargetUnit
    uint32_t ImageSizeClass = 0;  // BlockLength of an image without version record; 0 = none

    uint32_t LastTick = 0;
    bool LastTickValid = false;
    bool InputTaken = false;  // a byte came in since the previous time step
    size_t InputSeen = 0;     // received bytes untaken at the previous time step

    // While set, every time step looks at the serial line and ends the run when
    // it has gone (hung up, the device node removed, an I/O error). The run
    // driver sets it for the steps where the device must stay on its line, and
    // clears it where the device may leave it on purpose (a restart).
    bool WatchLine = false;
    // The line was lost during this run: nothing more is sent or drained.
    bool LineLost = false;

    // Where the run's time went on replies that did not come.
    LinkTally Tally;
};

}  // namespace isp
