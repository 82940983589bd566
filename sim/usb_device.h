#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp::sim {

// What a simulated USB device can do on its bus. The virtual bus (in-process,
// virtual clock) and the socket server of isp-devsim (real time) both offer
// it, so one device model serves both.
class UsbBusLink {
public:
    virtual ~UsbBusLink() = default;

    // Milliseconds on the clock of the bus, wrapping at 2^32.
    virtual uint32_t NowMs() const = 0;
    // Sends one input report (report identifier first) `delayMs` from now,
    // behind the reports sent before. Reports reach the program only while it
    // has the device open; the rest are lost, as on a real bus.
    virtual void SendReport(const std::vector<uint8_t>& report, uint32_t delayMs = 0) = 0;
    // The device leaves the bus (cable pulled, or a restart): its path goes
    // away, the program's open handle reads as gone, reports not yet delivered
    // are lost.
    virtual void Detach() = 0;
    // It attaches again `afterMs` from now, under a new path.
    virtual void Attach(uint32_t afterMs) = 0;
    virtual bool Attached() const = 0;
};

// How a device presents itself on the bus.
struct UsbIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string product;
    std::string serialNumber;
    std::string manufacturer;
    uint16_t inputReportLength = 64;   // report identifier included
    uint16_t outputReportLength = 64;
};

// One simulated USB HID device: told every output report the program writes
// and the passing of time; it answers through the bus link it is handed.
class SimUsbDevice {
public:
    virtual ~SimUsbDevice() = default;

    // May change while the device is off the bus (a loader presents itself
    // differently from the application); read at each attachment.
    virtual const UsbIdentity& Identity() const = 0;
    virtual void OnOutputReport(const uint8_t* report, size_t n, UsbBusLink& link) = 0;
    // The device is on the bus (again).
    virtual void OnAttach(UsbBusLink& /*link*/) {}
    // Time passes: called when NextWakeMs falls due (and may be called more often).
    virtual void OnTime(UsbBusLink& /*link*/) {}
    virtual std::optional<uint32_t> NextWakeMs() const { return std::nullopt; }
};

// One request as a device of the USB link received it.
struct UsbRequest {
    // Sequenced devices: the request stream after its 16-bit count (as many
    // bytes as the count says; with the first-report marker, every byte the
    // reports carried). Single-report devices: the report after its
    // identifier, padding included.
    std::vector<uint8_t> bytes;
    bool firstReportMarker = false;  // the count was 0xFF 0xFF
    uint8_t reportId = 0;            // single-report devices: 1 for short bodies, 2 for long ones

    // The body of a request in the stuffed layout (an optional routing byte
    // 0xE1, three zeros, length, body, rolling check, 0x00 "i", with "U" after
    // every 0x00 inside); false when the bytes are not such a frame.
    bool StuffedBody(std::vector<uint8_t>& body) const;
};

// The device side of the USB HID link: sequenced 64-byte reports (identifier
// 1, sequence byte with bit 7 on the last, 62 stream bytes; the stream begins
// with a 16-bit big-endian count) or single reports (identifier 1 with 32
// bytes, 2 with 132). Requests are reassembled and handed to OnRequest;
// replies are cut into reports by Reply. A device family derives from it and
// answers its loader's requests.
class UsbHidDevice : public SimUsbDevice {
public:
    UsbHidDevice(const UsbIdentity& identity, bool singleReports);

    const UsbIdentity& Identity() const override { return identity_; }
    UsbIdentity& MutableIdentity() { return identity_; }
    bool SingleReports() const { return single_; }

    void OnOutputReport(const uint8_t* report, size_t n, UsbBusLink& link) override;
    virtual void OnRequest(const UsbRequest& request, UsbBusLink& link) = 0;

    // Sends `bytes` as the device's reply `delayMs` from now: sequenced
    // reports one USB frame (kReportGapMs) apart, or one single report.
    void Reply(UsbBusLink& link, const std::vector<uint8_t>& bytes, uint32_t delayMs = 0);
    // Restarts: leaves the bus now and comes back after `absentMs` under a new path.
    void Restart(UsbBusLink& link, uint32_t absentMs);

    static constexpr uint32_t kReportGapMs = 1;
    static constexpr size_t kReportSize = 64;
    static constexpr size_t kStreamPerReport = 62;

    // Every request received, in order (kept while logging is on, the default).
    const std::vector<UsbRequest>& Log() const { return log_; }
    void SetLogging(bool on) { logging_ = on; }
    // Output reports that did not fit the layout.
    uint64_t Rejected() const { return rejected_; }

private:
    UsbIdentity identity_;
    bool single_;
    std::vector<uint8_t> stream_;  // sequenced request under reassembly
    int nextSequence_ = 0;
    std::vector<UsbRequest> log_;
    bool logging_ = true;
    uint64_t rejected_ = 0;
};

}  // namespace isp::sim
