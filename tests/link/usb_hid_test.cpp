// The USB HID link above the backend: reassembly of input reports, the device
// list and its filter, the choice of the device, following it across a restart,
// and its removal acting as Stop. Devices are scripted on a fake backend; time
// is the virtual clock, advanced by the scripted host's pump.
#include <functional>
#include <set>
#include <utility>

#include "core/window_state.h"
#include "link/usb_hid.h"
#include "link_fixture.h"
#include "support/fake_hid_backend.h"

namespace isp::test {
namespace {

// UsbHid is built with this vendor number and Device() uses it by default, so scripted devices
// pass the vendor filter unless a test gives another.
constexpr uint16_t kVendor = 0x1D5A;

// The product number doubles as the device type, so a device made with the run's type passes the
// product filter. The serial number matters where a returning device has to be recognised.
HidBackend::DeviceInfo Device(const std::string& path, uint16_t product, const std::string& serial = "SN1",
                              uint16_t vendor = kVendor) {
    return {path, vendor, product, "Panel", serial, "Maker", 64, 64, path + "#1"};
}

// A 64-byte sequenced report: identifier 1, the sequence byte, then 62 bytes of
// the reply stream from `stream` at `offset` (zeros past its end).
std::vector<uint8_t> Sequenced(uint8_t sequenceByte, const std::string& stream, size_t offset) {
    // The sequence byte carries the report's number, with 0x80 added on the last one: 0x81 is
    // report 1 and ends the reply. Report n takes the stream from offset 62 * n.
    std::vector<uint8_t> r(64, 0);
    r[0] = 1;
    r[1] = sequenceByte;
    for (size_t i = 0; i < 62 && offset + i < stream.size(); ++i) r[2 + i] = static_cast<uint8_t>(stream[offset + i]);
    return r;
}

// The reply stream of `reply`: its 16-bit big-endian count, then the bytes.
std::string Stream(const std::string& reply) {
    // The count lets the receiver cut off the zero padding of the last report. A reply of 70 bytes
    // starts with 00 46 and makes a stream of 72.
    return Bytes({static_cast<int>(reply.size() >> 8), static_cast<int>(reply.size() & 0xFF)}) + reply;
}

// Steps of 7 modulo 256 do not repeat within 256 bytes, so a piece that is lost, doubled or put in
// the wrong place changes the result.
std::string Pattern(size_t n, int start = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((start + 7 * i) & 0xFF));
    return s;
}

// Nothing is padded here: the report is as long as its data plus the identifier, which lets a test
// send reports shorter or longer than the length expected for that identifier.
std::vector<uint8_t> Single(uint8_t id, const std::string& data) {
    std::vector<uint8_t> r;
    r.reserve(1 + data.size());
    r.push_back(id);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Adds a second Link that talks over the fake HID backend, next to the serial one of the base
// fixture. UsbHid and usbLink meet in state.Usb: Serve puts reassembled replies there and
// ReceiveByte takes them out. Because the pump hook runs both the scripted events and Serve, a
// blocking call under test sees devices come and go while it waits.
class UsbHidTest : public LinkTest {
protected:
    UsbHidTest()
        : usbLink(state, run, port, host, clock, rs, settings, &hid),
          usb(hidState, state.Usb, run, window, host, clock, &hid, kVendor,
              [this](uint16_t t) { return carried.count(t) != 0; }) {
        // LinkSource 0 together with a USB device type puts the run on the USB link. Changing
        // either one can take it off that link, and UsbHid then ignores reports and device
        // changes.
        run.LinkSource = 0;
        run.DeviceType = 41;
        carried = {41};
        // Each pump serves what fell due on the clock, then the USB events.
        host.onPump = [this] {
            while (!events.empty() && clock.NowMs() >= events.front().first) {
                // The action is moved out and its entry erased before it runs, so an action that
                // schedules another or pumps again finds a consistent list and is not run twice.
                auto e = std::move(events.front().second);
                events.erase(events.begin());
                e();
            }
            // Serving after the events lets a device or report that has just been scripted be
            // noticed in the same pump.
            usb.Serve();
        };
    }

    // Runs `what` at the first pump at or after `ms` from now.
    void At(uint32_t ms, std::function<void()> what) {
        // Entries stay sorted by due time, which the pump hook relies on when it looks at the
        // front alone. Those due at the same moment keep the order in which they were added.
        const uint32_t when = clock.NowMs() + ms;
        auto it = events.begin();
        while (it != events.end() && it->first <= when) ++it;
        events.insert(it, {when, std::move(what)});
    }

    // Pumps for `ms` of virtual time.
    void PumpFor(uint32_t ms) {
        const uint32_t end = clock.NowMs() + ms;
        while (clock.NowMs() < end) host.PumpEvents(1);
    }

    // A device of `type` attached and chosen as the run would choose it.
    void ChooseDevice(uint16_t type) {
        // The image is made to carry just this type, and the device appears as /dev/hidraw0, the
        // path that later Detach calls name. A failed ASSERT leaves this helper but not the
        // calling test.
        run.DeviceType = type;
        carried = {type};
        hid.Attach(Device("/dev/hidraw0", type));
        ASSERT_TRUE(usb.SelectUsbDevice(usbLink, false));
        ASSERT_EQ(hid.openPath, "/dev/hidraw0");
    }

    // Reading goes on until the link has nothing left, so a second call returns only what came
    // after the first.
    std::string Delivered() {
        usb.Serve();
        std::string out;
        uint8_t b;
        while (usbLink.ReceiveByte(b)) out.push_back(static_cast<char>(b));
        return out;
    }

    std::vector<std::string> ListNames() const {
        std::vector<std::string> r;
        for (const auto& e : hidState.List) r.push_back(e.name);
        return r;
    }

    // Declared ahead of usbLink and usb, which are given its address: members are constructed in
    // this order and destroyed in reverse, so the backend outlives both.
    FakeHidBackend hid;
    Link usbLink;
    UsbHidState hidState;
    WindowState window;
    // Looked up through the callback at the time of the question, so a test can change it after
    // UsbHid has been constructed.
    std::set<uint16_t> carried;
    UsbHid usb;
    std::vector<std::pair<uint32_t, std::function<void()>>> events;
};

// ------------------------------------------------------------ reassembly

struct ReassemblyCase {
    const char* name;
    // Selects the report format as well: 41 and 105 number the reports of a reply, while 138, 159
    // and 189 send a reply as one report.
    uint16_t type;
    std::vector<std::vector<uint8_t>> reports;
    // What ReceiveByte hands out once the reports have been served; empty where the reply must not
    // come through.
    std::string delivered;
};

std::vector<ReassemblyCase> ReassemblyCases() {
    // With its count this reply is 72 bytes: 62 in the first report and 10 in the second, whose
    // other 52 bytes are padding that must not be delivered.
    const std::string r70 = Pattern(70, 1), s70 = Stream(r70);
    // 184 + 2 = 186 = 3 * 62, so three reports are filled exactly, without padding.
    const std::string r184 = Pattern(184, 3), s184 = Stream(r184);
    const std::string other = Pattern(20, 9), sOther = Stream(other);
    // A gap in the numbering loses the whole reply, a repeated report is skipped, and report 0
    // starts afresh. The count 01 2C claims 300 bytes where one report holds 60 after it, so 60
    // are delivered. For single reports the identifier sets the length: 1 gives 32 bytes, 2 gives
    // 132 with zeros filled in, and 3 gives its own length up to 1023.
    return {
        {"in order, two reports", 41, {Sequenced(0x00, s70, 0), Sequenced(0x81, s70, 62)}, r70},
        {"in order, three reports", 105, {Sequenced(0x00, s184, 0), Sequenced(0x01, s184, 62),
                                          Sequenced(0x82, s184, 124)}, r184},
        {"report 1 missing", 41, {Sequenced(0x00, s184, 0), Sequenced(0x82, s184, 124)}, ""},
        {"a stray report 2 alone", 41, {Sequenced(0x82, s184, 124)}, ""},
        {"report 1 repeated", 41, {Sequenced(0x00, s184, 0), Sequenced(0x01, s184, 62), Sequenced(0x01, s184, 62),
                                   Sequenced(0x82, s184, 124)}, r184},
        {"report 0 restarts a reply", 41, {Sequenced(0x00, s184, 0), Sequenced(0x80, sOther, 0)}, other},
        {"a reply replaces the unread one", 41, {Sequenced(0x80, sOther, 0), Sequenced(0x00, s70, 0),
                                                 Sequenced(0x81, s70, 62)}, r70},
        {"last report never came", 41, {Sequenced(0x00, s70, 0)}, ""},
        {"short report dropped", 41, {std::vector<uint8_t>(33, 1)}, ""},
        {"report identifier 2 dropped", 41, {[&] { auto r = Sequenced(0x80, sOther, 0); r[0] = 2; return r; }()}, ""},
        {"count beyond the reports is cut", 41, {Sequenced(0x80, Bytes({0x01, 0x2C}) + Pattern(60), 0)},
         Pattern(60)},
        {"single report 1: 32 bytes", 138, {Single(1, Pattern(40))}, Pattern(32)},
        {"single report 2: 132 bytes", 159, {Single(2, Pattern(10))}, Pattern(10) + std::string(122, '\0')},
        {"single report 3: its own length", 189, {Single(3, Pattern(5))}, Pattern(5)},
        {"single report beyond 1023 bytes", 189, {Single(3, Pattern(1100))}, Pattern(1023)},
    };
}

TEST_F(UsbHidTest, ReassemblyOfReportSequences) {
    for (const ReassemblyCase& c : ReassemblyCases()) {
        SCOPED_TRACE(c.name);
        hid.devices.clear();
        ChooseDevice(c.type);
        // A case may end in the middle of a sequence, so the receive state is reset to keep its
        // remains out of the next one.
        state.Usb.ByteCount = 0;
        state.Usb.NextSequence = 0;
        for (const auto& r : c.reports) hid.inbound.push_back(r);
        EXPECT_EQ(Hex(Delivered()), Hex(c.delivered));
        // Must come before the next round clears the device list: a chosen device that vanishes
        // acts as Stop, a released one does not.
        usb.ReleaseHidDevice();
    }
}

TEST_F(UsbHidTest, AReportWhileNoRequestWaitsIsForgottenByTheNextRequest) {
    ChooseDevice(41);
    const std::string early = Stream("early"), answer = Stream("Wanswer");
    hid.inbound.push_back(Sequenced(0x80, early, 0));
    usb.Serve();
    // Sending a request drops a reply that is already waiting, so the early bytes cannot be
    // mistaken for the answer to this command.
    usbLink.SendCommand("Y", 0);
    EXPECT_EQ(Delivered(), "");
    hid.inbound.push_back(Sequenced(0x80, answer, 0));
    EXPECT_EQ(Delivered(), "Wanswer");
}

TEST_F(UsbHidTest, ReportsOffTheUsbLinkAreIgnored) {
    ChooseDevice(159);
    run.LinkSource = 2;  // a serial port chosen for this expander controller
    hid.inbound.push_back(Single(1, Pattern(32)));
    usb.Serve();
    // The report is not kept for later either: nothing of it is stored in the receive buffer.
    EXPECT_EQ(state.Usb.ByteCount, 0);
}

// ------------------------------------------------------------ the list

TEST_F(UsbHidTest, DeviceNameNamesThePartsPresent) {
    struct Case {
        HidBackend::DeviceInfo d;
        std::string name;
    } cases[] = {
        {{"/a", 0x1D5A, 0x27, "ACCO-USB", "0042", "Maker Co", 64, 64, ""},
         "V/I/N/S/M = 1d5a 0027 ACCO-USB 0042 Maker Co"},
        {{"/b", 0x1D5A, 0x105, "", "", "", 0, 0, ""}, "V/I = 1d5a 0105"},
        {{"/c", 0x00AB, 0x9A, "", "77", "", 0, 0, ""}, "V/I/S = 00ab 009a 77"},
        {{"/d", 0x1D5A, 0x29, "Mod", "", "M", 0, 0, ""}, "V/I/N/M = 1d5a 0029 Mod M"},
    };
    // The letters before the equals sign tell which parts follow, so an empty part loses its
    // letter too. Vendor and product are always there, as four lower-case hex digits: 0x27 becomes
    // 0027.
    for (const Case& c : cases) EXPECT_EQ(UsbHid::DeviceName(c.d), c.name);
    HidBackend::DeviceInfo longName = Device("/e", 41);
    longName.product = std::string(300, 'p');
    // A product name of 300 characters would exceed the limit; the finished name is cut at 255.
    EXPECT_EQ(UsbHid::DeviceName(longName).size(), 255u);
}

TEST_F(UsbHidTest, ProductFilter) {
    struct Case {
        const char* name;
        std::set<uint16_t> carried;
        uint16_t type;
        uint16_t vendor;
        uint16_t product;
        bool listed;
    } cases[] = {
        {"another vendor", {41}, 41, 0x1234, 41, false},
        {"the type's own product", {141}, 141, kVendor, 141, true},
        {"another product", {141}, 141, kVendor, 142, false},
        {"a carried module", {141, 105}, 141, kVendor, 105, true},
        {"any module for a panel behind one", {39}, 39, kVendor, 261, true},
        {"modules only for such panels", {100}, 100, kVendor, 144, false},
        {"only 131 carried: no 154 device", {131}, 154, kVendor, 0x9A, false},
        {"only 131 carried: its device", {131}, 154, kVendor, 0x83, true},
        {"131 carried: not even the type's own", {131, 39}, 39, kVendor, 39, false},
    };
    // The vendor must match first. Then the type's own product or that of a carried module is
    // listed, and type 39 also lists module 261 without carrying it. Carrying 131 overrides this:
    // just product 0x83, which is 131, gets through, and even the type's own product 39 is left
    // out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hid.devices = {Device("/dev/hidraw0", c.product, "SN1", c.vendor)};
        carried = c.carried;
        run.DeviceType = c.type;
        usb.HIDChange();
        EXPECT_EQ(hidState.List.size(), c.listed ? 1u : 0u);
    }
}

TEST_F(UsbHidTest, OneListedDeviceShowsItsProductAndSerialNumberInTheStatusBar) {
    hid.Attach(Device("/dev/hidraw0", 41, "0042"));
    usb.HIDChange();
    // Product and serial number are shown while the list holds one device. With a second one there
    // is no single device to name, so the text goes back to a blank.
    EXPECT_EQ(window.statusPanel1, " Panel  0042");
    hid.Attach(Device("/dev/hidraw1", 41, "0043"));
    usb.HIDChange();
    EXPECT_EQ(window.statusPanel1, " ");
}

TEST_F(UsbHidTest, TheListIsLeftAloneOffTheUsbLink) {
    hid.Attach(Device("/dev/hidraw0", 41));
    usb.HIDChange();
    ASSERT_EQ(hidState.List.size(), 1u);
    run.DeviceType = 1;  // a serial device's image
    hid.Detach("/dev/hidraw0");
    // A full second is long enough for a removal to show on the USB link, so the unchanged list
    // means that it was not refreshed.
    PumpFor(1000);
    EXPECT_EQ(hidState.List.size(), 1u);
}

TEST_F(UsbHidTest, ArrivalAndRemovalShowInTheListWithinASecond) {
    PumpFor(200);
    EXPECT_TRUE(hidState.List.empty());
    hid.Attach(Device("/dev/hidraw3", 41));
    // The loop below gives up after 5000 ms, so a device that is never noticed fails the test
    // instead of hanging it.
    const uint32_t plugged = clock.NowMs();
    while (hidState.List.empty() && clock.NowMs() - plugged < 5000) host.PumpEvents(1);
    EXPECT_LE(clock.NowMs() - plugged, 1000u);
    EXPECT_EQ(ListNames(), std::vector<std::string>{"V/I/N/S/M = 1d5a 0029 Panel SN1 Maker"});

    hid.Detach("/dev/hidraw3");
    const uint32_t pulled = clock.NowMs();
    while (!hidState.List.empty() && clock.NowMs() - pulled < 5000) host.PumpEvents(1);
    EXPECT_LE(clock.NowMs() - pulled, 1000u);
    EXPECT_TRUE(hidState.List.empty());
}

// ------------------------------------------------------------ the choice

TEST_F(UsbHidTest, TheOnlyDeviceIsTakenWithoutAsking) {
    hid.Attach(Device("/dev/hidraw0", 41));
    EXPECT_TRUE(usb.SelectUsbDevice(usbLink, false));
    EXPECT_EQ(hid.openPath, "/dev/hidraw0");
    EXPECT_EQ(hidState.HidDeviceName, "V/I/N/S/M = 1d5a 0029 Panel SN1 Maker");
    EXPECT_EQ(state.Usb.OutputReportLength, 64);
    // The prompt for the cable must not appear when the device is already there.
    for (const auto& line : host.Screen()) EXPECT_EQ(line.find("Plug"), std::string::npos);
}

TEST_F(UsbHidTest, NoDeviceAsksForTheCableAndTakesTheOneThatComes) {
    // The attach has to be scheduled, because SelectUsbDevice blocks until a device is there. It
    // may take up to a second more to notice it.
    At(3000, [this] { hid.Attach(Device("/dev/hidraw5", 41)); });
    const uint32_t start = clock.NowMs();
    EXPECT_TRUE(usb.SelectUsbDevice(usbLink, false));
    EXPECT_LE(clock.NowMs() - start, 3000u + 1000u);
    EXPECT_EQ(hid.openPath, "/dev/hidraw5");
    ASSERT_GE(host.Screen().size(), 1u);
    EXPECT_EQ(host.Screen()[0].rfind("Plug the USB cable", 0), 0u) << host.Screen()[0];
    EXPECT_NE(host.Screen()[0].find("ok"), std::string::npos);
}

TEST_F(UsbHidTest, TwoDevicesShowTheListAndTheUserChooses) {
    hid.Attach(Device("/dev/hidraw0", 41, "A"));
    hid.Attach(Device("/dev/hidraw1", 41, "B"));
    bool shown = false;
    // The list is visible just while SelectUsbDevice waits, so its state is recorded inside the
    // event, before the double click ends the wait. Index 1 counts from zero and picks the second
    // device, serial number B.
    At(500, [&] {
        shown = window.LBhiddevsVisible && window.LBhiddevsEnabled && window.focusToHidList;
        usb.LBhiddevsDblClick(1);
    });
    EXPECT_TRUE(usb.SelectUsbDevice(usbLink, false));
    EXPECT_TRUE(shown);
    EXPECT_EQ(window.LBhiddevsTop, 289);
    EXPECT_EQ(window.LBhiddevsHeight, 32);
    EXPECT_FALSE(window.LBhiddevsVisible);
    EXPECT_EQ(hid.openPath, "/dev/hidraw1");
    EXPECT_EQ(hidState.HidDeviceName, "V/I/N/S/M = 1d5a 0029 Panel B Maker");
    EXPECT_EQ(host.Screen()[0].rfind("Select USB device", 0), 0u) << host.Screen()[0];
}

TEST_F(UsbHidTest, UnpluggingAllButOneProceedsWithThatOne) {
    hid.Attach(Device("/dev/hidraw0", 41, "A"));
    hid.Attach(Device("/dev/hidraw1", 41, "B"));
    // Once one device is left there is nothing to choose, and the wait ends without a click.
    At(2000, [this] { hid.Detach("/dev/hidraw0"); });
    EXPECT_TRUE(usb.SelectUsbDevice(usbLink, false));
    EXPECT_EQ(hid.openPath, "/dev/hidraw1");
}

TEST_F(UsbHidTest, TheListGrowsUpwardsOverTheStatusPanel) {
    // The bottom edge stays at 289 + 32 = 321 while the top moves up. Three devices more than two
    // add 42, giving top 247 and height 74. Forty devices would go past the upper limit, so the
    // top stops at 68 and the height at 253.
    struct Case {
        int devices;
        int top;
        int height;
    } cases[] = {{2, 289, 32}, {5, 289 - 42, 32 + 42}, {40, 48 + 20, 289 - 48 - 20 + 32}};
    for (const Case& c : cases) {
        hid.devices.clear();
        for (int i = 0; i < c.devices; ++i) hid.Attach(Device("/dev/hidraw" + std::to_string(i), 41, std::to_string(i)));
        At(100, [this] { run.Stop(); });
        EXPECT_FALSE(usb.SelectUsbDevice(usbLink, false));
        EXPECT_EQ(window.LBhiddevsTop, c.top) << c.devices;
        EXPECT_EQ(window.LBhiddevsHeight, c.height) << c.devices;
        // Stop was used to end the wait, and its flags would otherwise still be set in the next
        // round.
        run.AbortFlag = run.StopPressed = false;
    }
}

TEST_F(UsbHidTest, StopEndsTheWaitForADevice) {
    At(700, [this] { run.Stop(); });
    EXPECT_FALSE(usb.SelectUsbDevice(usbLink, false));
    EXPECT_FALSE(usb.HasDevice());
}

TEST_F(UsbHidTest, ASelfCompletingDeviceIsAwaitedForThirtySeconds) {
    run.DeviceType = 138;
    carried = {138};
    const uint32_t start = clock.NowMs();
    // The second argument says that the device finishes programming by itself, so the screen asks
    // for patience and not for the cable. No device is ever attached here.
    EXPECT_FALSE(usb.SelectUsbDevice(usbLink, true));
    EXPECT_EQ(host.Screen()[0].rfind("Waiting for end of programming", 0), 0u) << host.Screen()[0];
    // The wait ends 200 ms before its time-out runs out, without AbortFlag.
    EXPECT_NEAR(static_cast<double>(clock.NowMs() - start), 29800.0, 150.0);
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(UsbHidTest, ASelfUpdatingDeviceIsSeenLeavingAndComingBack) {
    run.DeviceType = 189;
    carried = {189};
    hid.Attach(Device("/dev/hidraw0", 189));
    // The device is still attached when the wait begins. It has to be seen leaving first, or the
    // one about to restart would be taken for the one that has finished.
    At(1200, [this] { hid.Detach("/dev/hidraw0"); });
    At(9000, [this] { hid.Attach(Device("/dev/hidraw2", 189)); });
    EXPECT_TRUE(usb.SelectUsbDevice(usbLink, true));
    auto screen = host.Screen();
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen[0].rfind("Waiting for USB self down", 0), 0u) << screen[0];
    EXPECT_NE(screen[0].find("ok"), std::string::npos);
    EXPECT_EQ(screen[1].rfind("Waiting for end of programming", 0), 0u) << screen[1];
    EXPECT_EQ(hid.openPath, "/dev/hidraw2");
}

TEST_F(UsbHidTest, WithoutTheVendorSettingTheRunEndsNamingIt) {
    // Vendor 0 stands for a missing setting. The callback accepts any product, so the refusal
    // cannot come from the product filter, and the zero enumerations show that it comes before the
    // backend is asked for devices.
    UsbHid unset(hidState, state.Usb, run, window, host, clock, &hid, 0, [](uint16_t) { return true; });
    hid.Attach(Device("/dev/hidraw0", 41));
    EXPECT_FALSE(unset.SelectUsbDevice(usbLink, false));
    EXPECT_EQ(host.Screen()[0].rfind("Setting [usb] vendor_id missing", 0), 0u) << host.Screen()[0];
    EXPECT_EQ(hid.enumerations, 0);
}

TEST_F(UsbHidTest, ADeviceThatCannotBeOpenedEndsTheRunSayingWhy) {
    hid.Attach(Device("/dev/hidraw0", 41));
    hid.failOpen = true;
    EXPECT_FALSE(usb.SelectUsbDevice(usbLink, false));
    // The reason comes from the backend and is added to the message, so the user can see why
    // opening failed.
    EXPECT_EQ(host.Screen()[0].rfind("USB device cannot be opened: Permission denied", 0), 0u) << host.Screen()[0];
    EXPECT_FALSE(usb.HasDevice());
}

// ------------------------------------------------------------ restart and removal

TEST_F(UsbHidTest, AwaitReturnFollowsTheDeviceToItsNewPath) {
    ChooseDevice(41);
    At(100, [this] { hid.Detach("/dev/hidraw0"); });
    // Another device of the same type, whose serial number differs, comes first.
    At(700, [this] { hid.Attach(Device("/dev/hidraw1", 41, "SN2")); });
    At(1500, [this] { hid.Attach(Device("/dev/hidraw2", 41, "SN1")); });
    const uint32_t start = clock.NowMs();
    // The serial number decides, not the order of arrival: SN2 at 700 ms is passed over and the
    // wait goes on until SN1 comes at 1500 ms.
    EXPECT_TRUE(usb.AwaitReturn(usbLink, 14700, true));
    EXPECT_EQ(hid.openPath, "/dev/hidraw2");
    EXPECT_LE(clock.NowMs() - start, 1500u + 200u);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_FALSE(hidState.WaitForArrival);
}

TEST_F(UsbHidTest, AwaitReturnTakesTheDeviceBackUnderItsOldPath) {
    ChooseDevice(41);
    At(100, [this] { hid.Detach("/dev/hidraw0"); });
    At(1000, [this] {
        auto d = Device("/dev/hidraw0", 41);
        // Device() would give the same instance text as before, since the path is the same.
        // Another text marks this as a new attach.
        d.instance = "second attach";
        hid.Attach(d);
    });
    EXPECT_TRUE(usb.AwaitReturn(usbLink, 12200, false));
    EXPECT_EQ(hid.openPath, "/dev/hidraw0");
}

TEST_F(UsbHidTest, AwaitReturnTriesAgainWhileTheNewDeviceRefusesToOpen) {
    ChooseDevice(41);
    At(100, [this] { hid.Detach("/dev/hidraw0"); });
    At(1000, [this] {
        hid.failOpen = true;
        hid.Attach(Device("/dev/hidraw4", 41));
    });
    // Opening fails from 1000 to 1400 ms. The refusal must not end the wait, so the device is
    // taken once it can be opened.
    At(1400, [this] { hid.failOpen = false; });
    EXPECT_TRUE(usb.AwaitReturn(usbLink, 14700, true));
    EXPECT_EQ(hid.openPath, "/dev/hidraw4");
}

TEST_F(UsbHidTest, ADeviceThatDoesNotComeBackAbortsTheRun) {
    ChooseDevice(41);
    At(100, [this] { hid.Detach("/dev/hidraw0"); });
    const uint32_t start = clock.NowMs();
    EXPECT_FALSE(usb.AwaitReturn(usbLink, 14700, true));
    EXPECT_TRUE(run.AbortFlag);
    EXPECT_FALSE(run.StopPressed);
    // The 14700 ms wait ends 200 ms early, as other waits do, which leaves 14500; another 500 ms
    // are spent besides. AbortFlag without StopPressed tells this from a user's Stop.
    EXPECT_NEAR(static_cast<double>(clock.NowMs() - start), 500.0 + 14500.0, 150.0);
}

TEST_F(UsbHidTest, RemovingTheChosenDeviceDuringAWaitActsAsStop) {
    ChooseDevice(41);
    At(300, [this] { hid.Detach("/dev/hidraw0"); });
    usbLink.SendCommand("Y", 0);
    const uint32_t start = clock.NowMs();
    // Any byte would be accepted, so false means that none came. The wait ends within a second of
    // the removal, well before its 5000 ms.
    EXPECT_FALSE(usbLink.WaitReply(5000, [](uint8_t) { return true; }));
    EXPECT_LE(clock.NowMs() - start, 300u + 1000u);
    EXPECT_TRUE(run.AbortFlag);
    EXPECT_TRUE(run.StopPressed);
    EXPECT_FALSE(usb.HasDevice());
    EXPECT_FALSE(hid.IsOpen());
}

TEST_F(UsbHidTest, RemovalSeenOnlyByTheDeviceListAlsoActsAsStop) {
    ChooseDevice(41);
    // The backend does not notice on the open handle; the next look does.
    At(300, [this] {
        hid.devices.clear();
    });
    const uint32_t start = clock.NowMs();
    usbLink.WaitReply(5000, [](uint8_t) { return true; });
    EXPECT_LE(clock.NowMs() - start, 300u + 1000u);
    EXPECT_TRUE(run.StopPressed);
}

TEST_F(UsbHidTest, AReleasedDeviceMayLeaveWithoutStoppingTheRun) {
    ChooseDevice(41);
    // Giving the device up first is what makes its removal harmless; the tests above show the same
    // removal stopping the run while it is still chosen.
    usb.ReleaseHidDevice();
    hid.Detach("/dev/hidraw0");
    PumpFor(1000);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_FALSE(run.StopPressed);
}

TEST_F(UsbHidTest, AnotherDevicePluggedInDuringTheRunLeavesTheChosenOneUsable) {
    ChooseDevice(41);
    At(200, [this] { hid.Attach(Device("/dev/hidraw7", 41, "SN9")); });
    PumpFor(1000);
    EXPECT_EQ(hidState.List.size(), 2u);
    EXPECT_TRUE(usb.HasDevice());
    // The newcomer changes the list but not the open handle: a reply of one byte, stream 00 01 2B,
    // still arrives from the chosen device.
    hid.inbound.push_back(Sequenced(0x80, Stream("+"), 0));
    EXPECT_EQ(Delivered(), "+");
    EXPECT_FALSE(run.AbortFlag);
}

}  // namespace
}  // namespace isp::test
