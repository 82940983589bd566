#pragma once
// A classic loader device for the engine's tests: the application firmware that
// jumps to its loader on its entry phrase, and the loader with an in-memory
// flash (32 or 64 KiB, 128-byte blocks), as sim/CLASSIC_LOADER.md describes the
// exchanges. Built on the simulator's framed device (stuffed frames, scrambler
// hand-shake, fault plan).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "link/checks.h"
#include "link/peer_settings.h"
#include "sim/framed_device.h"

namespace isp::test {

class ClassicDevice : public sim::FramedDevice {
public:
    struct Config {
        uint16_t kind = 1;               // loader kind code: which phrase it listens for
        std::string loaderVersion = "1.07";
        char replyKind = 'W';            // identification reply: 'W', 'v', 'Y', 'L' or 'V'
        uint16_t model = 1;              // reported model ('W': low byte only)
        uint8_t variant = 255;           // 'L' replies
        uint32_t flashSize = 32768;
        uint32_t appBaud = 4800;         // the application listens for the phrase here
        uint32_t restartBaud = 9600;     // the loader announces itself here after power-up
        uint32_t fastBaud = 38400;       // after ':' and the family's speed word
        uint16_t blankStep = 64;         // progress per '.' of the blank check (scale 8192)
        std::string readyText = "ISP ready";
        bool answersRecord = true;       // "W" gives the version record (loaders from 1.06 on)
    };

    enum class Mode { Application, Loader };

    ClassicDevice(const Config& c, const Settings& settings, const sim::FaultPlan& plan = {})
        : FramedDevice(Options(settings), plan), cfg_(c) {
        flash.assign(c.flashSize, 0xFF);
        phrase_ = settings.PeerPhrase(std::to_string(c.kind)).value_or(std::vector<uint8_t>{});
        auto w = WordOf(c.kind);
        phrase_.push_back(static_cast<uint8_t>(w & 0xFF));
        phrase_.push_back(static_cast<uint8_t>(w >> 8));
        auto s8 = PeerU8(settings, peer::kRandomCheckStart8004);
        auto s16 = PeerU8(settings, peer::kRandomCheckStart10004);
        randomStart_ = c.flashSize == 32768 ? s8.value_or(0) : s16.value_or(0);
        baud_ = c.appBaud;
        AddHandler([this](const sim::Request& r, sim::Responder& out) { return Serve(r, out); });
    }

    // ---- what a test looks at ----
    std::vector<uint8_t> flash;
    Mode mode = Mode::Application;
    int erases = 0, writes = 0, blankChecks = 0, restarts = 0, identifications = 0;
    bool randomCheckSeen = false;
    // Faults the loader itself commits.
    bool blankFails = false;          // the blank check answers '-'
    int corruptNextWrites = 0;        // the next writes land with a changed byte
    int badChecks = 0;                // the next identification replies carry a wrong check
    bool powerLossAtWrite = false;    // power goes off at the write of `powerLossBlock`
    uint32_t powerLossBlock = 40;
    // Called when a write arrives (tests press Stop from here).
    std::function<void(uint32_t block)> onWrite;

    // The device is switched on again: its loader announces itself at its
    // restart speed and waits for "Start ISP mode".
    void PowerUp(sim::DeviceLink& link) {
        PowerOn(link);
        mode = Mode::Loader;
        baud_ = cfg_.restartBaud;
        raw_.clear();
        uint8_t q = '?';
        link.Send(&q, 1, 5);
    }
    void PowerDown() { PowerOff(); }

    uint32_t DeviceBaud() const override { return Powered() ? baud_ : 0; }

    void OnByte(uint8_t b, sim::DeviceLink& link) override {
        if (!Powered()) return;
        raw_.push_back(b);
        if (raw_.size() > 64) raw_.erase(raw_.begin());
        if (mode == Mode::Application) {
            if (EndsWith(phrase_)) {
                // The firmware jumps to its loader, which announces itself.
                mode = Mode::Loader;
                raw_.clear();
                uint8_t q = '?';
                link.Send(&q, 1, 20);
            }
            return;
        }
        static const std::string kStart = "Start ISP mode\r\n";
        if (EndsWith(std::vector<uint8_t>(kStart.begin(), kStart.end()))) {
            link.Send(std::vector<uint8_t>(cfg_.readyText.begin(), cfg_.readyText.end()), 2);
            raw_.clear();
        }
        FramedDevice::OnByte(b, link);
    }

    static uint16_t WordOf(uint16_t kind) {
        switch (kind) {
            case 13: return 0xFFD9;
            case 66: return 0xFFF6;
            default: return 0xFFB2;
        }
    }

    // The reply to "Y".
    std::vector<uint8_t> IdentityReply() {
        const std::string& v = cfg_.loaderVersion;
        std::vector<uint8_t> r = {static_cast<uint8_t>(cfg_.replyKind), static_cast<uint8_t>(v[0]),
                                  static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
        switch (cfg_.replyKind) {
            case 'v': break;
            case 'W': r.push_back(static_cast<uint8_t>(cfg_.model)); break;
            case 'Y': r.push_back(static_cast<uint8_t>(cfg_.model >> 8)); r.push_back(static_cast<uint8_t>(cfg_.model)); break;
            case 'L':
                r.push_back(static_cast<uint8_t>(cfg_.model >> 8));
                r.push_back(static_cast<uint8_t>(cfg_.model));
                r.push_back(cfg_.variant);
                break;
            case 'V': {
                r.push_back(static_cast<uint8_t>(cfg_.model >> 8));
                r.push_back(static_cast<uint8_t>(cfg_.model));
                const uint8_t a = static_cast<uint8_t>(0x30 + identifications), b = 0x5A;
                r.insert(r.end(), {a, b, static_cast<uint8_t>(~a), static_cast<uint8_t>(~b)});
                if (badChecks > 0) {
                    --badChecks;
                    r.back() ^= 0x01;
                }
                return r;
            }
        }
        uint8_t sum = 0;
        for (uint8_t x : r) sum = static_cast<uint8_t>(sum + x);
        if (badChecks > 0) {
            --badChecks;
            ++sum;
        }
        r.push_back(sum);
        return r;
    }

    // The four check bytes of the flash block at `address`.
    std::vector<uint8_t> BlockCheck(uint32_t address) const {
        RollingCheck rc;
        rc.c1 = 0x9B;
        rc.c2 = 0x45;
        const uint32_t at = (address % cfg_.flashSize) & ~127u;
        for (uint32_t i = 0; i < 128; ++i) rc.Add(flash[at + i]);
        return {rc.c1, rc.c2, static_cast<uint8_t>(~rc.c1), static_cast<uint8_t>(~rc.c2)};
    }

private:
    static sim::DeviceOptions Options(const Settings& settings) {
        sim::DeviceOptions o;
        std::string error;
        sim::OptionsForType(1, settings, o, error);
        return o;
    }

    bool EndsWith(const std::vector<uint8_t>& tail) const {
        if (tail.empty() || raw_.size() < tail.size()) return false;
        return std::equal(tail.begin(), tail.end(), raw_.end() - static_cast<long>(tail.size()));
    }

    bool Serve(const sim::Request& r, sim::Responder& out) {
        if (mode != Mode::Loader) return true;  // the application hears no frames
        const std::vector<uint8_t>& b = r.body;
        if (b.empty()) return true;
        const uint8_t cmd = b[0];
        switch (cmd) {
            case 'Y':
                ++identifications;
                out.Raw(IdentityReply());
                return true;
            case 'W': {
                if (!cfg_.answersRecord) return true;
                std::vector<uint8_t> rec(flash.end() - 64, flash.end());
                uint8_t sum = 13;
                for (uint8_t x : rec) sum = static_cast<uint8_t>(sum + x);
                rec.push_back(sum);
                out.Raw(rec);
                return true;
            }
            case 'L':
            case 'C':
                if (b.size() != 3) return true;
                out.Raw(BlockCheck(b[1] | b[2] << 8));
                return true;
            case 'k':
                ++erases;
                std::fill(flash.begin(), flash.end(), 0xFF);
                out.Delay(40);
                out.Ack();
                return true;
            case 0x95: {
                ++blankChecks;
                bool blank = !blankFails;
                for (uint8_t x : flash) blank = blank && x == 0xFF;
                std::vector<uint8_t> dots(8192 / cfg_.blankStep, '.');
                dots.push_back(blank ? '+' : '-');
                out.Raw(dots);
                return true;
            }
            case '#': {
                if (b.size() != 131) return true;
                const uint32_t address = b[1] | b[2] << 8;
                if (onWrite) onWrite(address / 128);
                if (powerLossAtWrite && address / 128 == powerLossBlock) {
                    powerLossAtWrite = false;
                    PowerOff();
                    return true;
                }
                ++writes;
                for (int i = 0; i < 128; ++i) flash[(address + i) % cfg_.flashSize] &= b[3 + i];
                if (corruptNextWrites > 0) {
                    --corruptNextWrites;
                    flash[address % cfg_.flashSize] ^= 0x01;
                }
                out.Ack();
                return true;
            }
            case '(': {
                if (b.size() != 9) return true;
                uint8_t sum = randomStart_;
                for (int i = 1; i <= 7; ++i) sum = static_cast<uint8_t>(sum + b[i]);
                randomBlock_.assign(b.begin() + 1, b.end());
                randomCheckSeen = sum == b[8];
                if (randomCheckSeen) out.Ack(); else out.Refuse();
                return true;
            }
            case 'T': {
                bool ok = b.size() == 9 && randomBlock_.size() == 8;
                for (size_t i = 0; ok && i < 8; ++i) ok = b[i + 1] == static_cast<uint8_t>(~randomBlock_[i]);
                if (ok) out.Ack(); else out.Refuse();
                return true;
            }
            case ':':
                if (b.size() != 3) return true;
                out.Ack();
                // The answer leaves at the old speed; then the UART changes.
                baud_ = cfg_.fastBaud;
                return true;
            case 0x8A:
                out.Ack();
                return true;
            case 0xF4:
                ++restarts;
                out.Ack();
                mode = Mode::Application;
                baud_ = cfg_.appBaud;
                raw_.clear();
                return true;
            default:
                return true;  // an unknown command is not answered
        }
    }

    Config cfg_;
    std::vector<uint8_t> phrase_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> randomBlock_;
    uint8_t randomStart_ = 0;
    uint32_t baud_ = 0;
};

}  // namespace isp::test
