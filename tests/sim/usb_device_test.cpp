// The simulated USB devices on the virtual bus, driven by the program's own USB
// link: the choice of the device, an identification exchange in sequenced and
// single reports (plain and stuffed requests), the restart into a new path that
// the program follows, and the cable pulled during a wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/window_state.h"
#include "link/checks.h"
#include "link/link.h"
#include "link/port_options.h"
#include "link/tamrs.h"
#include "link/usb_hid.h"
#include "sim/usb_bus.h"
#include "sim/usb_ident_device.h"
#include "support/fake_serial_backend.h"
#include "support/scripted_host.h"

namespace isp::sim {
namespace {

// Given both to the simulated devices and to UsbHid, so that the program's search matches them.
constexpr uint16_t kVendor = 0x1D5A;

// Puts the program's USB link on a virtual bus. The link and UsbHid share state.Usb, run and the
// program's end of the bus, so a device chosen through usb is the one that link then talks to.
class UsbDeviceTest : public ::testing::Test {
protected:
    UsbDeviceTest()
        : host(&clock),
          rs(serial, clock, host, settings),
          link(state, run, port, host, clock, rs, settings, &bus.ProgramEnd()),
          usb(hid, state.Usb, run, window, host, clock, &bus.ProgramEnd(), kVendor,
              [](uint16_t) { return false; }) {
        host.serveUsb = &usb;
    }
    ~UsbDeviceTest() override {
        // Members are destroyed in reverse order, so owned would delete the devices while the bus
        // still exists. They are taken off the bus before that.
        for (auto* d : devices) bus.Bus().Remove(*d);
    }

    UsbIdentDevice& Plug(const UsbIdentConfig& c) {
        // Held by pointer so that the returned reference stays valid when the vector grows with a
        // further device.
        owned.push_back(std::make_unique<UsbIdentDevice>(kVendor, c));
        devices.push_back(owned.back().get());
        bus.Bus().Attach(*owned.back());
        return *owned.back();
    }

    // Sends "Y" and collects the reply for up to a second.
    std::vector<uint8_t> Identify(size_t n) {
        link.SendCommand("Y", 0);
        std::vector<uint8_t> r(n);
        // Cuts the buffer down to the bytes that really arrived, so a short or absent answer shows
        // up as a shorter vector and not as trailing zeros.
        r.resize(link.ReadReply(r.data(), n, 1200));
        return r;
    }

    static std::vector<uint8_t> WReply(const std::string& version, uint8_t model) {
        std::vector<uint8_t> r;
        r.reserve(7);
        r.push_back('W');
        r.insert(r.end(), version.begin(), version.end());
        r.push_back(model);
        // The sum covers the bytes before it, from 'W' to the model. With version "1.07" that
        // makes 1 + 4 + 1 + 1 = 7 bytes, the number the tests ask for.
        r.push_back(Sum8(r.data(), r.size()));
        return r;
    }

    VirtualClock clock{5000};
    test::ScriptedHost host;
    test::FakeSerialBackend serial;
    Settings settings;
    TAMRS rs;
    VirtualHidBus bus{clock};
    LinkState state;
    RunControl run;
    PortOptions port;
    Link link;
    UsbHidState hid;
    WindowState window;
    UsbHid usb;
    std::vector<std::unique_ptr<UsbIdentDevice>> owned;
    std::vector<UsbIdentDevice*> devices;
};

TEST_F(UsbDeviceTest, SequencedIdentificationAnswersInReports) {
    // This is the type the program expects, while c.type below is what the simulated device is;
    // the two have to agree.
    run.DeviceType = 41;
    UsbIdentConfig c;
    c.type = 41;
    c.model = 0x29;
    Plug(c);
    ASSERT_TRUE(usb.SelectUsbDevice(link, false));
    EXPECT_EQ(Identify(7), WReply("1.07", 0x29));
    // The stuffed layout of the second part of a device carries the same request.
    state.Usb.Stuffing = true;
    EXPECT_EQ(Identify(7), WReply("1.07", 0x29));
    const auto& written = bus.Bus().Written();
    // Two identifications, two reports: each request fitted into one, stuffed or not.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0][1], 0x80);  // one report, the last
}

TEST_F(UsbDeviceTest, SingleReportIdentificationIsPaddedToItsReport) {
    run.DeviceType = 138;
    UsbIdentConfig c;
    c.type = 138;
    c.replyKind = 'v';
    c.version = "2.01";
    Plug(c);
    ASSERT_TRUE(usb.SelectUsbDevice(link, false));
    std::vector<uint8_t> reply = Identify(32);
    ASSERT_EQ(reply.size(), 32u);
    std::vector<uint8_t> expected = {'v', '2', '.', '0', '1'};
    // The sum is taken before the padding: five bytes of text, one of sum, then 26 zeros up to 32.
    expected.push_back(Sum8(expected.data(), expected.size()));
    expected.resize(32, 0);
    EXPECT_EQ(reply, expected);
    // The one-byte command also goes out as a report of full size.
    EXPECT_EQ(bus.Bus().Written().at(0).size(), 133u);
}

TEST_F(UsbDeviceTest, TheProgramFollowsTheDeviceThroughItsRestart) {
    run.DeviceType = 105;
    UsbIdentConfig c;
    c.type = 105;
    c.jumpCommand = 0xA4;
    c.absentMs = 900;
    UsbIdentDevice& dev = Plug(c);
    ASSERT_TRUE(usb.SelectUsbDevice(link, false));
    // Kept now because the restart gives the device another path.
    const std::string before = bus.Bus().PathOf(dev);

    link.SendCommand("\xA4", 0);
    std::string text;
    // Bytes arrive one at a time, so the text is gathered until it is complete, and only then does
    // the callback return true.
    link.WaitReply(600, [&](uint8_t b) {
        text.push_back(static_cast<char>(b));
        return text == "ISP-Ready";
    });
    EXPECT_EQ(text, "ISP-Ready");
    EXPECT_TRUE(usb.AwaitReturn(link, 14700, true));
    EXPECT_EQ(dev.Restarts(), 1);
    EXPECT_NE(bus.Bus().PathOf(dev), before);
    // The program's own record must point to the new path as well; the identification after it
    // shows that the link works there.
    EXPECT_EQ(hid.HidDevice->path, bus.Bus().PathOf(dev));
    EXPECT_EQ(Identify(7).size(), 7u);
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(UsbDeviceTest, PullingTheCableDuringAWaitStopsTheRun) {
    run.DeviceType = 41;
    UsbIdentConfig c;
    c.type = 41;
    UsbIdentDevice& dev = Plug(c);
    ASSERT_TRUE(usb.SelectUsbDevice(link, false));
    host.onPump = [&] {
        // The clock starts at 5000, so the cable goes about 400 ms later, in the middle of the
        // wait. The path is empty once the device is detached, which keeps this from happening
        // twice.
        if (clock.NowMs() >= 5400 && !bus.Bus().PathOf(dev).empty()) bus.Bus().Detach(dev);
        usb.Serve();
    };
    link.SendCommand("?", 0);  // not answered
    const uint32_t start = clock.NowMs();
    link.WaitReply(10000, [](uint8_t) { return true; });
    // Far below the 10000 allowed, so the wait was ended by the lost device and not by its time
    // limit.
    EXPECT_LT(clock.NowMs() - start, 1000u);
    EXPECT_TRUE(run.StopPressed);
    EXPECT_TRUE(run.AbortFlag);
}

}  // namespace
}  // namespace isp::sim
