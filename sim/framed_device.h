#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/device_frames.h"
#include "sim/faults.h"

namespace isp {
class Settings;
}

namespace isp::sim {

struct DeviceOptions {
    Framing framing;
    uint32_t scrambleAddend = 0;         // [peer] scramble_addend, for scrambling classic loaders
    bool crc32FFPrefix = true;           // CRC-32 answers begin with 0xFF (and 0xE1/0xE2 0xFF when routed)
    uint8_t summedReplyCode = 0x81;      // first of the two bytes a summed answer has in place of 0x81
    std::optional<uint16_t> busAddress;  // answer only frames for this bus address; none = every frame
};

// The options of a device of `deviceType`, with the shared values it needs from
// the settings. False, with `error` naming the missing key, when one is absent.
bool OptionsForType(uint16_t deviceType, const Settings& settings, DeviceOptions& out, std::string& error,
                    bool directConnection = false);

// How a handler answers a request: each call sends one answer, framed the way
// the program's receiver for this device decodes it. "+" (done), "-" (refused)
// and "?" (loader waiting) are the one-byte answers every loader gives.
class Responder {
public:
    Responder(const Request& request, const DeviceOptions& options, DeviceLink& link, uint32_t delayMs)
        : request_(request), options_(options), link_(link), delayMs_(delayMs) {}

    void Ack() { Answer('+'); }
    void Refuse() { Answer('-'); }
    void Waiting() { Answer('?'); }
    // Bytes the program's receiver is to deliver. `command` is the command byte
    // of frame kinds that carry one (default: the request's).
    void Data(const std::vector<uint8_t>& bytes, int command = -1);
    // Exactly these bytes on the line, no frame (a deliberately broken answer,
    // a ready text, the bare bytes of raw-answering devices).
    void Raw(const std::vector<uint8_t>& bytes);
    // The answers that follow leave this much later.
    void Delay(uint32_t ms) { delayMs_ += ms; }

    int Answers() const { return answers_; }
    DeviceLink& Link() { return link_; }

    // The bytes one answer takes on the line for this device and request.
    static std::vector<uint8_t> Frame(const Request& request, const DeviceOptions& options, uint8_t oneByte);
    static std::vector<uint8_t> FrameData(const Request& request, const DeviceOptions& options,
                                          const std::vector<uint8_t>& bytes, int command);

private:
    void Answer(uint8_t oneByte);

    const Request& request_;
    const DeviceOptions& options_;
    DeviceLink& link_;
    uint32_t delayMs_;
    int answers_ = 0;
};

// The core of every simulated loader: a receiver for its frame kind, a list of
// handlers for the decoded requests, and the state they share. A device family
// is a FramedDevice (or a class derived from it) with its handlers; see
// sim/README.md. The device also plays the faults of its plan that belong to
// it: the reply delay, and the cable pulled or the power lost at a given step.
class FramedDevice : public SimDevice {
public:
    using Handler = std::function<bool(const Request&, Responder&)>;

    explicit FramedDevice(const DeviceOptions& options, const FaultPlan& plan = {});

    // Handlers are tried in the order they were added; the first that returns
    // true has dealt with the request.
    void AddHandler(Handler h) { handlers_.push_back(std::move(h)); }

    void OnByte(uint8_t b, DeviceLink& link) override;

    // Power: an unpowered device hears nothing and says nothing; power coming
    // back restarts it (receiver and scrambler reset, then OnPowerUp).
    void PowerOff() { powered_ = false; }
    void PowerOn(DeviceLink& link);
    bool Powered() const { return powered_; }

    // Requests handled so far (the step count of the fault plan) and all of them.
    uint32_t Steps() const { return steps_; }
    const std::vector<Request>& Log() const { return log_; }
    void SetLogging(bool on) { logging_ = on; }

    const DeviceOptions& Options() const { return options_; }
    DeviceOptions& MutableOptions() { return options_; }
    RequestReader& Reader() { return reader_; }
    const FaultPlan& Plan() const { return plan_; }

protected:
    // Whether a decoded frame is meant for this device (bus address).
    virtual bool IsForMe(const Request& r) const;
    // A request no handler took; by default the device stays silent.
    virtual void Unhandled(const Request&, Responder&) {}
    // After power comes back.
    virtual void OnPowerUp(DeviceLink&) {}

private:
    void Handle(Request& r, DeviceLink& link);

    DeviceOptions options_;
    FaultPlan plan_;
    RequestReader reader_;
    std::vector<Handler> handlers_;
    std::vector<Request> log_;
    bool logging_ = true;
    bool powered_ = true;
    uint32_t steps_ = 0;
};

// What the scripted device says to a request.
enum class AckAnswer { Ack, Refuse, Waiting, Silent };

// The acknowledged-command peer: answers every request with "+", or with what
// its script says for the next request ("+", "-", "?" or nothing). A classic
// loader with a scrambler also takes the scrambler hand-shake (five reset bytes,
// then 0xC4 and the state, answered "+") and descrambles what follows.
class AckDevice : public FramedDevice {
public:
    explicit AckDevice(const DeviceOptions& options, const FaultPlan& plan = {});

    // One character per request: '+', '-', '?', '.' (silence). False (script
    // unchanged) on any other character.
    bool SetScript(std::string_view answers);
    void Queue(AckAnswer a) { script_.push_back(a); }
    // What it says once the script has run out.
    AckAnswer afterScript = AckAnswer::Ack;

protected:
    void Unhandled(const Request& r, Responder& out) override;

private:
    std::vector<AckAnswer> script_;
    size_t next_ = 0;
};

}  // namespace isp::sim
