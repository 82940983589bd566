// Whole programming runs in-process against the simulator's USB devices
// (sim/usb_loader_device.h) on the virtual HID bus and the virtual clock:
// every loader kind of the USB families is updated and then found the same,
// the devices that restart are followed to their new path, and a device
// pulled out during a run ends it as Stop does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/usb_run_fixture.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

class UsbRun : public UsbRunFixture {};

// Each loader kind of the USB families, with a device holding older firmware:
// updated (exit 6, the flash holds the file), then, some time later, found
// the same (exit 5) without erasing.
TEST_F(UsbRun, EveryUsbLoaderKindIsUpdatedThenFoundTheSame) {
    struct Case {
        uint16_t kind;
        const char* entryLine;  // the prompt of the entry
        bool secondStage;       // completes its firmware after the restart
        bool reattaches;        // restarts into its loader under a new path
    };
    const Case cases[] = {
        {39, "Checking Ethernet and telephone line modules", true, false},
        {100, "Checking Ethernet and telephone line modules", true, false},
        {308, "Checking Ethernet and telephone line modules", true, false},
        {41, "Starting ISP mode", true, true},
        {105, "Starting ISP mode", true, true},
        {141, "Starting ISP mode", false, true},
        {142, "Starting ISP mode", false, true},
        {165, "Starting ISP mode", true, true},
        {261, "Starting ISP mode", true, true},
        {262, "Starting ISP mode", false, true},
        {307, "Starting ISP mode", true, true},
        {131, "Starting ISP mode", true, true},
        {144, "Starting ISP mode", true, true},
        {154, "Starting ISP mode", true, true},
        {191, "Starting ISP mode", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        TearDown();
        SetUp();
        sim::UsbLoaderDevice& d = Prepare(k.kind, "1.05", "1.07");
        FullAuto();
        RunUsb();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(FlashHoldsFile());
        EXPECT_TRUE(InOrder({k.entryLine, "ISP module version", "Firmware version in hardware", "Erasing",
                             "Blank checking", k.secondStage ? "Writing to memory" : "Programming", "Restarting",
                             "firmware successfully updated"}))
            << Dump();
        // Second-stage devices are watched while they complete the firmware,
        // then entered again and found the same; the others are verified.
        EXPECT_EQ(FindText("Waiting for end of programming") >= 0, k.secondStage) << Dump();
        EXPECT_EQ(FindText("Verifying") >= 0, !k.secondStage) << Dump();
        if (k.reattaches) {
            EXPECT_GE(d.Reattachments(), 1);
        }
        EXPECT_EQ(FindText("ERROR"), -1) << Dump();
        const int erases = d.Loader().erases;

        Settle(5000);
        RunUsb();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_GE(FindText("the same"), 0) << Dump();
        EXPECT_EQ(FindText("Erasing"), -1) << Dump();
        EXPECT_EQ(d.Loader().erases, erases);
        EXPECT_TRUE(FlashHoldsFile());
    }
}

}  // namespace
}  // namespace isp::test
