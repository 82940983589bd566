#pragma once
#include <cerrno>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial_backend.h"

namespace isp::test {

// A serial line for tests: the port list and the ports that refuse to open are
// scripted, inbound bytes come from a queue, and every Open and every Write call
// is recorded separately so a test can see how the bytes left.
class FakeSerialBackend : public SerialBackend {
public:
    struct OpenCall {
        std::string path;
        uint32_t baud;
    };
    // Modem-line changes in the order they were made: "DTR1", "RTS0" ...
    std::vector<std::string> lineEvents;

    std::vector<std::string> ports;      // what ListPorts returns
    std::set<std::string> failingPaths;  // Open fails on these
    int failErrno = EBUSY;               // with this LastError
    bool parityWorks = true;             // false: SetParity(Even/Odd) fails like a pty
    bool modemLinesWork = true;          // false: DTR/RTS/CTS fail like a pty
    bool cts = false;
    std::deque<uint8_t> inbound;         // bytes the line has received
    std::vector<std::vector<uint8_t>> writes;  // one entry per Write call
    std::vector<OpenCall> opens;
    std::vector<Parity> parities;        // every SetParity request
    int closes = 0;
    int readError = 0;                   // LastError after each Read
    // Called on every BytesWaiting/WaitReadable, so a test can deliver bytes
    // "while" the component polls.
    std::function<void()> onPoll;

    std::vector<std::string> ListPorts() override { return ports; }
    // Lines that are there without being listed (pseudo-terminals, symlinks).
    std::set<std::string> presentPaths;
    bool Exists(const std::string& path) override {
        return presentPaths.count(path) != 0 || SerialBackend::Exists(path);
    }

    bool Open(const std::string& path, uint32_t baud) override {
        opens.push_back({path, baud});
        if (open_) Close();
        if (failingPaths.count(path)) {
            lastError_ = failErrno;
            return false;
        }
        open_ = true;
        openPath = path;
        lastError_ = 0;
        return true;
    }
    bool SetParity(Parity p) override {
        parities.push_back(p);
        if (!open_) return Fail(EBADF);
        if (!parityWorks && p != Parity::None) return Fail(EINVAL);
        parity = p;
        lastError_ = 0;
        return true;
    }
    void Close() override {
        if (open_) ++closes;
        open_ = false;
        openPath.clear();
    }
    bool IsOpen() const override { return open_; }

    size_t BytesWaiting() override {
        if (onPoll) onPoll();
        return open_ ? inbound.size() : 0;
    }
    size_t Read(uint8_t* dst, size_t max) override {
        if (!open_) return 0;
        size_t n = 0;
        while (n < max && !inbound.empty()) {
            dst[n++] = inbound.front();
            inbound.pop_front();
        }
        lastError_ = readError;
        return n;
    }
    size_t Write(const uint8_t* src, size_t n) override {
        if (!open_) {
            lastError_ = EBADF;
            return 0;
        }
        writes.emplace_back(src, src + n);
        lastError_ = 0;
        return n;
    }
    bool WaitReadable(uint32_t) override {
        if (onPoll) onPoll();
        return open_ && !inbound.empty();
    }
    bool SetDtr(bool on) override { return Line("DTR", on); }
    bool SetRts(bool on) override { return Line("RTS", on); }
    bool GetCts(bool& on) override {
        if (!open_ || !modemLinesWork) return Fail(open_ ? ENOTTY : EBADF);
        on = cts;
        return true;
    }
    int LastError() const override { return lastError_; }

    void Receive(const std::string& bytes) { inbound.insert(inbound.end(), bytes.begin(), bytes.end()); }
    // All bytes written so far, joined.
    std::string Written() const {
        std::string all;
        for (auto& w : writes) all.append(w.begin(), w.end());
        return all;
    }

    std::string openPath;
    Parity parity = Parity::None;

private:
    bool Fail(int code) {
        lastError_ = code;
        return false;
    }
    bool Line(const char* name, bool on) {
        if (!open_ || !modemLinesWork) return Fail(open_ ? ENOTTY : EBADF);
        lineEvents.push_back(std::string(name) + (on ? "1" : "0"));
        return true;
    }

    bool open_ = false;
    int lastError_ = 0;
};

}  // namespace isp::test
