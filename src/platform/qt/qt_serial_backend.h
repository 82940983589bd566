#pragma once
#include <memory>

#include "platform/serial_backend.h"

class QSerialPort;

namespace isp {

// The machine's serial lines through QSerialPort. The engine polls: no Qt event
// loop has to run for bytes to arrive, every call looks at the line itself.
// Bytes go out on the line's own descriptor.
// Create a QCoreApplication first (the program always has one): without it Qt
// warns once per open that its notifiers have no event dispatcher.
// Pseudo-terminals open like any port; they refuse parity and the modem lines,
// which shows as a false result and in LastError, never as a hang.
class QtSerialBackend final : public SerialBackend {
public:
    QtSerialBackend();
    ~QtSerialBackend() override;
    QtSerialBackend(const QtSerialBackend&) = delete;
    QtSerialBackend& operator=(const QtSerialBackend&) = delete;

    std::vector<std::string> ListPorts() override;
    // A device node (or a symlink to one, such as /dev/serial/by-id/...) is there.
    bool Exists(const std::string& path) override;
    bool Open(const std::string& path, uint32_t baud) override;
    bool SetParity(Parity p) override;
    void Close() override;
    bool IsOpen() const override;
    size_t BytesWaiting() override;
    size_t Read(uint8_t* dst, size_t max) override;
    size_t Write(const uint8_t* src, size_t n) override;
    bool WaitReadable(uint32_t ms) override;
    bool SetDtr(bool on) override;
    bool SetRts(bool on) override;
    bool GetCts(bool& on) override;
    int LastError() const override { return lastError_; }
    // The reservation is a descriptor of the line's device kept open with an
    // exclusive flock() from Reserve to Release: another instance finds the lock
    // taken. While QSerialPort has the line closed between two opens, the line
    // is also marked exclusive (TIOCEXCL), as QSerialPort marks it while open, so
    // that other programs cannot open it in the gap either. A USB serial device
    // that left the bus and came back is another node behind the same name: the
    // reservation moves to it.
    bool Reserve(const std::string& path) override;
    void Release() override;
    std::string Holder() const override { return holder_; }

    // Longest time one Write may wait for the line to take its bytes. The device
    // side never stalls a real port for long; a pseudo-terminal nobody reads
    // would, and a run must not hang on it.
    static constexpr int kWriteDrainLimitMs = 5000;

private:
    void NoteResult();

    void SetExclusive(bool on);

    std::unique_ptr<QSerialPort> port_;
    int lastError_ = 0;
    int reservedFd_ = -1;
    std::string reservedPath_;
    std::string holder_;
};

}  // namespace isp
