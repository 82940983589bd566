#include "link/tamrs.h"

#include "core/host.h"
#include "core/settings.h"
#include "platform/clock.h"

namespace isp {

bool TAMRS::OpenPort(const std::string& name, uint32_t baud, char parity) {
    if (backend_.IsOpen() || IsOpen()) RSdone();
    if (!backend_.Open(settings_.ResolvePort(name), baud)) return false;
    SerialBackend::Parity p = SerialBackend::Parity::None;
    if (parity == 'E' || parity == 'e') p = SerialBackend::Parity::Even;
    if (parity == 'O' || parity == 'o') p = SerialBackend::Parity::Odd;
    // A line that cannot do parity (a pseudo-terminal) still carries bytes; the
    // refusal shows in LastError only when parity was actually asked for.
    if (!backend_.SetParity(p) && p != SerialBackend::Parity::None) LastError = backend_.LastError();
    backend_.SetDtr(false);
    backend_.SetRts(false);
    return true;
}

bool TAMRS::RSinitbps(uint32_t baud, char parity) {
    LastError = 1;
    writeCount_ = 0;
    if (PortName.empty()) return false;
    if (PortName == OpenPortName && baud == OpenSpeed && parity == OpenParity) {
        uint8_t b;
        do host_.PumpEvents(0);
        while (RSread(b));
        return true;
    }
    if (!OpenPort(PortName, baud, parity)) return false;
    LastError = 0;
    OpenPortName = PortName;
    OpenSpeed = baud;
    OpenParity = parity;
    backend_.SetDtr(true);
    backend_.SetRts(true);
    return true;
}

void TAMRS::RSdone() {
    if (backend_.IsOpen()) backend_.Close();
    OpenPortName.clear();
    OpenSpeed = 0;
    OpenParity = 0;
}

bool TAMRS::RSread(uint8_t& b) {
    if (!IsOpen()) return false;
    if (backend_.BytesWaiting() == 0) return false;
    size_t n = backend_.Read(&b, 1);
    LastError = backend_.LastError();
    return n == 1;
}

void TAMRS::RSadd(std::string_view bytes) {
    if (!IsOpen()) return;
    for (char c : bytes) {
        if (writeCount_ >= kWriteBufferSize) RSflush();
        writeBuffer_[writeCount_++] = static_cast<uint8_t>(c);
    }
}

void TAMRS::RSflush() {
    if (IsOpen() && writeCount_ != 0) backend_.Write(writeBuffer_, writeCount_);
    writeCount_ = 0;
}

uint16_t TAMRS::RSclear(uint16_t ms) {
    uint16_t start = static_cast<uint16_t>(clock_.NowMs());
    uint16_t elapsed;
    do {
        uint8_t b;
        if (!RSread(b)) host_.PumpEvents(1);
        elapsed = static_cast<uint16_t>(static_cast<uint16_t>(clock_.NowMs()) - start);
    } while (elapsed < ms);
    return elapsed;
}

bool TAMRS::RSgetCTS() {
    bool on = false;
    return IsOpen() && backend_.GetCts(on) && on;
}

void TAMRS::RSsetDTR() { if (IsOpen()) backend_.SetDtr(true); }
void TAMRS::RSclrDTR() { if (IsOpen()) backend_.SetDtr(false); }
void TAMRS::RSsetRTS() { if (IsOpen()) backend_.SetRts(true); }
void TAMRS::RSclrRTS() { if (IsOpen()) backend_.SetRts(false); }

}  // namespace isp
