// Whole programming runs in-process against the simulator's USB devices
// (sim/usb_loader_device.h) on the virtual HID bus and the virtual clock:
// every loader kind of the USB families is updated and then found the same,
// the devices that restart are followed to their new path, and a device
// pulled out during a run ends it as Stop does.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/usb_run_fixture.h"
#include "sim/usb_ident_device.h"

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
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        // Leaving the bus at the restart is planned: it does not stop the run.
        // The devices that are not followed through their restart are let go
        // at it (the others are still held when the run ends).
        EXPECT_FALSE(session->run.StopPressed);
        const bool released = k.kind == 141 || k.kind == 142 || k.kind == 262;
        EXPECT_EQ(session->usb.HidDevice.has_value(), !released);
        UsbDevices(*ctx).ReleaseHidDevice();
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
        // The bridges say which part took its firmware ("OK:ETH" here).
        const bool bridge = k.kind == 131 || k.kind == 144 || k.kind == 154 || k.kind == 191;
        EXPECT_EQ(LineEndsWith("Waiting for end of programming", "ETH updated"), bridge) << Dump();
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

// What a bridge says once the processor behind it took its firmware is put on
// the waiting line; the wait goes on on a line of its own.
TEST_F(UsbRun, ABridgeNamesThePartItUpdated) {
    const struct {
        const char* said;
        const char* line;
    } cases[] = {{"OK:ETH", "ETH updated"}, {"OK:VG", "VG updated"}, {"OK:TIMBA", "TIMBA updated"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TearDown();
        SetUp();
        sim::UsbLoaderConfig config;
        config.partUpdated = c.said;
        Prepare(144, "1.05", "1.07", config);
        FullAuto();
        RunUsb();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        const int waiting = FindText("Waiting for end of programming");
        ASSERT_GE(waiting, 0) << Dump();
        EXPECT_TRUE(LineEndsWith("Waiting for end of programming", c.line)) << Dump();
        ASSERT_GT(Lines().size(), static_cast<size_t>(waiting + 1));
        EXPECT_EQ(Lines()[waiting + 1].find_first_not_of(' '), Lines()[waiting + 1].rfind("ok")) << Dump();
    }
}

// A written device that does not come back (or whose part stays silent) is
// watched for as long as its family allows, then the run ends: the update was
// begun and not completed.
TEST_F(UsbRun, ADeviceThatDoesNotComeBackEndsThePassiveWaitAfterItsTime) {
    const struct {
        uint16_t kind;
        uint32_t ms;
    } cases[] = {{41, 45000}, {105, 45000}, {165, 120000}, {39, 45000}, {308, 45000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        sim::UsbLoaderConfig config;
        config.secondStageMs = 3600 * 1000;
        Prepare(c.kind, "1.05", "1.07", config);
        uint32_t waitFrom = 0;
        onPump = [&] {
            if (waitFrom == 0 && FindText("Waiting for end of programming") >= 0) waitFrom = clock.NowMs();
        };
        FullAuto();
        RunUsb();
        EXPECT_EQ(Result(), kExitError) << Dump();
        ASSERT_NE(waitFrom, 0u) << Dump();
        EXPECT_GE(endMs - waitFrom, c.ms - 200) << Dump();
        EXPECT_LE(endMs - waitFrom, c.ms + 3500) << Dump();
        EXPECT_FALSE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
        EXPECT_EQ(FindText("firmware successfully updated"), -1) << Dump();
    }
}

// A device told to jump to its loader that stays off the bus longer than the
// entry waits for it ends the run as an entry without loader (3), before any
// identification. The jump devices are asked to identify themselves first
// (16 requests), then wait 500 ms and 14.7 s for the device (the wait ends
// when less than 200 ms are left); the bridges wait 500 ms, get no "ISP" in
// 600 ms, and then 12.2 s for their ISP mode.
TEST_F(UsbRun, ADeviceThatStaysAwayAfterItsJumpEndsTheEntry) {
    const struct {
        uint16_t kind;
        uint32_t awayMs;
        uint32_t fromMs, toMs;  // the entry gives up between these
    } cases[] = {{41, 16000, 500 + 14500, 500 + 14500 + 8000},
                 {262, 16000, 500 + 14500, 500 + 14500 + 8000},
                 {131, 14000, 500 + 600 + 12000, 500 + 600 + 12000 + 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        sim::UsbLoaderConfig config;
        config.absentMs = c.awayMs;
        sim::UsbLoaderDevice& d = Prepare(c.kind, "1.05", "1.07", config);
        FullAuto();
        RunUsb();
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_EQ(FindText("ISP module version"), -1) << Dump();
        EXPECT_FALSE(LineEndsWith("Starting ISP mode", "ok")) << Dump();
        EXPECT_GE(endMs - startMs, c.fromMs);
        EXPECT_LT(endMs - startMs, c.toMs);
        EXPECT_EQ(d.Loader().erases, 0);
    }
}

// The processor behind a bridge that misses its jump bodies is given more
// time in some rounds: the wait for its '?' is 2.4 s, 5.4 s in the third and
// fourth round of every four, and 2 s more from the ninth round on. After
// sixteen rounds the entry gives up (3).
TEST_F(UsbRun, ABridgeGivesTheProcessorSixteenRoundsOfGrowingWaits) {
    const uint32_t documented[] = {2400, 2400, 5400, 5400, 2400, 2400, 5400, 5400,
                                   4400, 4400, 7400, 7400, 4400, 4400, 7400, 7400};
    const struct {
        int missed;
        uint8_t result;
    } cases[] = {{9, kExitUpdated}, {16, kExitNoDevice}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missed);
        TearDown();
        SetUp();
        sim::UsbLoaderConfig config;
        config.processorMissedJumps = c.missed;
        sim::UsbLoaderDevice& d = Prepare(191, "1.05", "1.07", config);
        FullAuto();
        RunUsb();
        EXPECT_EQ(Result(), c.result) << Dump();
        // The entry's rounds: one jump body each until the processor answered
        // (the second stage's entry follows at once when it was written).
        const size_t rounds = std::min<size_t>(c.missed + 1, 16);
        ASSERT_GE(d.JumpBodiesAt().size(), rounds);
        ASSERT_GE(d.StartIspAt().size(), rounds);
        if (c.result == kExitNoDevice) {
            EXPECT_EQ(d.JumpBodiesAt().size(), 16u);
            EXPECT_EQ(FindText("ISP module version"), -1) << Dump();
        }
        for (size_t r = 0; r < std::min<size_t>(c.missed, 16); ++r) {
            SCOPED_TRACE(r + 1);
            // Give or take the requests' own way to the device.
            const uint32_t waited = d.StartIspAt()[r] - d.JumpBodiesAt()[r];
            EXPECT_GE(waited, documented[r] - 100);
            EXPECT_LE(waited, documented[r] + 100);
        }
    }
}

// A device that comes back from its jump still in its application is told to
// jump again: three rounds in all. One that reaches its loader on the third
// jump is updated; one that does not ends the entry with 3.
TEST_F(UsbRun, AJumpDeviceIsGivenThreeJumps) {
    const struct {
        uint16_t kind;
        int failedJumps;
        uint8_t result;
    } cases[] = {{105, 2, kExitUpdated}, {142, 2, kExitUpdated}, {105, 3, kExitNoDevice}, {262, 3, kExitNoDevice}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " after " << c.failedJumps << " failed jumps");
        TearDown();
        SetUp();
        sim::UsbLoaderConfig config;
        config.jumpsIntoApplication = c.failedJumps;
        sim::UsbLoaderDevice& d = Prepare(c.kind, "1.05", "1.07", config);
        FullAuto();
        RunUsb();
        EXPECT_EQ(Result(), c.result) << Dump();
        EXPECT_EQ(FindText("ISP module version") >= 0, c.result == kExitUpdated) << Dump();
        if (c.result == kExitNoDevice) {
            EXPECT_EQ(d.Reattachments(), 3);
        } else {
            EXPECT_TRUE(FlashHoldsFile());
        }
    }
}

// The bridges' jump body is a peer setting: without it the run names the
// missing key and ends as a bad settings file does, before any device is
// chosen or sent anything.
TEST_F(UsbRun, ABridgeWithoutItsJumpBodySettingEndsBeforeTheDevice) {
    sim::UsbLoaderDevice& d = Prepare(154, "1.05", "1.07");
    std::ifstream in(ISP_TEST_SETTINGS);
    std::stringstream text;
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("\"131\" =", 0) != 0) text << l << "\n";
    std::string error;
    ASSERT_TRUE(settings.LoadText(text.str(), "test", error)) << error;
    FullAuto();
    RunUsb();
    EXPECT_TRUE(LineEndsWith("Setting [peer.phrase] 131 missing", "ERROR")) << Dump();
    EXPECT_EQ(Result(), kExitConfig);
    EXPECT_EQ(FindText("Starting ISP mode"), -1) << Dump();
    EXPECT_TRUE(d.Log().empty());
}

// A USB module with no part behind it: three polls 3 s apart find nothing,
// the line says "not found", the module is told to restart (it acknowledges
// it unstuffed) and the run ends as an entry that found no loader: 3, with
// nothing erased.
TEST_F(UsbRun, AModuleWithoutItsPartIsPolledThreeTimesThenRestarted) {
    sim::UsbLoaderConfig c;
    c.partPresent = false;
    sim::UsbLoaderDevice& d = Prepare(100, "1.05", "1.07", c);
    FullAuto();
    RunUsb();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_TRUE(LineEndsWith("Checking Ethernet and telephone line modules", "not found")) << Dump();
    EXPECT_TRUE(InOrder({"Checking Ethernet and telephone line modules", "Restarting"})) << Dump();
    EXPECT_TRUE(LineEndsWith("Restarting", "ok")) << Dump();
    EXPECT_EQ(FindText("ISP module version"), -1) << Dump();
    EXPECT_EQ(d.Loader().erases, 0);
    // The second and third polls come 3 s after the one before.
    EXPECT_GE(endMs - startMs, 6000u);
    EXPECT_LT(endMs - startMs, 12000u);
}

// The chosen device pulled out while it is written, in each USB family: the
// run ends within a second as Stop ends it, with the code of an update begun
// and not completed, never with success.
TEST_F(UsbRun, ADevicePulledOutWhileWrittenEndsTheRunWithinASecond) {
    for (uint16_t kind : {39, 105, 262, 131}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::UsbLoaderDevice& d = Prepare(kind, "1.05", "1.07");
        uint32_t pulledAt = 0;
        d.Loader().onWrite = [&](uint32_t block) {
            if (block == 20 && pulledAt == 0) {
                pulledAt = clock.NowMs();
                bus->Bus().Detach(d);
            }
        };
        FullAuto();
        RunUsb();
        ASSERT_NE(pulledAt, 0u) << Dump();
        EXPECT_LT(endMs - pulledAt, 1000u) << Dump();
        EXPECT_EQ(Result(), kExitError) << Dump();
        EXPECT_TRUE(session->run.StopPressed);
        EXPECT_FALSE(session->usb.HidDevice);
        EXPECT_EQ(FindText("firmware successfully updated"), -1) << Dump();
        EXPECT_EQ(FindText("Restarting"), -1) << Dump();
    }
}

// Type 159 is reached over a serial port or over USB: its port list ends with
// "&USB". A real port skips the USB step; "&USB" takes it, and with two of its
// devices attached the user is asked to choose one. Its expanders are not
// updated over USB: such a run says so and ends with 4, and FULLAUTO ends the
// program.
TEST_F(UsbRun, TheUsbEntryOfType159ChoosesTheUsbLink) {
    struct Case {
        const char* port;
        bool usb;
    } cases[] = {{"&USB", true}, {sim::VirtualLine::kDefaultPath, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        TearDown();
        SetUp();
        Carry(sim::MakeClassicFirmware(*sim::LoaderLayoutFor(0x8004), 159, "1.07", 255, 7));
        sim::UsbIdentConfig first, second;
        first.type = second.type = 159;
        first.serialNumber = "A-1";
        second.serialNumber = "B-2";
        sim::UsbIdentDevice a(settings.UsbVendorId(), first), b(settings.UsbVendorId(), second);
        bus->Bus().Attach(a);
        bus->Bus().Attach(b);
        bool asked = false;
        onPump = [&] {
            if (!asked && FindText("Select USB device") >= 0) {
                asked = true;
                UsbDevices(*ctx).LBhiddevsDblClick(1);
            }
        };
        FullAuto();
        Run(c.port);
        EXPECT_EQ(asked, c.usb) << Dump();
        EXPECT_EQ(session->run.LinkSource, c.usb ? 0 : 2);
        if (c.usb) {
            ASSERT_TRUE(session->usb.HidDevice);
            EXPECT_NE(session->usb.HidDeviceName.find("B-2"), std::string::npos) << session->usb.HidDeviceName;
            EXPECT_GE(FindText("Updating a bus expander over USB is not supported by this program yet"), 0)
                << Dump();
            EXPECT_EQ(Result(), kExitError) << Dump();
            EXPECT_TRUE(session->app.terminationRequested);
        }
        UsbDevices(*ctx).ReleaseHidDevice();
        bus->Bus().Remove(a);
        bus->Bus().Remove(b);
        onPump = nullptr;
    }
}

}  // namespace
}  // namespace isp::test
