// The console front end's USB device list: shown as a numbered list while the
// run waits for a choice, answered by a number on the terminal (or "q", which
// acts as Stop).
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/console/console_host.h"
#include "core/settings.h"
#include "engine/session.h"
#include "link/link.h"
#include "link/tamrs.h"
#include "link/usb_hid.h"
#include "platform/clock.h"
#include "support/fake_hid_backend.h"
#include "support/fake_serial_backend.h"

namespace isp {
namespace {

// Runs the real UsbHid selection against a fake HID backend holding two devices, with ConsoleHost
// showing the list and reading the reply from a pipe. Make builds the whole chain and has to be
// called first.
class ConsoleUsb : public ::testing::Test {
protected:
    void Make(const std::string& answers) {
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        ::close(in[1]);
        inFd_ = in[0];
        out_ = ::open_memstream(&buf_, &len_);
        ConsoleHost::Terminal t;
        t.out = out_;
        t.inFd = inFd_;
        t.inIsTerminal = true;
        host = std::make_unique<ConsoleHost>(session, t);
        host->Panel().AMinit();
        rs = std::make_unique<TAMRS>(serial, clock, *host, settings);
        link = std::make_unique<Link>(session.link, session.run, session.port, *host, clock, *rs, settings, &hid);
        usb = std::make_unique<UsbHid>(session.usb, session.link.Usb, session.run, session.window, *host, clock, &hid,
                                       0x1D5A, [](uint16_t) { return false; });
        // The host and UsbHid need each other: UsbHid is built with the host, so the host can be
        // told of it only afterwards.
        host->SetUsb(usb.get());
        // Matches the product number of the devices attached below; 41 is 0x0029, shown as "0029"
        // in the list.
        session.run.DeviceType = 41;
        for (const char* s : {"A1", "B2"})
            hid.Attach({std::string("/dev/hidraw-") + s, 0x1D5A, 41, "Module", s, "Maker", 64, 64, s});
    }
    void TearDown() override {
        // Link, UsbHid and TAMRS are destroyed later, with the fixture, so their destructors must
        // not call the host.
        host.reset();
        if (out_) std::fclose(out_);
        std::free(buf_);
        if (inFd_ >= 0) ::close(inFd_);
    }
    std::string Out() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }

    int argc_ = 1;
    // Twelve letters and the terminating zero. The arguments are declared before app because
    // QCoreApplication refers to them as long as it lives.
    char name_[13] = "test_console";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app{argc_, argv_};
    Session session;
    Settings settings;
    SteadyClock clock;
    test::FakeSerialBackend serial;
    test::FakeHidBackend hid;
    // Destruction runs in reverse, so usb and link go before the rs that link was built with.
    std::unique_ptr<ConsoleHost> host;
    std::unique_ptr<TAMRS> rs;
    std::unique_ptr<Link> link;
    std::unique_ptr<UsbHid> usb;

private:
    int inFd_ = -1;
    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(ConsoleUsb, TheListIsNumberedAndANumberChooses) {
    Make("7\n2\n");
    EXPECT_TRUE(usb->SelectUsbDevice(*link, false));
    EXPECT_EQ(hid.openPath, "/dev/hidraw-B2");
    const std::string out = Out();
    EXPECT_NE(out.find("Select USB device"), std::string::npos) << out;
    EXPECT_NE(out.find("   1) V/I/N/S/M = 1d5a 0029 Module A1 Maker\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   2) V/I/N/S/M = 1d5a 0029 Module B2 Maker\n"), std::string::npos) << out;
    // "7" is no entry: the question comes again.
    size_t asked = 0;
    // Moving on by one character after each hit keeps the search from finding the same prompt
    // twice. The count is 2: once before "7" and once after it.
    for (size_t at = 0; (at = out.find("Number of the USB device", at)) != std::string::npos; ++at) ++asked;
    EXPECT_EQ(asked, 2u);
}

TEST_F(ConsoleUsb, QStops) {
    Make("q\n");
    EXPECT_FALSE(usb->SelectUsbDevice(*link, false));
    // The "q" does more than refuse the choice: it sets the run's stop flag, and no device gets
    // opened.
    EXPECT_TRUE(session.run.StopPressed);
    EXPECT_FALSE(hid.IsOpen());
}

}  // namespace
}  // namespace isp
