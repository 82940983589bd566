#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/classic_loader.h"
#include "sim/families.h"
#include "sim/usb_device.h"

namespace isp {
class Settings;
}

namespace isp::sim {

struct UsbLoaderConfig {
    // The loader and its flash: `loader.type` is the device type, which also
    // names the family (sim/families.cpp); version, reply kind and size class
    // as the classic loader takes them. Types above 255 need a reply with a
    // two-byte model ('Y', 'L' or 'V').
    ClassicConfig loader;
    // The part behind a USB module: the module's product identifier (one of the
    // USB modules 41, 105, 261, 307).
    uint16_t moduleProduct = 105;
    // UsbPolled: false plays a module with no part behind it: nothing starts on
    // an empty request and "Y" finds no part to name.
    bool partPresent = true;
    std::string product = "USB device";
    std::string serialNumber = "0001";
    bool startInLoader = false;      // the loader runs already (a jump or bridge device)
    uint32_t absentMs = 800;         // off the bus while the device restarts
    uint32_t secondStageMs = 300;    // a written device completes its firmware this long after the restart
    std::string partUpdated = "OK:ETH";  // what a bridge says once the processor behind it has its firmware
    uint32_t replyDelayMs = 2;
    // UsbBridge: the processor's application misses this many jump bodies
    // before it jumps (a processor slow to start after the bridge's restart).
    int processorMissedJumps = 0;
    // UsbJump: this many jumps bring the device back in its application (a
    // loader that did not start), before one brings it back in its loader.
    int jumpsIntoApplication = 0;
};

// A USB HID device of the USB families with its loader. The loader is the
// classic loader of sim/classic_loader.h in its serving form: the same
// commands, flash and checks, its answers sent as replies of the USB link.
//
// - UsbJump: the application answers nothing but its jump command, which it
//   answers "ISP-Ready" before it restarts into its loader (it leaves the bus
//   and comes back under a new path with the same name). The loader serves the
//   plain request bodies; after the restart command it restarts into the
//   application, a written device after completing its firmware.
// - UsbBridge: in its application the bridge answers CR "VG" with "ISP-Ready"
//   and restarts into its ISP mode, where it answers an empty request with
//   "ISP". The processor behind it takes stuffed requests; its application
//   jumps to its loader on the family's jump body (answering '?'), and the
//   loader says "ISP-Ready" after "Start ISP mode" CR LF. After the restart
//   command a written processor completes its firmware and the bridge says so
//   (`partUpdated`) and restarts into its application; otherwise an empty
//   request with the first-report marker restarts the bridge.
// - UsbPolled: a USB module with a part behind it. An empty request starts the
//   part's loader, which takes the stuffed requests routed behind 0xE1; the
//   module answers "Y" with the part's identification while the part runs.
//   After the restart command a written part completes its firmware for a
//   while, then runs again.
class UsbLoaderDevice final : public UsbHidDevice {
public:
    // nullptr with `error` when the type is no USB family of the simulator or a
    // setting is missing (named by its key).
    static std::unique_ptr<UsbLoaderDevice> Make(uint16_t vendorId, const UsbLoaderConfig& config,
                                                 const Settings& settings, std::string& error);

    void OnRequest(const UsbRequest& request, UsbBusLink& link) override;
    void OnTime(UsbBusLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override;

    ClassicLoader& Loader() { return *loader_; }
    const UsbLoaderConfig& Config() const { return cfg_; }
    bool InLoader() const { return loader_->CurrentMode() == ClassicLoader::Mode::Ready; }
    // The device restarted (left the bus and came back) this often.
    int Reattachments() const { return reattachments_; }
    // Bridges: when the processor's jump bodies and the "Start ISP mode" lines
    // reached the bridge, in bus time.
    const std::vector<uint32_t>& JumpBodiesAt() const { return jumpBodiesAt_; }
    const std::vector<uint32_t>& StartIspAt() const { return startIspAt_; }
    // What a module answers "Y" with for its part: the loader's identification.
    std::vector<uint8_t> PartIdentification() const;

private:
    UsbLoaderDevice(const UsbIdentity& identity, const UsbLoaderConfig& config, const SimFamily& family,
                    std::unique_ptr<ClassicLoader> loader, std::vector<uint8_t> jumpBody);

    void OnJumpRequest(const std::vector<uint8_t>& body, UsbBusLink& link);
    void OnBridgeRequest(const UsbRequest& request, UsbBusLink& link);
    void OnModuleRequest(const UsbRequest& request, UsbBusLink& link);
    // Hands `body` to the loader and sends its answers as replies.
    void Serve(const std::vector<uint8_t>& body, UsbBusLink& link);
    void ReplyText(UsbBusLink& link, const std::string& text, uint32_t delayMs = 0);
    // Leaves the bus `afterMs` from now and comes back after `absentMs`, then
    // in the loader (`intoLoader`) or the application.
    void RestartLater(UsbBusLink& link, uint32_t afterMs, uint32_t absentMs, bool intoLoader);
    void EnterLoader();

    UsbLoaderConfig cfg_;
    SimFamily family_;
    std::unique_ptr<ClassicLoader> loader_;
    std::vector<uint8_t> jumpBody_;  // bridges: the processor's jump body
    int writesAtEntry_ = 0;          // the loader's writes when it was entered

    // A restart on its way: leave the bus at leaveAt_, come back after absent_.
    std::optional<uint32_t> leaveAt_;
    uint32_t absent_ = 0;
    bool backInLoader_ = false;
    int reattachments_ = 0;
    std::vector<uint32_t> jumpBodiesAt_, startIspAt_;
    int missedJumps_ = 0;
    int failedJumps_ = 0;
    // Bridges: in their ISP mode; the processor said '?' and waits for "Start ISP mode".
    bool bridgeIsp_ = false;
    bool processorAnnounced_ = false;
    std::optional<uint32_t> partUpdatedAt_;
    // Modules: the part completes its firmware until this moment.
    std::optional<uint32_t> partBusyUntil_;
};

// isp-devsim's "usb-loader" device: the DeviceSpec's type (default 105) and its
// options (see UsbLoaderOptionsHelp).
std::unique_ptr<SimUsbDevice> MakeUsbLoaderDevice(const DeviceSpec& spec, const Settings& settings,
                                                  std::string& error);

}  // namespace isp::sim
