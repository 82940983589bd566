// The real USB HID backends: the report lengths read from a report descriptor,
// the socket backend against the simulator's socket server (in this process,
// on a thread of its own, in real time), and hidapi on a machine that may have
// no HID device at all.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "link/checks.h"
#include "platform/clock.h"
#include "platform/hid/hid_backends.h"
#include "platform/hid/hidapi_backend.h"
#include "platform/hid_report_descriptor.h"
#include "platform/socket_hid_backend.h"
#include "sim/hid_socket_server.h"
#include "sim/usb_ident_device.h"
#include "support/firmware_fixture.h"

namespace isp {
namespace {

// ------------------------------------------------------------ report descriptors

TEST(HidReportDescriptor, LengthsPerReportIdentifier) {
    // A vendor page device with two numbered reports each way: 1 with 32 data
    // bytes, 2 with 132 (the single-report devices), wrapped in a push and pop.
    const uint8_t numbered[] = {
        0x06, 0x00, 0xFF,  // usage page (vendor)
        0x09, 0x01,        // usage
        0xA1, 0x01,        // collection (application)
        0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // logical 0..255, report size 8
        0x85, 0x01, 0x95, 0x20, 0x09, 0x01, 0x81, 0x02,  // id 1: 32 bytes in
        0x85, 0x01, 0x95, 0x20, 0x09, 0x01, 0x91, 0x02,  // id 1: 32 bytes out
        0xA4,              // push
        0x85, 0x02, 0x96, 0x84, 0x00, 0x09, 0x01, 0x81, 0x02,  // id 2: 132 bytes in
        0x85, 0x02, 0x96, 0x84, 0x00, 0x09, 0x01, 0x91, 0x02,  // id 2: 132 bytes out
        0xB4,              // pop
        0xC0,              // end collection
    };
    HidReportLengths n = ParseReportDescriptor(numbered, sizeof numbered);
    EXPECT_TRUE(n.numbered);
    EXPECT_EQ(n.input.at(1), 33);
    EXPECT_EQ(n.input.at(2), 133);
    EXPECT_EQ(n.output.at(1), 33);
    EXPECT_EQ(n.output.at(2), 133);
    EXPECT_EQ(n.LongestOutput(), 133);

    // No identifiers, bits that do not fill a byte, a long item to skip.
    const uint8_t plain[] = {
        0x75, 0x01, 0x95, 0x05, 0x81, 0x02,  // 5 bits in
        0xFE, 0x02, 0x00, 0xAA, 0xBB,        // long item
        0x75, 0x08, 0x95, 0x3F, 0x91, 0x02,  // 63 bytes out
        0x75, 0x08,                          // cut short after this
        0x95,
    };
    HidReportLengths p = ParseReportDescriptor(plain, sizeof plain);
    EXPECT_FALSE(p.numbered);
    EXPECT_EQ(p.input.at(0), 2);
    EXPECT_EQ(p.output.at(0), 64);
}

// ------------------------------------------------------------ socket backend

// The simulator's socket server serving one device on a thread of its own.
class SocketServer {
public:
    SocketServer(const std::string& path, sim::SimUsbDevice& device) {
        EXPECT_EQ(::pipe(stop_), 0);
        std::string error;
        EXPECT_TRUE(server_.Open(path, error)) << error;
        server_.Bus().Attach(device);
        thread_ = std::thread([this] {
            server_.Serve({stop_[0]}, [this](int fd) {
                char c;
                if (::read(fd, &c, 1) == 1 && c == 'u') {
                    // Pull the device's cable.
                    for (auto& f : pulls_) f();
                    pulls_.clear();
                    return false;
                }
                return true;
            });
        });
    }
    ~SocketServer() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) return;
        char c = 'x';
        EXPECT_EQ(::write(stop_[1], &c, 1), 1);
        thread_.join();
        server_.Close();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    // Pulls the device's cable from the server's own thread.
    void Pull(sim::SimUsbDevice& device) {
        pulls_.push_back([this, &device] { server_.Bus().Detach(device); });
        char c = 'u';
        EXPECT_EQ(::write(stop_[1], &c, 1), 1);
    }

private:
    SteadyClock clock_;
    sim::HidSocketServer server_{clock_};
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::function<void()>> pulls_;
};

std::vector<uint8_t> ReadOne(HidBackend& hid, int timeoutMs = 2000) {
    std::vector<uint8_t> r(256);
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        const int n = hid.ReadReport(r.data(), r.size());
        if (n != 0) {
            r.resize(n < 0 ? 0 : static_cast<size_t>(n));
            return r;
        }
        hid.WaitReadable(10);
    }
    return {};
}

TEST(SocketHidBackend, EnumeratesOpensWritesAndReadsTheSimulatedDevice) {
    test::TempDir dir("hid-socket");
    const std::string path = dir.File("devices.sock");
    sim::UsbIdentConfig c;
    c.type = 41;
    c.serialNumber = "S-77";
    sim::UsbIdentDevice device(0x1D5A, c);
    SocketServer server(path, device);

    std::string error;
    auto hid = MakeHidBackend("socket:" + path, error);
    ASSERT_TRUE(hid) << error;
    EXPECT_TRUE(hid->Enumerate(0x1234).empty());
    auto list = hid->Enumerate(0x1D5A);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].productId, 41);
    EXPECT_EQ(list[0].serialNumber, "S-77");
    EXPECT_FALSE(list[0].instance.empty());

    EXPECT_FALSE(hid->Open("/dev/none"));
    EXPECT_FALSE(hid->LastErrorText().empty());
    ASSERT_TRUE(hid->Open(list[0].path));
    std::vector<uint8_t> request(64, 0);
    request[0] = 1;
    request[1] = 0x80;
    request[3] = 1;
    request[4] = 'Y';
    ASSERT_TRUE(hid->WriteReport(request.data(), request.size()));
    std::vector<uint8_t> report = ReadOne(*hid);
    ASSERT_EQ(report.size(), 64u);
    EXPECT_EQ(report[0], 1);
    EXPECT_EQ(report[1], 0x80);
    EXPECT_EQ(report[3], 7);  // a 7-byte 'W' reply
    EXPECT_EQ(report[4], 'W');

    // The cable pulled: the open device reads as gone, and is no longer listed.
    server.Pull(device);
    std::vector<uint8_t> none = ReadOne(*hid);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(hid->WriteReport(request.data(), request.size()));
    EXPECT_TRUE(hid->Enumerate(0x1D5A).empty());
}

TEST(SocketHidBackend, NoSimulatorMeansNoDevices) {
    test::TempDir dir("hid-socket");
    SocketHidBackend hid(dir.File("nobody.sock"));
    EXPECT_TRUE(hid.Enumerate(0).empty());
    EXPECT_FALSE(hid.Open("/dev/hidraw-devsim0"));
    EXPECT_FALSE(hid.IsOpen());
}

TEST(HidBackendSetting, NamesTheBackend) {
    std::string error;
    EXPECT_FALSE(MakeHidBackend("usb:3", error));
    EXPECT_NE(error.find("[usb] backend"), std::string::npos);
    EXPECT_TRUE(MakeHidBackend("socket:/tmp/x.sock", error));
}

// ------------------------------------------------------------ hidapi

TEST(HidapiBackend, StartsAndRefusesADeviceThatIsNotThere) {
    HidapiBackend hid;
    std::string error;
    ASSERT_TRUE(hid.Ready(error)) << error;
    // Whatever the machine has attached, a vendor nobody uses has nothing.
    EXPECT_TRUE(hid.Enumerate(0xFFFE).empty());
    EXPECT_FALSE(hid.Open("/dev/hidraw-none"));
    EXPECT_FALSE(hid.LastErrorText().empty());
    EXPECT_FALSE(hid.IsOpen());
    uint8_t r[64] = {1};
    EXPECT_FALSE(hid.WriteReport(r, sizeof r));
    EXPECT_EQ(hid.ReadReport(r, sizeof r), -1);
}

// A look at the attached devices is needed only after a hidraw node came or
// went (or changed its access rights) in the folder the system puts them in.
TEST(HidapiBackend, LooksAgainOnlyAfterAHidrawNodeCameOrWent) {
    test::TempDir dir("hid-nodes");
    HidapiBackend hid(dir.Path().string());
    std::string error;
    ASSERT_TRUE(hid.Ready(error)) << error;
    EXPECT_TRUE(hid.AttachedMayHaveChanged()) << "nothing looked at yet";
    hid.Enumerate(0xFFFE);
    EXPECT_FALSE(hid.AttachedMayHaveChanged());

    dir.Write("ttyUSB0", "");  // another kind of device
    EXPECT_FALSE(hid.AttachedMayHaveChanged());

    dir.Write("hidraw3", "");
    EXPECT_TRUE(hid.AttachedMayHaveChanged());
    EXPECT_TRUE(hid.AttachedMayHaveChanged()) << "until the next look";
    hid.Enumerate(0xFFFE);
    EXPECT_FALSE(hid.AttachedMayHaveChanged());

    ::chmod(dir.File("hidraw3").c_str(), 0660);
    EXPECT_TRUE(hid.AttachedMayHaveChanged());
    hid.Enumerate(0xFFFE);
    std::remove(dir.File("hidraw3").c_str());
    EXPECT_TRUE(hid.AttachedMayHaveChanged());
}

}  // namespace
}  // namespace isp
