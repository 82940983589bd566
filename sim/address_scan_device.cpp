// Modules on a shared bus (RS-485), each at its card address 0..15, whose
// application listens at 4800 baud with even parity. Prompted with its address
// byte and its upper tag ("ISP", "ISJ", ...) a module answers its address byte
// and the lower tag and jumps to its loader, which announces itself at the
// family's loader speed. A module with something to report sends its address
// byte and the report text as soon as the bus is opened at its speed, and again
// every so often, until it hears its address byte and "!".

#include "core/type_set.h"
#include "sim/classic_loader.h"
#include "sim/entry_sides.h"

namespace isp::sim {

namespace {

struct ScanModule {
    TypeSet kinds;
    const char* upperTag;  // the prompt it answers
    const char* lowerTag;  // its answer
    uint32_t loaderBaud;   // where its loader announces itself after the answer
    // After the restart command that follows a write, the module completes the
    // firmware itself this long (0: it runs it at once); its loader then
    // announces itself at its restart speed and waits for the program.
    uint32_t secondStageMs;
};

constexpr ScanModule kModules[] = {
    {{{14, 14}}, "ISP", "isp", 57600, 0},    {{{15, 15}}, "ISJ", "isj", 57600, 0},
    {{{16, 16}}, "IST", "ist", 28800, 0},    {{{20, 20}}, "ISS", "iss", 57600, 0},
    {{{59, 59}}, "ISA", "isa", 115200, 0},   {{{60, 60}}, "ISB", "isb", 115200, 0},
    {{{227, 227}}, "ISC", "isc", 115200, 3000},
};

constexpr uint32_t kBusBaud = 4800;
constexpr char kBusParity = 'E';
constexpr uint8_t kHighestAddress = 15;
// A module reports this long after the bus is opened, and again at this period.
constexpr uint32_t kFirstReportMs = 50;
constexpr uint32_t kReportPeriodMs = 400;

std::vector<uint8_t> Bytes(uint8_t address, const std::string& text) {
    std::vector<uint8_t> v;
    v.reserve(1 + text.size());
    v.push_back(address);
    for (char c : text) v.push_back(static_cast<uint8_t>(c));
    return v;
}

class AddressScanSide final : public EntrySide {
public:
    AddressScanSide(const ScanModule& m, uint8_t address, uint32_t baud, SerialBackend::Parity parity,
                    std::string report, uint32_t delayMs)
        : prompt_(Bytes(address, m.upperTag)), answer_(Bytes(address, m.lowerTag)), ack_(Bytes(address, "!")),
          report_(report.empty() ? std::vector<uint8_t>{} : Bytes(address, report)), loaderBaud_(m.loaderBaud),
          secondStageMs_(m.secondStageMs), baud_(baud), parity_(parity), delayMs_(delayMs), reporting_(!report_.empty()) {}

    void OnByte(uint8_t b, ClassicLoader& device, DeviceLink& link) override {
        tail_.Push(b);
        if (reporting_ && tail_.EndsWith(ack_)) {
            reporting_ = false;
            reportDue_.reset();
            tail_.Clear();
        } else if (tail_.EndsWith(prompt_)) {
            tail_.Clear();
            reportDue_.reset();
            // The answer leaves at the bus's speed and parity; the loader then
            // takes the UART and says '?' once the answer is out.
            link.Send(answer_, 0);
            device.JumpToLoader(link, loaderBaud_, delayMs_);
        }
    }

    void OnLineSettings(uint32_t baud, SerialBackend::Parity parity, ClassicLoader&, DeviceLink& link) override {
        if (reporting_ && baud == baud_ && parity == parity_ && !reportDue_) reportDue_ = link.NowMs() + kFirstReportMs;
    }

    void OnTime(ClassicLoader&, DeviceLink& link) override {
        if (!reportDue_ || static_cast<int32_t>(link.NowMs() - *reportDue_) < 0) return;
        link.Send(report_, 0);
        reportDue_ = link.NowMs() + kReportPeriodMs;
    }

    std::optional<uint32_t> NextWakeMs() const override { return reportDue_; }

    uint32_t Baud() const override { return baud_; }
    SerialBackend::Parity Parity() const override { return parity_; }

    // These loaders keep the speed they announced themselves at.
    uint32_t LoaderSpeed(uint8_t, uint8_t) const override { return 0; }

    SecondStage AfterWrite() const override { return {secondStageMs_, true}; }

    void Restart(ClassicLoader&, DeviceLink*) override {
        tail_.Clear();
        reportDue_.reset();
    }

private:
    std::vector<uint8_t> prompt_, answer_, ack_, report_;
    uint32_t loaderBaud_;
    uint32_t secondStageMs_;
    uint32_t baud_;
    SerialBackend::Parity parity_;
    uint32_t delayMs_;
    bool reporting_;
    std::optional<uint32_t> reportDue_;
    HeardTail tail_;
};

}  // namespace

std::unique_ptr<EntrySide> MakeAddressScanSide(const ClassicConfig& config, const SimFamily&, const Settings&,
                                               std::string& error) {
    for (const ScanModule& m : kModules) {
        if (!m.kinds.Has(config.type)) continue;
        if (config.cardAddress > kHighestAddress) {
            error = "a card address is 0 to 15";
            return nullptr;
        }
        const uint32_t baud = config.phraseBaud != 0 ? config.phraseBaud : kBusBaud;
        const char parity = config.applicationParity != 0 ? config.applicationParity : kBusParity;
        return std::make_unique<AddressScanSide>(m, config.cardAddress, baud, ParityOf(parity), config.busReport,
                                                 config.announceDelayMs);
    }
    error = "no module of the address scan has type " + std::to_string(config.type);
    return nullptr;
}

}  // namespace isp::sim
