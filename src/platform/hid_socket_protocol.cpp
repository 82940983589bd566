/*
 * Turns messages, device lists and results into bytes for the socket and back. Encode puts the
 * length and kind before a payload; on the other side Feed gathers stream bytes and Next cuts them
 * into messages again, however the stream split them. The payload bytes carry no field names, so
 * each encoder and its decoder must handle the same fields in the same order.
 */
#include "platform/hid_socket_protocol.h"

namespace isp::hidsocket {

namespace {

// Reads a payload front to back and checks each read against its end. It keeps only a reference,
// so the payload must outlive it. After a failed read the caller has to give up: Text may already
// have consumed its length.
class Cursor {
public:
    explicit Cursor(const std::vector<uint8_t>& p) : p_(p) {}
    bool U16(uint16_t& v) {
        if (at_ + 2 > p_.size()) return false;
        v = static_cast<uint16_t>(p_[at_] | p_[at_ + 1] << 8);
        at_ += 2;
        return true;
    }
    bool U8(uint8_t& v) {
        if (at_ + 1 > p_.size()) return false;
        v = p_[at_++];
        return true;
    }
    bool Text(std::string& s) {
        uint16_t n;
        if (!U16(n) || at_ + n > p_.size()) return false;
        s.assign(reinterpret_cast<const char*>(p_.data() + at_), n);
        at_ += n;
        return true;
    }
    bool AtEnd() const { return at_ == p_.size(); }

private:
    const std::vector<uint8_t>& p_;
    size_t at_ = 0;
};

}  // namespace

std::vector<uint8_t> Encode(uint8_t kind, const std::vector<uint8_t>& payload) {
    // The length counts the kind byte: a payload of 3 bytes gives 4, and 8 bytes on the wire.
    const uint32_t n = static_cast<uint32_t>(payload.size() + 1);
    std::vector<uint8_t> out;
    out.reserve(4 + n);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.push_back(kind);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void Reader::Feed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

bool Reader::Next(Message& out) {
    if (broken_ || buf_.size() < 4) return false;
    const uint32_t n = buf_[0] | buf_[1] << 8 | buf_[2] << 16 | static_cast<uint32_t>(buf_[3]) << 24;
    // Zero leaves no room for the kind byte. After a bad length the next message boundary is
    // unknown, so the reader stays broken.
    if (n == 0 || n > kMaxPayload + 1) {
        broken_ = true;
        return false;
    }
    // Nothing is consumed until the message is whole; a later call starts again at the same
    // length.
    if (buf_.size() < 4 + static_cast<size_t>(n)) return false;
    out.kind = buf_[4];
    out.payload.assign(buf_.begin() + 5, buf_.begin() + 4 + n);
    buf_.erase(buf_.begin(), buf_.begin() + 4 + n);
    return true;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutText(std::vector<uint8_t>& out, const std::string& s) {
    // A longer text is cut at 65535 bytes, so that the 16-bit length matches the bytes that
    // follow.
    const size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    PutU16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<long>(n));
}

std::vector<uint8_t> EncodeList(const std::vector<HidBackend::DeviceInfo>& devices) {
    std::vector<uint8_t> out;
    PutU16(out, static_cast<uint16_t>(devices.size()));
    for (const auto& d : devices) {
        PutText(out, d.path);
        PutU16(out, d.vendorId);
        PutU16(out, d.productId);
        PutText(out, d.product);
        PutText(out, d.serialNumber);
        PutText(out, d.manufacturer);
        PutU16(out, d.inputReportLength);
        PutU16(out, d.outputReportLength);
        PutText(out, d.instance);
    }
    return out;
}

// Bytes left over after the last device also count as failure. On false, `out` may hold the
// devices read so far, so use it only on true.
bool DecodeList(const std::vector<uint8_t>& payload, std::vector<HidBackend::DeviceInfo>& out) {
    Cursor c(payload);
    uint16_t count;
    if (!c.U16(count)) return false;
    out.clear();
    for (uint16_t i = 0; i < count; ++i) {
        HidBackend::DeviceInfo d;
        if (!c.Text(d.path) || !c.U16(d.vendorId) || !c.U16(d.productId) || !c.Text(d.product) ||
            !c.Text(d.serialNumber) || !c.Text(d.manufacturer) || !c.U16(d.inputReportLength) ||
            !c.U16(d.outputReportLength) || !c.Text(d.instance))
            return false;
        out.push_back(std::move(d));
    }
    return c.AtEnd();
}

std::vector<uint8_t> EncodeResult(bool ok, const std::string& error) {
    std::vector<uint8_t> out;
    out.reserve(3 + error.size());
    out.push_back(ok ? 1 : 0);
    PutText(out, error);
    return out;
}

bool DecodeResult(const std::vector<uint8_t>& payload, bool& ok, std::string& error) {
    Cursor c(payload);
    uint8_t b;
    if (!c.U8(b) || !c.Text(error)) return false;
    ok = b != 0;
    return c.AtEnd();
}

std::string SocketPathOf(const std::string& backendSetting) {
    static const std::string kPrefix = "socket:";
    // A setting shorter than the prefix compares unequal, so substr never starts past the end.
    if (backendSetting.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    return backendSetting.substr(kPrefix.size());
}

}  // namespace isp::hidsocket
