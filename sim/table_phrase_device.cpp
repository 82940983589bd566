// The table phrase families: an application that runs at one speed and parity
// of its family's and jumps to its loader on the family's phrase followed by the
// two-byte word of that speed. The loader answers at the same speed without
// parity; where the application uses a parity, the loader waits long enough for
// the program to reopen its port without one. Kinds 102 and 123 have no phrase:
// the word alone lets the program in.
//
// The loaders' speed command carries a 16-bit divisor of their UART clock
// (7.9872 MHz / 16), most significant byte first.

#include "core/type_set.h"
#include "sim/classic_loader.h"
#include "sim/entry_sides.h"

namespace isp::sim {

namespace {

struct Setting {
    uint32_t baud;
    char parity;
    uint8_t word[2];  // as the program sends it
};

struct TableDevice {
    TypeSet kinds;
    bool phrase;              // false: the word alone
    Setting settings[2];      // the speeds its builds run at; the first is the default
    size_t count;
    // After the restart command that follows a write, the device completes the
    // firmware itself this long, says "run" at its restart speed and runs it
    // (0: it runs it at once).
    uint32_t secondStageMs;
};

constexpr TableDevice kDevices[] = {
    {{{21, 21}, {52, 52}}, true, {{4800, 'N', {0xDB, 0x00}}}, 1, 0},
    {{{22, 23}}, true, {{38400, 'N', {0xC0, 0x00}}}, 1, 0},
    {{{35, 35}}, true, {{115200, 'N', {0x9A, 0x0E}}}, 1, 0},
    {{{49, 49}}, true, {{4800, 'N', {0xDB, 0x00}}, {19200, 'N', {0xC9, 0x00}}}, 2, 0},
    {{{65, 65}}, true, {{9600, 'N', {0xFF, 0xB2}}}, 1, 0},
    {{{92, 92}}, true, {{19200, 'E', {0xC9, 0x00}}, {4800, 'E', {0xDB, 0x00}}}, 2, 0},
    {{{102, 102}, {123, 123}}, false, {{115200, 'N', {0x9A, 0x0E}}}, 1, 3000},
    {{{103, 103}}, true, {{115200, 'N', {0x9A, 0x0F}}}, 1, 0},
    {{{127, 127}}, true, {{115200, 'N', {0x9A, 0x10}}}, 1, 0},
};

constexpr uint32_t kUartClockHz = 7987200 / 16;
// An application with a parity: the loader's '?' waits this long.
constexpr uint32_t kParityReopenMs = 250;

class TablePhraseSide final : public EntrySide {
public:
    TablePhraseSide(std::vector<uint8_t> phrase, const Setting& s, SerialBackend::Parity parity, uint32_t delayMs,
                    uint32_t secondStageMs)
        : phrase_(std::move(phrase)), setting_(s), parity_(parity), delayMs_(delayMs),
          secondStageMs_(secondStageMs) {
        phrase_.push_back(s.word[0]);
        phrase_.push_back(s.word[1]);
    }

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        tail_.Push(b);
        if (!tail_.EndsWith(phrase_)) return;
        tail_.Clear();
        const bool withParity = parity_ != SerialBackend::Parity::None;
        device.JumpToLoader(link, setting_.baud, withParity ? kParityReopenMs : delayMs_);
    }

    uint32_t Baud() const override { return setting_.baud; }
    SerialBackend::Parity Parity() const override { return parity_; }

    uint32_t LoaderSpeed(uint8_t b1, uint8_t b2) const override {
        const uint32_t divisor = static_cast<uint32_t>(b1 << 8 | b2);
        return divisor == 0 ? 0 : kUartClockHz / divisor;
    }

    SecondStage AfterWrite() const override { return {secondStageMs_, false}; }

    void Restart(ClassicLoader&, DeviceLink*) override { tail_.Clear(); }

private:
    std::vector<uint8_t> phrase_;  // and the word
    Setting setting_;
    SerialBackend::Parity parity_;
    uint32_t delayMs_;
    uint32_t secondStageMs_;
    HeardTail tail_;
};

}  // namespace

std::unique_ptr<EntrySide> MakeTablePhraseSide(const ClassicConfig& config, const SimFamily&,
                                               const Settings& settings, std::string& error) {
    for (const TableDevice& d : kDevices) {
        if (!d.kinds.Has(config.type)) continue;
        const Setting* s = &d.settings[0];
        if (config.phraseBaud != 0) {
            s = nullptr;
            for (size_t i = 0; i < d.count; ++i)
                if (d.settings[i].baud == config.phraseBaud) s = &d.settings[i];
            if (!s) {
                error = "no build of type " + std::to_string(config.type) + " runs at " +
                        std::to_string(config.phraseBaud);
                return nullptr;
            }
        }
        std::vector<uint8_t> phrase;
        if (d.phrase && !PhraseFor(config, settings, std::to_string(config.type), phrase, error)) return nullptr;
        const char parity = config.applicationParity != 0 ? config.applicationParity : s->parity;
        return std::make_unique<TablePhraseSide>(std::move(phrase), *s, ParityOf(parity), config.announceDelayMs,
                                                 d.secondStageMs);
    }
    error = "no table phrase device has type " + std::to_string(config.type);
    return nullptr;
}

}  // namespace isp::sim
