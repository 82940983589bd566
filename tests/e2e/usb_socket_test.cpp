// The program's USB link through the socket backend against the isp-devsim
// executable playing a USB device: the device chosen, an identification
// exchange, the restart into a new path followed, and the cable pulled.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/run_control.h"
#include "core/settings.h"
#include "core/window_state.h"
#include "link/checks.h"
#include "link/link.h"
#include "link/port_options.h"
#include "link/tamrs.h"
#include "link/usb_hid.h"
#include "platform/clock.h"
#include "platform/hid/hid_backends.h"
#include "support/fake_serial_backend.h"
#include "support/firmware_fixture.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

const std::string kSettingsFile = ISP_TEST_SETTINGS;

// isp-devsim as a child process; its first line of output is the socket's path.
class Devsim {
public:
    // Forks the simulator with its standard input and output on pipes, then reads the path up to
    // the newline. When a pipe, the fork or the exec fails, path_ stays empty, which the path
    // comparison in Start() reports.
    explicit Devsim(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<std::string> all = {std::string(ISP_BIN_DIR) + "/isp-devsim", "--settings=" + kSettingsFile};
            all.insert(all.end(), args.begin(), args.end());
            // execv wants a null-terminated array of writable pointers. These point into the
            // strings of `all`, so `all` must not change once this loop has run.
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Nothing is written here; holding the end open keeps the child's standard input from
        // reaching end of file before the destructor runs.
        stdin_ = in[1];
        stdout_ = out[0];
        char c;
        // The five seconds apply to each byte, not the whole line. A child that exits early closes
        // its end, so read returns 0 and the loop stops without waiting.
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') path_ += c;
    }
    // The guard matters because kill with -1 would signal every process the user may signal.
    // waitpid reaps the child so no zombie outlives the test.
    ~Devsim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    const std::string& Path() const { return path_; }
    void Signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string path_;
};

// The front ends' pump, reduced to what the USB link needs: serve its events,
// then sleep on the device for at most the time the wait loop allows.
class UsbHost final : public test::ScriptedHost {
public:
    // A wait of 0 serves once and returns. Otherwise events are served again after the sleep, so
    // what arrived meanwhile is handled before the caller looks. With no device there is nothing
    // to wait on, so the time is simply slept.
    void PumpEvents(uint32_t maxWaitMs) override {
        if (!usb) return;
        usb->Serve();
        if (maxWaitMs == 0) return;
        if (usb->HasDevice())
            usb->Backend()->WaitReadable(maxWaitMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(maxWaitMs));
        usb->Serve();
    }
    // Not owned. Null until the end of Start(), because UsbHid takes the host in its constructor
    // and so has to be built second.
    UsbHid* usb = nullptr;
};

class UsbSocket : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& deviceArgs) {
        std::vector<std::string> args = {"--device=usb-ident", "--socket=" + dir.File("devsim.sock")};
        args.insert(args.end(), deviceArgs.begin(), deviceArgs.end());
        devsim = std::make_unique<Devsim>(args);
        ASSERT_EQ(devsim->Path(), dir.File("devsim.sock"));
        std::string error;
        ASSERT_TRUE(settings.LoadFile(kSettingsFile, error)) << error;
        hid = MakeHidBackend("socket:" + devsim->Path(), error);
        ASSERT_TRUE(hid) << error;
        rs = std::make_unique<TAMRS>(serial, clock, host, settings);
        link = std::make_unique<Link>(state, run, port, host, clock, *rs, settings, hid.get());
        usb = std::make_unique<UsbHid>(hidState, state.Usb, run, window, host, clock, hid.get(),
                                       settings.UsbVendorId(), [](uint16_t) { return false; });
        host.usb = usb.get();
    }

    // The buffer shrinks to the count ReadReply returns, so a short or missing reply fails the
    // comparison with WReply() by its length.
    std::vector<uint8_t> Identify() {
        link->SendCommand("Y", 0);
        std::vector<uint8_t> r(7);
        r.resize(link->ReadReply(r.data(), r.size(), 1200));
        return r;
    }

    // Six bytes and then the checksum over those six, which makes the seven Identify() asks for.
    static std::vector<uint8_t> WReply(uint8_t model) {
        std::vector<uint8_t> r = {'W', '1', '.', '0', '7', model};
        r.push_back(Sum8(r.data(), r.size()));
        return r;
    }

    // Members are destroyed in reverse order: usb and link go before the backend, state and host
    // they were given, and the simulator goes before the directory holding its socket.
    test::TempDir dir{"usb-e2e"};
    std::unique_ptr<Devsim> devsim;
    Settings settings;
    SteadyClock clock;
    UsbHost host;
    test::FakeSerialBackend serial;
    std::unique_ptr<HidBackend> hid;
    std::unique_ptr<TAMRS> rs;
    LinkState state;
    RunControl run;
    PortOptions port;
    UsbHidState hidState;
    WindowState window;
    std::unique_ptr<Link> link;
    std::unique_ptr<UsbHid> usb;
};

TEST_F(UsbSocket, IdentificationAndRestartIntoANewPath) {
    Start({"--type=105", "--jump=0xA4", "--absent-ms=600", "--serial=E2E-1"});
    run.DeviceType = 105;
    ASSERT_TRUE(usb->SelectUsbDevice(*link, false));
    // 0069 is the device type in hexadecimal: 0x69 = 105.
    EXPECT_EQ(hidState.HidDeviceName, "V/I/N/S/M = 1d5a 0069 USB device E2E-1 isp-devsim");
    EXPECT_EQ(Identify(), WReply(105));

    // A copy, since HidDevice describes another path after the restart.
    const std::string before = hidState.HidDevice->path;
    link->SendCommand("\xA4", 0);
    std::string text;
    // Ends the wait only when everything received equals the text exactly; a stray leading byte
    // would let it run to the limit.
    link->WaitReply(1000, [&](uint8_t b) {
        text.push_back(static_cast<char>(b));
        return text == "ISP-Ready";
    });
    EXPECT_EQ(text, "ISP-Ready");
    ASSERT_TRUE(usb->AwaitReturn(*link, 14700, true));
    EXPECT_NE(hidState.HidDevice->path, before);
    EXPECT_EQ(Identify(), WReply(105));
    EXPECT_FALSE(run.AbortFlag);
}

TEST_F(UsbSocket, PullingTheCableEndsTheWaitAsStop) {
    Start({"--type=41"});
    run.DeviceType = 41;
    ASSERT_TRUE(usb->SelectUsbDevice(*link, false));
    link->SendCommand("?", 0);  // the device does not answer this
    const auto t0 = std::chrono::steady_clock::now();
    // WaitReply blocks this thread, so the cable is pulled from another, 200 ms in, when the wait
    // is under way.
    std::thread pull([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        devsim->Signal(SIGUSR1);
    });
    link->WaitReply(10000, [](uint8_t) { return true; });
    pull.join();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit includes the 200 ms before the pull, leaving about one second to notice the loss,
    // far less than the 10000 allowed to WaitReply.
    EXPECT_LT(waited, 1.2);
    EXPECT_TRUE(run.StopPressed);
    EXPECT_FALSE(usb->HasDevice());
}

}  // namespace
}  // namespace isp
