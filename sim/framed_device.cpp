/*
 * Turns received bytes into requests and sends back framed answers. OnByte feeds the reader, drops
 * requests for other bus addresses and passes the rest to Handle, which counts them, plays the
 * planned faults, takes the scrambler hand-shake and then tries the handlers, with Unhandled as
 * the last resort. Answers go through a Responder, which wraps them for the request's frame kind
 * and sends them with the delay. AckDevice adds no handler of its own and answers from a script in
 * Unhandled.
 */
#include "sim/framed_device.h"

#include "core/settings.h"
#include "link/peer_settings.h"

namespace isp::sim {

namespace {

// The scrambler hand-shake of the classic loaders: 0xC4 and the new state,
// least significant byte first.
constexpr uint8_t kScramblerStartCommand = 0xC4;

// An S answer that carries data: the fixed header, then a sixth byte that is
// neither "Y" nor "W" (which would add a byte of their own), then the data.
std::vector<uint8_t> SData(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> r(std::begin(kSReplyHeader), std::end(kSReplyHeader));
    r.push_back(0x00);
    r.insert(r.end(), bytes.begin(), bytes.end());
    return r;
}

}  // namespace

bool OptionsForType(uint16_t deviceType, const Settings& settings, DeviceOptions& out, std::string& error,
                    bool directConnection) {
    // The old contents of out are gone even when the call fails; the addend is looked up only for
    // framings with a scrambler.
    out = DeviceOptions{};
    out.framing = FramingOfType(deviceType, directConnection);
    if (out.framing.scrambler) {
        auto addend = PeerU32(settings, peer::kScrambleAddend, &error);
        if (!addend) return false;
        out.scrambleAddend = *addend;
    }
    return true;
}

// ---------------------------------------------------------------- answers

std::vector<uint8_t> Responder::Frame(const Request& rq, const DeviceOptions& o, uint8_t oneByte) {
    std::vector<uint8_t> one = {oneByte};
    uint8_t cmd = rq.Command();
    // Raw devices skip framing, so even "+" goes out as the bare byte.
    if (o.framing.rawReplies) return one;
    switch (o.framing.request) {
    case RequestFraming::HexText: return HexTextReply(one);
    case RequestFraming::Addressed: return AddressedReply(rq.address, cmd, one);
    case RequestFraming::Summed: return SummedReply(static_cast<uint8_t>(rq.address), o.summedReplyCode, cmd, one);
    case RequestFraming::SFrame:
        // "@" is the S family's "done", "A" and a reason its "refused".
        if (oneByte == '+') return SFrameReply(static_cast<uint8_t>(rq.address), {'@'});
        if (oneByte == '-') return SFrameReply(static_cast<uint8_t>(rq.address), {'A', 0x01});
        return SFrameReply(static_cast<uint8_t>(rq.address), SData(one));
    case RequestFraming::Crc32:
        // A remainder of one byte (the command) means "done".
        if (oneByte == '+') return Crc32Reply(rq.route, o.crc32FFPrefix, {cmd});
        // For command 0x31, "+" gives the content 31 alone, while "?" gives 31 3F.
        return Crc32Reply(rq.route, o.crc32FFPrefix, {cmd, oneByte});
    case RequestFraming::Unaddressed:
        if (oneByte == '+') return UnaddressedReply(cmd, {});
        return UnaddressedReply(cmd, one);
    default: return one;
    }
}

std::vector<uint8_t> Responder::FrameData(const Request& rq, const DeviceOptions& o, const std::vector<uint8_t>& bytes,
                                          int command) {
    // A negative command stands for the request's own. Unlike Frame, nothing here translates "+":
    // passed as data, it stays a data byte.
    uint8_t cmd = command >= 0 ? static_cast<uint8_t>(command) : rq.Command();
    if (o.framing.rawReplies) return bytes;
    switch (o.framing.request) {
    case RequestFraming::HexText: return HexTextReply(bytes);
    case RequestFraming::Addressed: return AddressedReply(rq.address, cmd, bytes);
    case RequestFraming::Summed: return SummedReply(static_cast<uint8_t>(rq.address), o.summedReplyCode, cmd, bytes);
    case RequestFraming::SFrame: return SFrameReply(static_cast<uint8_t>(rq.address), SData(bytes));
    case RequestFraming::Crc32: {
        std::vector<uint8_t> content = {cmd};
        content.insert(content.end(), bytes.begin(), bytes.end());
        return Crc32Reply(rq.route, o.crc32FFPrefix, content);
    }
    case RequestFraming::Unaddressed: return UnaddressedReply(cmd, bytes);
    default: return bytes;
    }
}

void Responder::Answer(uint8_t oneByte) { Raw(Frame(request_, options_, oneByte)); }

void Responder::Data(const std::vector<uint8_t>& bytes, int command) {
    Raw(FrameData(request_, options_, bytes, command));
}

void Responder::Raw(const std::vector<uint8_t>& bytes) {
    // Every kind of answer ends here, so the count and the delay cover framed and raw ones alike.
    ++answers_;
    link_.Send(bytes, delayMs_);
}

// ---------------------------------------------------------------- device

FramedDevice::FramedDevice(const DeviceOptions& options, const FaultPlan& plan)
    : options_(options), plan_(plan), reader_(options.framing.request, options.scrambleAddend, options.framing.stuffedInside) {
    // The reader has to play this fault itself, since Handle sees requests only once they are
    // decoded.
    reader_.Damage(plan.damage);
}

// The step count and the log survive a restart, so the plan's step numbers run on across power
// cycles.
void FramedDevice::PowerOn(DeviceLink& link) {
    powered_ = true;
    reader_.Reset();
    OnPowerUp(link);
}

bool FramedDevice::IsForMe(const Request& r) const {
    if (!options_.busAddress) return true;
    uint16_t a = *options_.busAddress;
    switch (options_.framing.request) {
    case RequestFraming::Addressed: return r.address == a;
    // A summed frame has one address byte: a device at 300 listens on 0, one at 20 on 20.
    case RequestFraming::Summed: return r.address == (a < 256 ? a : 0);
    // Seven bits are compared, so a device at 200 answers to 72.
    case RequestFraming::SFrame: return r.address == (a & 0x7F);
    default: return true;
    }
}

void FramedDevice::OnByte(uint8_t b, DeviceLink& link) {
    if (!powered_) return;
    reader_.Feed(b);
    Request r;
    // Handle may cut the power, so it is checked again before each request; one for another
    // address is neither counted nor logged.
    while (powered_ && reader_.Take(r)) {
        if (!IsForMe(r)) continue;
        Handle(r, link);
    }
}

void FramedDevice::Handle(Request& r, DeviceLink& link) {
    // Counted before the comparisons below, so the first request is step 1 and a plan value of 0
    // does not match it. The request that triggers a fault is still logged, but gets no answer.
    r.step = ++steps_;
    if (logging_) log_.push_back(r);
    if (plan_.unplugAtStep == steps_) {
        link.Unplug();
        return;
    }
    if (plan_.powerOffAtStep == steps_) {
        PowerOff();
        return;
    }
    // Made anew for each request, so a Delay added by one handler does not carry over to the next
    // request. It holds references to the request and must not outlive this call.
    Responder out(r, options_, link, plan_.replyDelayMs);
    if (options_.framing.scrambler && r.body.size() == 5 && r.body[0] == kScramblerStartCommand) {
        // The bytes 78 56 34 12 after the command give 0x12345678. Widening before the shift keeps
        // a high last byte out of the sign bit of an int.
        uint32_t state = uint32_t{r.body[1]} | uint32_t{r.body[2]} << 8 | uint32_t{r.body[3]} << 16 |
                         uint32_t{r.body[4]} << 24;
        // Handlers never see a complete hand-shake; a body of another length goes on to them as an
        // ordinary request.
        reader_.StartScrambler(state);
        out.Ack();
        return;
    }
    for (Handler& h : handlers_)
        if (h(r, out)) return;
    Unhandled(r, out);
}

// ---------------------------------------------------------------- scripted peer

AckDevice::AckDevice(const DeviceOptions& options, const FaultPlan& plan) : FramedDevice(options, plan) {}

bool AckDevice::SetScript(std::string_view answers) {
    std::vector<AckAnswer> s;
    for (char c : answers) {
        switch (c) {
        case '+': s.push_back(AckAnswer::Ack); break;
        case '-': s.push_back(AckAnswer::Refuse); break;
        case '?': s.push_back(AckAnswer::Waiting); break;
        case '.': s.push_back(AckAnswer::Silent); break;
        default: return false;
        }
    }
    // Replaced only after the whole text was accepted, so a bad character leaves the old script
    // and its position alone. An empty text clears the script.
    script_ = std::move(s);
    next_ = 0;
    return true;
}

void AckDevice::Unhandled(const Request&, Responder& out) {
    // next_ stops at the end of the script, so an answer queued later is still used for the next
    // request. With "+-" the third request gets afterScript. The scrambler hand-shake and requests
    // lost to a fault use up no entry.
    AckAnswer a = next_ < script_.size() ? script_[next_++] : afterScript;
    switch (a) {
    case AckAnswer::Ack: out.Ack(); break;
    case AckAnswer::Refuse: out.Refuse(); break;
    case AckAnswer::Waiting: out.Waiting(); break;
    case AckAnswer::Silent: break;
    }
}

}  // namespace isp::sim
