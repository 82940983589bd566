// Whole runs in-process of the devices found by polling and of those that come
// back as a new USB serial port: every loader kind code of their families is
// updated, then found the same; the panels of several units with their unit
// table, routes, erase lists, the multi-unit answer and the long operations
// of their second unit; the reset request; the self-updating modules and their
// limited wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/device_registry.h"
#include "engine/record_fixture.h"
#include "firmware/container_format.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlocks = 24;

class PolledRun : public RecordRun {
protected:
    // A panel of `units` units holding `inDevice` in every unit, the program
    // carrying `inFile` for every unit.
    sim::RecordDevice& Panel(uint16_t type, size_t units, const std::string& inDevice, const std::string& inFile,
                             const std::function<void(Bytes&)>& edit = nullptr) {
        file = MakeMultiUnitImage(type, Units(units, inFile), 7);
        if (edit) edit(file);
        CarryKind(kKindRecordAtStart, file);
        sim::RecordDeviceConfig c = sim::RecordConfigFor(type, units);
        for (auto& u : c.units) u.blocks = kBlocks;
        sim::RecordDevice& d = AttachRecord(c);
        const Bytes old = MakeMultiUnitImage(type, Units(units, inDevice), 3);
        for (uint32_t u = 0; u < units; ++u) d.Load(u, UnitData(old, u));
        return d;
    }
    static std::vector<UnitImageSpec> Units(size_t n, const std::string& version) {
        UnitImageSpec u;
        u.version = version;
        u.blocks = kBlocks;
        u.eraseList = {kBlocks / 8};
        std::vector<UnitImageSpec> v(n, u);
        // The units behind the main one list other sectors.
        for (size_t i = 1; i < n; ++i) v[i].eraseList = {static_cast<uint8_t>(i), 7, 9};
        return v;
    }

    // A device of one unit whose firmware carries its record at the end.
    sim::RecordDevice& Single(uint16_t type, const std::string& inDevice, const std::string& inFile,
                              uint32_t secondStageMs = 5000) {
        file = MakeRecordFirmware(type, inFile, kBlocks, 7);
        CarryKind(kKindRecordAtEnd, file);
        sim::RecordDeviceConfig c = sim::RecordConfigFor(type);
        c.units[0].blocks = kBlocks;
        c.secondStageMs = secondStageMs;
        sim::RecordDevice& d = AttachRecord(c);
        d.Load(0, MakeRecordFirmware(type, inDevice, kBlocks, 3));
        return d;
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

    Bytes file;
};

TEST_F(PolledRun, EveryPanelIsUpdatedUnitByUnitThenFoundTheSame) {
    struct Case {
        uint16_t type;
        size_t units;
    };
    // Models 166 and 167 stand for two units, 168 for the units its image lists.
    for (const Case k : {Case{166, 2}, Case{167, 2}, Case{168, 3}}) {
        SCOPED_TRACE(k.type);
        TearDown();
        SetUp();
        sim::RecordDevice& d = Panel(k.type, k.units, "1.05", "1.07");
        FullAuto();
        const int gone = line.disappearances, opensGone = line.opensWhileGone;
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        for (uint32_t u = 0; u < k.units; ++u) EXPECT_TRUE(UnitHolds(u, file)) << "unit " << u;
        // Sent to its loader by the guarded reset request, it came back as a new port.
        EXPECT_EQ(d.resetRequests, 1);
        EXPECT_EQ(d.resets, 1);
        EXPECT_EQ(line.disappearances - gone, 1);
        EXPECT_GE(line.opensWhileGone - opensGone, 4);
        const std::string n = std::to_string(k.units);
        EXPECT_TRUE(InOrder({"Starting ISP mode", "ISP module version", "Erasing 1/" + n, "Blank checking 1/" + n,
                             "Programming 1/" + n, "Verifying 1/" + n, "ISP module version", "Erasing 2/" + n,
                             "Verifying 2/" + n, "Restarting", "firmware successfully updated"}))
            << Dump();
        // Every unit erased with its own list; the main unit's blank check covers its blocks.
        ASSERT_EQ(d.eraseLists.size(), k.units);
        EXPECT_EQ(d.eraseLists[0], (Bytes{1, kBlocks / 8}));
        EXPECT_EQ(d.eraseLists[1], (Bytes{3, 1, 7, 9}));
        ASSERT_FALSE(d.blankCheckArguments.empty());
        EXPECT_EQ(d.blankCheckArguments[0], static_cast<int>(kBlocks / 8));
        // Every unit restarts, the units behind the main one first.
        EXPECT_EQ(d.restarts, static_cast<int>(k.units));

        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_EQ(FindText("Erasing"), -1) << Dump();
        EXPECT_EQ(d.resets, 2) << "its application runs again after the restart";
        for (uint32_t u = 0; u < k.units; ++u) EXPECT_TRUE(UnitHolds(u, file)) << "unit " << u;
    }
}

TEST_F(PolledRun, EveryPolledAndReconnectingDeviceIsUpdatedThenFoundTheSame) {
    std::vector<uint16_t> kinds = {43, 87, 96, 98, 130, 179, 310};
    for (uint16_t k : {208, 210, 211, 212, 213, 214, 228, 233, 234, 235, 236, 237, 238, 249, 250, 251, 252, 253, 288,
                       289, 300, 313, 314})
        kinds.push_back(k);
    for (uint16_t kind : kinds) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::RecordDevice& d = Single(kind, "1.05", "1.07");
        FullAuto();
        const int gone = line.disappearances;
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        if (Result() != kExitUpdated) continue;
        EXPECT_TRUE(Holds(file));
        EXPECT_GE(FindText("firmware successfully updated"), 0) << Dump();
        const bool reconnects = kind < 200 || kind == 310;
        EXPECT_EQ(line.disappearances - gone, reconnects ? 1 : 0);
        if (AsksToReplugUsbCable(kind)) {
            EXPECT_TRUE(LineEndsWith("Unplug the USB cable", "ok")) << Dump();
            EXPECT_TRUE(LineEndsWith("Plug the USB cable", "ok")) << Dump();
        }
        if (IsSecondStage(kind)) {
            // It completed the firmware itself while the program waited for it.
            EXPECT_EQ(d.secondStages, 1);
            EXPECT_TRUE(InOrder({"Writing to memory", "Restarting", "Waiting for end of programming",
                                 "ISP module version", "the same", "firmware successfully updated"}))
                << Dump();
        }

        // The modules caught by polling wait for the user to switch them off and on.
        if (!reconnects) PowerCycle();
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_TRUE(Holds(file));
    }
}

TEST_F(PolledRun, ThePanelsUnitsAreAskedOneQuestionAndAnswerNoLeavesThemUntouched) {
    // Unit 1 holds the file's firmware, units 2 and 3 an older one.
    sim::RecordDevice& d = Panel(168, 3, "1.05", "1.07");
    const Bytes same = UnitData(file, 0);
    d.Load(0, same);
    const Bytes before1 = d.Flash(1), before2 = d.Flash(2);
    host.boxAnswers = {BoxAnswer::No};
    Run();
    // One panel of the three: the catalogue warns of the incomplete set first.
    EXPECT_EQ(std::count(host.questions.begin(), host.questions.end(), "Continue ?"), 1) << Dump();
    EXPECT_TRUE(LineEndsWith("Comparing 1/3", "the same")) << Dump();
    EXPECT_EQ(d.erases, 0);
    EXPECT_EQ(d.Flash(1), before1);
    EXPECT_EQ(d.Flash(2), before2);
    int identifications = 0;
    for (const std::string& l : Lines()) identifications += l.rfind("ISP module version", 0) == 0;
    EXPECT_EQ(identifications, 2) << "the third unit is skipped with the second" << Dump();
    EXPECT_EQ(d.restarts, 3) << Dump();
    EXPECT_EQ(Result(), kExitError) << Dump();
}

TEST_F(PolledRun, APanelUnitThatStopsAnsweringItsEraseEndsTheRunWithFour) {
    sim::RecordDevice& d = Panel(166, 2, "1.05", "1.07");
    d.UnitConfig(1).neverAgain = true;
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(FindText("firmware successfully updated"), -1);
    ASSERT_FALSE(host.questions.empty());
    EXPECT_EQ(host.questions.back(), "Error - try again ?");
    EXPECT_TRUE(UnitHolds(0, file)) << "the main unit was written before";
}

TEST_F(PolledRun, AnEraseListThatDoesNotFitAFrameIsRefusedNotCut) {
    // Unit 2's list says it has 253 entries: with the erase command, 0xFF and
    // the routing pair that is more than a frame carries.
    sim::RecordDevice& panel = Panel(168, 3, "1.05", "1.07", [](Bytes& image) { image[128 + 12] = 253; });
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_GE(FindText("Damaged firmware image: the erase list of unit 2 does not fit a frame"), 0) << Dump();
    EXPECT_EQ(panel.eraseLists.size(), 1u) << "only the main unit was erased";
}

TEST_F(PolledRun, ASelfUpdatingModuleIsGivenOneHundredAndFiftyQuestions) {
    for (uint32_t updateMs : {30000u, 90000u}) {
        SCOPED_TRACE(updateMs);
        TearDown();
        SetUp();
        Single(208, "1.05", "1.07", updateMs);
        FullAuto();
        Run();
        const int waiting = FindText("Waiting for end of programming");
        ASSERT_GE(waiting, 0) << Dump();
        if (updateMs < 60000) {
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_TRUE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
        } else {
            // 150 questions of 400 ms: the module is given up, the update is not complete.
            EXPECT_EQ(Result(), kExitError) << Dump();
            EXPECT_FALSE(LineEndsWith("Waiting for end of programming", "ok")) << Dump();
            EXPECT_EQ(FindText("firmware successfully updated"), -1);
        }
    }
}

// A device sent to its loader that does not leave the bus (or never comes
// back) is given up after the time its family allows.
TEST_F(PolledRun, ADeviceThatDoesNotReEnumerateEndsTheRunInItsTime) {
    struct Case {
        uint16_t kind;
        uint32_t fromMs, toMs;
    };
    // 179: a poll, its reset phrase, 600 ms, then 24 s; 43: its phrase, then 58 s.
    for (const Case k : {Case{179, 24500, 26500}, Case{43, 58000, 60000}}) {
        SCOPED_TRACE(k.kind);
        TearDown();
        SetUp();
        file = MakeRecordFirmware(k.kind, "1.07", kBlocks, 7);
        CarryKind(kKindRecordAtEnd, file);
        sim::RecordDeviceConfig c = sim::RecordConfigFor(k.kind);
        c.units[0].blocks = kBlocks;
        c.reenumerates = false;
        AttachRecord(c);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_GE(endMs - startMs, k.fromMs);
        EXPECT_LT(endMs - startMs, k.toMs);
        EXPECT_EQ(rec->resets, 1);
    }
}

// The three panels travel as one set: carried together they are never offered
// for a choice (the run takes the one the device reports); with another image
// beside them they are.
TEST_F(PolledRun, TheThreePanelsAreChosenByTheDeviceNotOffered) {
    std::vector<Bytes> panels;
    for (uint16_t type : {166, 167, 168}) panels.push_back(MakeMultiUnitImage(type, Units(2, "1.07"), type));
    CarryKinds(kKindRecordAtStart, panels);
    session->options.ManualSelect = true;
    host.onPump = [&] {
        if (clock.NowMs() - startMs > 2000) session->run.Stop();
    };
    Run();
    EXPECT_TRUE(host.questions.empty()) << host.questions.front();

    // A catalogue is read once: the fourth image comes with the three.
    TearDown();
    SetUp();
    for (const Bytes& p : panels) exe->Add(kKindRecordAtStart, p);
    CarryKind(kKindRecordAtEnd, MakeRecordFirmware(179, "1.07", kBlocks, 5));
    session->options.ManualSelect = true;
    Run();  // the choice is cancelled
    ASSERT_FALSE(host.questions.empty()) << Dump();
    EXPECT_EQ(host.questions[0], "Choose firmware");
    EXPECT_EQ(host.lastChoices.size(), 4u);
}

TEST_F(PolledRun, StopEndsTheWaitForAPanelThatNeverAnswersAlike) {
    sim::RecordDeviceConfig c = sim::RecordConfigFor(166, 2);
    c.trigger = sim::RecordTrigger::None;  // deaf to the reset request: it stays in its application
    file = MakeMultiUnitImage(166, PolledRun::Units(2, "1.07"), 7);
    CarryKind(kKindRecordAtStart, file);
    AttachRecord(c);
    FullAuto();
    host.onPump = [&] {
        if (stopAt == 0 && clock.NowMs() - startMs > 20000) {
            stopAt = clock.NowMs();
            session->run.Stop();
        }
    };
    Run();
    ASSERT_NE(stopAt, 0u);
    EXPECT_LT(endMs - stopAt, 1000u);
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_GT(rec->applicationPolls, 10);
}

}  // namespace
}  // namespace isp::test
