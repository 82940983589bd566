// The Program command on the USB link with the real programming run behind
// it: a simulated USB module on the virtual HID bus, started unattended from
// the command line.

#include <gtest/gtest.h>

#include "app/shell/shell.h"
#include "app/shell/subsystems.h"
#include "engine/usb_run_fixture.h"

namespace isp::test {
namespace {

class UsbProgramCommand : public UsbRunFixture {
protected:
    void SetUp() override {
        UsbRunFixture::SetUp();
        services = std::make_unique<Subsystems>(*ctx);
        shell = std::make_unique<Shell>(*ctx, *services);
        host.onAllDisable = [this](bool stopToo) { shell->AllDisable(stopToo); };
        host.onAllEnable = [this] { shell->AllEnable(); };
    }
    void Start() {
        shell->FormCreate();
        startMs = clock.NowMs();
        firstLine = host.transcript.size();
        shell->ProgramStart({"3", "FULLAUTO"});
        endMs = clock.NowMs();
    }

    std::unique_ptr<Subsystems> services;
    std::unique_ptr<Shell> shell;
};

TEST_F(UsbProgramCommand, FullAutoUpdatesAUsbModuleAndEnds) {
    Prepare(105, "1.05", "1.07");
    Start();
    EXPECT_EQ(shell->ExitStatus(), kExitUpdated) << Dump();
    EXPECT_TRUE(shell->TerminationRequested());
    EXPECT_TRUE(FlashHoldsFile());
    EXPECT_FALSE(session->usb.HidDevice) << "the chosen device is released after the run";
}

// The cable pulled while the module is written: the run ends as Stop ends it,
// within a second, with the error code of an update begun and not completed
// and the "?" of a run without result; the device list is looked at again.
TEST_F(UsbProgramCommand, PullingTheCableWhileWritingEndsTheRunWithinASecond) {
    sim::UsbLoaderDevice& d = Prepare(105, "1.05", "1.07");
    uint32_t pulledAt = 0;
    d.Loader().onWrite = [&](uint32_t block) {
        if (block == 30 && pulledAt == 0) {
            pulledAt = clock.NowMs();
            bus->Bus().Detach(d);
        }
    };
    Start();
    ASSERT_NE(pulledAt, 0u) << Dump();
    EXPECT_LT(endMs - pulledAt, 1000u) << Dump();
    EXPECT_EQ(shell->ExitStatus(), kExitError) << Dump();
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(lines.back().size() - 1), "?") << Dump();
    EXPECT_EQ(FindText("firmware successfully updated"), -1) << Dump();
    EXPECT_FALSE(session->usb.HidDevice);
    EXPECT_TRUE(session->usb.List.empty()) << "the list was rebuilt without the device";
}

}  // namespace
}  // namespace isp::test
