#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace isp::hidsocket {

// USB HID devices behind a local (Unix-domain) stream socket: the simulator
// (isp-devsim) serves its devices there, and the program's socket backend
// talks to them as it would to hidraw. One program connects at a time.
//
// Every message is a 32-bit little-endian length (of what follows), a kind
// byte and the kind's payload. The program asks and waits for the answer to
// each request; input reports and the loss of the open device come unasked, at
// any time, and may arrive before an answer.
//
//   program -> devices                   devices -> program
//   'E' u16 vendor (0 = all): enumerate  'L' the attached devices (DeviceInfo list)
//   'O' path: open                       'R' u8 ok, text error: result of O and W
//   'C': close (no answer)               'I' report bytes: input report of the open device
//   'W' report bytes: output report      'G': the open device is gone
//
// Numbers are little-endian; a text is a 16-bit length and its bytes.
enum Kind : uint8_t {
    kEnumerate = 'E',
    kOpen = 'O',
    kClose = 'C',
    kWrite = 'W',
    kList = 'L',
    kResult = 'R',
    kInput = 'I',
    kGone = 'G',
};

// Largest payload accepted; anything longer ends the connection.
constexpr size_t kMaxPayload = 1 << 20;

struct Message {
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
};

// The bytes of one message on the wire.
std::vector<uint8_t> Encode(uint8_t kind, const std::vector<uint8_t>& payload = {});

// Collects bytes from the stream and hands out whole messages.
class Reader {
public:
    void Feed(const uint8_t* p, size_t n);
    // The next whole message; false when none is complete yet.
    bool Next(Message& out);
    // The stream announced a message longer than kMaxPayload.
    bool Broken() const { return broken_; }

private:
    std::vector<uint8_t> buf_;
    bool broken_ = false;
};

// Payload builders and readers.
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutText(std::vector<uint8_t>& out, const std::string& s);
std::vector<uint8_t> EncodeList(const std::vector<HidBackend::DeviceInfo>& devices);
bool DecodeList(const std::vector<uint8_t>& payload, std::vector<HidBackend::DeviceInfo>& out);
std::vector<uint8_t> EncodeResult(bool ok, const std::string& error = {});
bool DecodeResult(const std::vector<uint8_t>& payload, bool& ok, std::string& error);

// The socket path of a backend setting "socket:PATH"; empty when the setting
// names another backend.
std::string SocketPathOf(const std::string& backendSetting);

}  // namespace isp::hidsocket
