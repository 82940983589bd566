#pragma once
// A whole programming run in-process against a simulated USB device: the run
// fixture with the virtual HID bus on its virtual clock, served on every pump
// as the front ends serve the USB link.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "engine/usb_devices.h"
#include "sim/usb_bus.h"
#include "sim/usb_loader_device.h"

namespace isp::test {

class UsbRunFixture : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        ctx = std::make_unique<Context>(Context{*session, host, clock, settings, *rs, &bus->ProgramEnd(), *exe});
        // The front ends serve the USB link on every pump.
        usb = std::make_unique<UsbHid>(UsbDevices(*ctx));
        host.serveUsb = usb.get();
        host.onPump = [this] {
            if (onPump) onPump();
        };
    }
    void TearDown() override {
        host.serveUsb = nullptr;
        usb.reset();
        if (usbDevice) bus->Bus().Remove(*usbDevice);
        usbDevice.reset();
        bus = std::make_unique<sim::VirtualHidBus>(clock);
        onPump = nullptr;
        RunFixture::TearDown();
    }

    // A USB device of loader kind `kind` holding firmware `inDevice`, the
    // program carrying `inFile`.
    sim::UsbLoaderDevice& Prepare(uint16_t kind, const std::string& inDevice, const std::string& inFile,
                                  sim::UsbLoaderConfig c = {}) {
        c.loader.type = kind;
        // A model above 255 takes two bytes.
        if (kind > 0xFF) c.loader.replyKind = 'Y';
        c.serialNumber = "SN-" + std::to_string(kind);
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.loader.sizeClass);
        file = sim::MakeClassicFirmware(l, kind, inFile, 255, 7);
        Carry(file);
        std::string error;
        usbDevice = sim::UsbLoaderDevice::Make(settings.UsbVendorId(), c, settings, error);
        EXPECT_TRUE(usbDevice) << error;
        usbDevice->Loader().Load(sim::MakeClassicFirmware(l, kind, inDevice, 255, 3));
        bus->Bus().Attach(*usbDevice);
        return *usbDevice;
    }

    // One run as the Program command makes it: the chosen device is released
    // after it.
    void RunUsb() {
        Run();
        UsbDevices(*ctx).ReleaseHidDevice();
    }
    // Time passes between two runs: the device settles.
    void Settle(uint32_t ms) {
        const uint32_t end = clock.NowMs() + ms;
        while (static_cast<int32_t>(clock.NowMs() - end) < 0) host.PumpEvents(10);
    }
    bool FlashHoldsFile() const {
        const std::vector<uint8_t>& flash = usbDevice->Loader().flash;
        return std::equal(file.begin(), file.end(), flash.begin());
    }
    int FindText(const std::string& text, int at = 0) const {
        auto lines = Lines();
        for (int i = at; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return -1;
    }
    bool InOrder(const std::vector<std::string>& texts) const {
        int at = 0;
        for (const auto& t : texts) {
            int i = FindText(t, at);
            if (i < 0) return false;
            at = i;
        }
        return true;
    }

    std::unique_ptr<sim::VirtualHidBus> bus = std::make_unique<sim::VirtualHidBus>(clock);
    std::unique_ptr<UsbHid> usb;
    std::unique_ptr<sim::UsbLoaderDevice> usbDevice;
    std::function<void()> onPump;
    std::vector<uint8_t> file;
};

}  // namespace isp::test
