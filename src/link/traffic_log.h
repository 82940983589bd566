#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/frame_kinds.h"

namespace isp {

class Clock;
class Settings;

// Where the lines of the traffic log go. The front end installs one (a file);
// nothing below the window writes anywhere itself.
class TrafficSink {
public:
    virtual ~TrafficSink() = default;
    virtual void WriteLine(const std::string& line) = 0;
};

// Bytes of a frame (or of a command body, before it is framed) that carry a
// [peer] value or are made from one: the log shows the key in their place.
struct SecretSpan {
    size_t from = 0;
    size_t length = 0;
    std::string key;  // as the settings file names it: "[peer.phrase] 1"
};
using SecretSpans = std::vector<SecretSpan>;

// The record of every byte sent to and received from a device, for a support
// case. One line a frame:
//
//     <µs since the log began> <direction> <port> <speed> <kind> <bytes in hex>
//
// direction ">" sent, "<" received, "=" the line opened or closed; speed as
// baud and format ("19200 8N1"); kind the frame kind as the link framed or
// decoded it ("stuffed", "addressed" ...; "raw" for unframed bytes, "-" for
// bytes read past the decoder). A sent frame is one line even when it leaves in
// pieces; received bytes form a line until the decoder ends a frame, the
// program sends, or the line is quiet for a moment. Bytes of entry phrases,
// keys and other [peer] values stand as "<[peer.phrase] 1: 16 bytes>": those
// the link marks, and any value of the settings found in a line.
class TrafficLog {
public:
    TrafficLog(TrafficSink& sink, Clock& clock, const Settings& settings);
    ~TrafficLog();
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // ---- the serial port component ----
    void LineOpened(const std::string& port, const std::string& path, uint32_t baud, char parity);
    void LineClosed();
    // Every byte written passes here; those of a frame announced with Frame were
    // logged with it.
    void Written(const uint8_t* p, size_t n);
    void Read(uint8_t b);

    // ---- the link ----
    // A frame about to be written, whole, with its kind and its secret bytes.
    void Frame(std::string_view kind, std::string_view bytes, const SecretSpans& secrets);
    // The reply decoder of `kind` took the bytes read so far; `ended`: they made
    // a frame (or noise it dropped).
    void Decoded(std::string_view kind, bool ended);
    // One USB report, sent or received, with the secret bytes it carries.
    void UsbReport(bool sent, const uint8_t* p, size_t n, const SecretSpans& secrets = {});

    // Writes out the received bytes not yet on a line.
    void Flush();

    // The text of one record; the log's own lines are made with it.
    static std::string Format(uint64_t timeUs, char direction, const std::string& port, const std::string& speed,
                              std::string_view kind, std::string_view bytes, SecretSpans secrets);

private:
    struct Pattern {
        std::string key;
        std::string bytes;
    };
    void Emit(char direction, std::string_view kind, std::string_view bytes, SecretSpans secrets, uint64_t timeUs);
    // Adds a span for every settings value found in `bytes` outside the spans given.
    void FindSecrets(std::string_view bytes, SecretSpans& secrets) const;
    std::string Speed() const;
    uint64_t Now();

    TrafficSink& sink_;
    Clock& clock_;
    uint64_t startUs_;
    std::vector<Pattern> patterns_;

    std::string port_ = "-";
    uint32_t baud_ = 0;
    char parity_ = 'N';

    size_t announced_ = 0;  // bytes of logged frames still to be written
    std::string received_;  // read, not yet on a line
    std::string receivedKind_;
    uint64_t receivedAtUs_ = 0;
    uint64_t lastReadUs_ = 0;
};

// Logs a request frame of `kind` about to be written: the body's secret bytes
// (`bodySecrets`, body positions) where the frame carries them, through the
// check computed over them; `content` what the body is ("stuffed" ...).
void LogRequestFrame(TrafficLog& log, FrameKind kind, std::string_view frame, const SecretSpans& bodySecrets,
                     std::string_view content);

}  // namespace isp
