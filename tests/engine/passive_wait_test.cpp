// The passive wait: a device that completes its firmware by itself after the
// restart is only watched, each kind of device in its own way, until it is
// done, at most for its time; Stop ends the wait at once. The runs here start
// where the restart step of a written second-stage device leads (the first
// stage written, the device completing it), against a simulated device that
// is completing its firmware.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device_registry.h"
#include "engine/record_fixture.h"
#include "firmware/container_format.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlocks = 16;

class PassiveWaitRun : public RecordRun {
protected:
    // A device of `type` completing the file's firmware in `updateMs`, then
    // saying `done` (or coming back on the bus). Without `loaderAfter` its
    // loader answers nothing afterwards, at any speed it is asked at.
    sim::RecordDevice& Completing(uint16_t type, uint32_t updateMs, const std::string& done, bool leavesBus = false,
                                  bool loaderAfter = true) {
        file = MakeRecordFirmware(type, "1.07", kBlocks, 7);
        CarryKind(kKindRecordAtEnd, file);
        sim::RecordDeviceConfig c;
        c.type = type;
        c.units[0].blocks = kBlocks;
        // A loader before 1.06 is not told a higher speed.
        c.units[0].loaderVersion = "1.05";
        c.startsInLoader = true;
        c.secondStage = true;
        c.secondStageMs = updateMs;
        c.doneText = done;
        c.readyText = loaderAfter ? "ISP ready" : "";
        c.leavesBusWhileUpdating = done.empty() || leavesBus;
        sim::RecordDevice& d = AttachRecord(c);
        d.Load(0, file);
        d.StartSecondStage(RecordLink());
        return d;
    }

    void RunSecondStage() {
        RunControl& run = session->run;
        run.AnswerCounters = {};
        run.AbortFlag = false;
        run.StopPressed = false;
        run.CatalogueIndex = 1;
        rs->PortName = sim::VirtualLine::kDefaultPath;
        host.Panel().AMclear();
        startMs = clock.NowMs();
        firstLine = host.transcript.size();
        ProgrammingRun(*ctx).ProgramowanieFromSecondStage();
        endMs = clock.NowMs();
        rs->RSdone();
    }

    void StopAfter(uint32_t ms) {
        stopAt = 0;
        host.onPump = [this, ms] {
            if (stopAt == 0 && clock.NowMs() - startMs >= ms) {
                stopAt = clock.NowMs();
                session->run.Stop();
            }
        };
    }

    bool Shows(const std::string& text) const {
        for (const std::string& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    Bytes file;
};

// One type of each watch method the program drives: how the device says it
// is done, what the pass does next, and how long the device may take.
struct Watch {
    uint16_t type;
    const char* done;     // what the device says when done ("" : its port comes back)
    uint8_t result;       // the run's result when it is done
    const char* next;     // the line the pass shows next ("" : none)
    uint32_t timeoutMs;   // PassiveTimeoutMs
    // This fixture's device plays no loader after its second stage: the line
    // the pass ends with where it looks for one (a written device, so 4).
    const char* noLoader = "";
    // The wait shows "ok" before what follows it (the seed hand-shake comes first).
    bool ok = true;
};
const Watch kWatches[] = {
    // "run" on the raw port; a device caught at restart only: the pass ends, written.
    {102, "run", kExitUpdated, "", 75000},
    // a raw '?': its loader waits; the pass goes on with the ready text and finds it the same.
    {29, "?", kExitUpdated, "ISP module version", 45000},
    // "rdy" among the replies: entered afresh.
    {28, "rdy", kExitError, "Starting ISP mode", 15000, "No loader announced itself at 4800 bps"},
    // "rdy", then caught as it restarts.
    {26, "rdy", kExitError, "Restarting", 45000, "No loader announced itself at 115200 bps"},
    // its port leaves and comes back; then caught at restart again.
    {116, "", kExitError, "Waiting for ISP mode", 75000,
     "No ready text came back"},
    // the new loader's eight '?', then its seed hand-shake.
    {292, "????????", kExitError, "Hand-shake at 19200 bps: the loader did not take it", 45000,
     "Hand-shake at 19200 bps: the loader did not take it", false},
};

TEST_F(PassiveWaitRun, EachWatchSeesItsDeviceFinish) {
    for (const Watch& w : kWatches) {
        SCOPED_TRACE(w.type);
        TearDown();
        SetUp();
        Completing(w.type, 8000, w.done, false, *w.noLoader == '\0');
        FullAuto();
        RunSecondStage();
        EXPECT_EQ(LineEndsWith("Waiting for end of programming", "ok"), w.ok) << Dump();
        EXPECT_EQ(Result(), w.result) << Dump();
        const int waited = Find("Waiting for end of programming");
        if (*w.next) {
            EXPECT_GT(Find(w.next, waited + 1), waited) << Dump();
        } else {
            EXPECT_EQ(static_cast<int>(Lines().size()), waited + 1) << "the pass ended" << Dump();
        }
        // Found the same after its second stage: written in this run, so updated.
        if (w.result == kExitUpdated && *w.next) {
            EXPECT_TRUE(Shows("firmware successfully updated")) << Dump();
        }
        if (w.result == kExitError) {
            EXPECT_GE(Find(w.noLoader), 0) << Dump();
        }
        EXPECT_GE(endMs - startMs, 8000u);
    }
}

TEST_F(PassiveWaitRun, ADeviceThatNeverFinishesEndsTheRunAfterItsTimeWithFour) {
    for (const Watch& w : kWatches) {
        SCOPED_TRACE(w.type);
        TearDown();
        SetUp();
        Completing(w.type, 600000, w.done);
        FullAuto();
        RunSecondStage();
        EXPECT_EQ(Result(), kExitError) << Dump();
        EXPECT_FALSE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
        EXPECT_EQ(Find("Waiting for end of programming"), static_cast<int>(Lines().size()) - 1) << Dump();
        // Its own time, counted from the wait's start (the transport stage took a moment).
        EXPECT_GE(endMs - startMs, w.timeoutMs);
        EXPECT_LT(endMs - startMs, w.timeoutMs + 1000);
    }
}

TEST_F(PassiveWaitRun, StopEndsTheWaitWithinASecond) {
    for (const Watch& w : kWatches) {
        SCOPED_TRACE(w.type);
        TearDown();
        SetUp();
        Completing(w.type, 600000, w.done);
        FullAuto();
        StopAfter(5000);
        RunSecondStage();
        ASSERT_NE(stopAt, 0u);
        EXPECT_LT(endMs - stopAt, 1000u);
        EXPECT_EQ(Result(), kExitError) << Dump();
        EXPECT_FALSE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
    }
}

// A device whose port goes while it restarts: the devices whose wait watches
// the port's errors open it again and hear it say "rdy"; another one does not.
TEST_F(PassiveWaitRun, APortInErrorIsOpenedAgainWhereTheDeviceNeedsIt) {
    struct Case {
        uint16_t type;
        bool heard;
    };
    for (const Case k : {Case{232, true}, Case{305, true}, Case{26, false}}) {
        SCOPED_TRACE(k.type);
        TearDown();
        SetUp();
        Completing(k.type, 8000, "rdy", true);
        FullAuto();
        RunSecondStage();
        EXPECT_EQ(LineEndsWith("Waiting for end of programming", "ok"), k.heard) << Dump();
        if (!k.heard) {
            EXPECT_EQ(Result(), kExitError) << Dump();
        }
    }
}

TEST_F(PassiveWaitRun, AUsbWatchWithoutItsDeviceEndsWithFour) {
    // A USB device's watch while no USB device comes back (here the device is
    // on a serial port, so the transport stage lets it through): the watch runs
    // out and the run ends with 4, never with 6.
    Completing(165, 1000, "");
    session->run.LinkSource = 1;
    FullAuto();
    RunSecondStage();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_GE(Find("Waiting for end of programming"), 0) << Dump();
    EXPECT_FALSE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
}

TEST_F(PassiveWaitRun, TheWaitOpensTheDevicesPortAtItsOwnSpeed) {
    struct Speed {
        uint16_t type;
        uint32_t baud;
    };
    for (const Speed s : {Speed{102, 115200}, Speed{28, 4800}, Speed{29, 19200}, Speed{240, 57600}}) {
        SCOPED_TRACE(s.type);
        TearDown();
        SetUp();
        Completing(s.type, 600000, "rdy");
        FullAuto();
        StopAfter(1000);
        RunSecondStage();
        EXPECT_EQ(line.Baud(), s.baud);
    }
}

}  // namespace
}  // namespace isp::test

namespace isp {
namespace {

// The speed, time and watch of the wait, and where the pass goes after it, by
// device type: the rows apply in order and a later one wins.
TEST(PassiveWaitSets, EachTypeWaitsAsDocumented) {
    using W = PassiveWatch;
    using A = AfterPassiveWait;
    struct Case {
        uint16_t type;
        uint32_t baud;
        uint32_t timeoutMs;
        W watch;
        A after;
    };
    const Case cases[] = {
        {1, 0, 75000, W::PortPresence, A::OpenLink},
        {116, 0, 75000, W::PortPresence, A::OpenLink},
        {102, 115200, 75000, W::RawRun, A::EndOfPass},
        {123, 115200, 75000, W::RawRun, A::EndOfPass},
        {150, 115200, 75000, W::RawRun, A::OpenLink},
        {28, 4800, 15000, W::ReplyRdy, A::OpenLink},
        {176, 4800, 15000, W::ReplyRdy, A::OpenLink},
        {29, 19200, 45000, W::RawQuestionMark, A::AfterEntry},
        {227, 115200, 75000, W::RawQuestionMark, A::AfterEntry},
        {240, 57600, 75000, W::RawQuestionMark, A::AfterEntry},
        {5, 19200, 45000, W::RestartCaughtRdy, A::OpenLink},
        {160, 115200, 50000, W::RestartCaughtRdy, A::OpenLink},
        {209, 115200, 45000, W::RestartCaughtRdy, A::OpenLink},
        {270, 115200, 45000, W::RestartCaughtRdy, A::OpenLink},
        {241, 115200, 45000, W::RestartCaughtRdy, A::OpenLink},
        {271, 19200, 45000, W::EightQuestionMarks, A::AfterEntry},
        {165, 0, 120000, W::UsbArrival, A::OpenLink},
        {131, 0, 90000, W::UsbArrival, A::OpenLink},
        {39, 0, 45000, W::UsbPolling, A::OpenLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(PassiveWaitBaud(c.type), c.baud);
        EXPECT_EQ(PassiveTimeoutMsOf(c.type), c.timeoutMs);
        EXPECT_EQ(PassiveWatchOf(c.type), c.watch);
        EXPECT_EQ(AfterPassiveWaitOf(c.type, c.type), c.after);
    }
    EXPECT_TRUE(WatchesPortErrorsWhilePassive(232));
    EXPECT_TRUE(WatchesPortErrorsWhilePassive(305));
    EXPECT_FALSE(WatchesPortErrorsWhilePassive(26));
    EXPECT_TRUE(ClearsKeepAliveBeforePassiveWait(169));
    EXPECT_FALSE(ClearsKeepAliveBeforePassiveWait(270));
}

}  // namespace
}  // namespace isp
