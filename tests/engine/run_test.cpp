// Whole programming runs against the simulated classic loader on the virtual line.

#include <gtest/gtest.h>

#include "engine/run_fixture.h"

namespace isp::test {
namespace {

class ClassicRun : public RunFixture {
protected:
    // A type-1 device whose flash holds version `inDevice`, and the program
    // carrying version `inFile`.
    sim::ClassicLoader& Prepare(const std::string& inDevice, const std::string& inFile, sim::ClassicConfig c = {}) {
        file = ClassicImage(1, inFile, 7);
        Carry(file);
        // The seeds differ (3 here, 7 for the file), so the flash differs from the file in more
        // than its version, and FlashHolds(file) cannot be true before a write.
        return Attach(c, ClassicImage(1, inDevice, 3));
    }
    std::vector<uint8_t> file;
};

TEST_F(ClassicRun, NewFirmwareIsWrittenAndVerified) {
    sim::ClassicLoader& dev = Prepare("1.05", "1.07");
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
    const char* order[] = {"Starting ISP mode",        "ISP module version", "Firmware version in hardware",
                           "Firmware version in file", "Increase RS speed",  "Erasing",
                           "Blank checking",           "Programming",        "Verifying",
                           "Restarting",               "firmware successfully updated"};
    // Each search starts at the line found last, which enforces the order; a missing line gives -1
    // and fails the ASSERT_GE below.
    int at = 0;
    for (const char* line : order) {
        int i = Find(line, at);
        // Find matches only the beginning of a line, while this text may stand further in, so it
        // is searched for anywhere in the remaining lines.
        if (std::string(line) == "firmware successfully updated") {
            auto lines = Lines();
            i = -1;
            for (int k = at; k < static_cast<int>(lines.size()); ++k)
                if (lines[k].find(line) != std::string::npos) i = k;
        }
        ASSERT_GE(i, at) << line << "\n" << Dump();
        at = i;
    }
    EXPECT_TRUE(LineEndsWith("ISP module version", "1.07")) << Dump();
    EXPECT_TRUE(LineEndsWith("Starting ISP mode", "ok"));
    EXPECT_TRUE(LineEndsWith("Erasing", "ok"));
    EXPECT_TRUE(LineEndsWith("Restarting", "ok"));
    EXPECT_EQ(Find("Comparing"), -1) << "recorded versions that differ are new without comparing";
    EXPECT_TRUE(dev.randomCheckPassed);
    // One attempt makes two erase passes.
    EXPECT_EQ(dev.erases, 2);
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_TRUE(host.questions.empty());
}

// With equal recorded versions the run compares the contents. Finding them the same, it neither
// erases nor writes, but still restarts the device.
TEST_F(ClassicRun, SameFirmwareIsLeftAlone) {
    file = ClassicImage(1, "1.07", 7);
    Carry(file);
    sim::ClassicLoader& dev = Attach({}, file);
    FullAuto();
    Run();
    EXPECT_EQ(session->run.ExitCode, kExitSame) << Dump();
    EXPECT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
    EXPECT_EQ(dev.erases, 0);
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(dev.restarts, 1) << "the device leaves its loader";
    EXPECT_EQ(Find("Erasing"), -1);
    EXPECT_TRUE(FlashHolds(file));
}

TEST_F(ClassicRun, OlderFirmwareIsAskedForInteractively) {
    sim::ClassicLoader& dev = Prepare("1.09", "1.07");
    host.boxAnswers = {BoxAnswer::No};
    Run();
    ASSERT_EQ(host.questions.size(), 1u) << Dump();
    EXPECT_EQ(host.questions[0], "Firmware version in file is older than in device.\n\nContinue ?");
    EXPECT_EQ(host.kinds[0], BoxKind::Warning);
    // The refusal comes before anything is erased, so the device keeps its firmware and is
    // restarted out of its loader.
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(dev.erases, 0);
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_NE(Result(), kExitUpdated);
}

TEST_F(ClassicRun, OlderFirmwareIsWrittenAfterYes) {
    sim::ClassicLoader& dev = Prepare("1.09", "1.07");
    host.boxAnswers = {BoxAnswer::Yes};
    Run();
    // The warning about the older version takes the place of the plain "Continue ?" that a newer
    // file brings.
    EXPECT_EQ(host.questions.size(), 1u) << "no second question for the same write";
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
    EXPECT_GT(dev.writes, 0);
}

TEST_F(ClassicRun, OlderFirmwareIsWrittenWithoutAskingInAuto) {
    Prepare("1.09", "1.07");
    // AutoMode alone is enough to suppress the question; FullAuto would also set ExitWhenDone.
    session->run.AutoMode = true;
    Run();
    EXPECT_TRUE(host.questions.empty());
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
}

TEST_F(ClassicRun, NewerFirmwareAsksContinueInteractively) {
    Prepare("1.05", "1.07");
    host.boxAnswers = {BoxAnswer::Yes};
    Run();
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.questions[0], "Continue ?");
    EXPECT_EQ(Result(), kExitUpdated);
}

TEST_F(ClassicRun, BlankCheckRefusedThreeTimesEndsWithError) {
    sim::ClassicConfig c;
    // Far more refusals than a run can use up, so every attempt fails at the blank check. Three
    // attempts with two erase passes each give the 6 erases below.
    c.blankRefusals = 1000;
    sim::ClassicLoader& dev = Prepare("1.05", "1.07", c);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(dev.blankChecks, 3);
    EXPECT_EQ(dev.erases, 6) << "two erase passes per attempt";
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(Find("Programming"), -1);
    EXPECT_EQ(dev.restarts, 0) << "a failed write leaves the device in its loader";
}

TEST_F(ClassicRun, VerifyDifferenceStartsTheNextAttempt) {
    sim::ClassicConfig c;
    c.corruptWrites = 1;
    sim::ClassicLoader& dev = Prepare("1.05", "1.07", c);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    // LineEndsWith looks at the first line that begins with the text, which is the failed first
    // attempt. The second attempt starts over with its own blank check, hence the count of 2.
    EXPECT_TRUE(LineEndsWith("Verifying", "ERROR")) << Dump();
    EXPECT_EQ(dev.blankChecks, 2);
    EXPECT_TRUE(FlashHolds(file));
}

TEST_F(ClassicRun, VerifyDifferenceThreeTimesEndsWithError) {
    sim::ClassicConfig c;
    // More than all the writes of the run, so no attempt can verify.
    c.corruptWrites = 1000000;
    sim::ClassicLoader& dev = Prepare("1.05", "1.07", c);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(dev.blankChecks, 3);
    // Counted by hand because LineEndsWith sees only the first "Verifying" line, and each of the
    // three attempts writes one.
    int errors = 0;
    for (const auto& l : Lines())
        if (l.rfind("Verifying", 0) == 0 && l.size() >= 5 && l.compare(l.size() - 5, 5, "ERROR") == 0) ++errors;
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(Find("Restarting"), -1);
}

TEST_F(ClassicRun, StopWhileWritingEndsWithinASecond) {
    sim::ClassicLoader& dev = Prepare("1.05", "1.07");
    FullAuto();
    // The hook sits on the device, so it is set after Prepare has attached one and before the run.
    StopAtWrite(dev, 30);
    Run();
    // stopAt stays 0 if block 30 is never reached; the time check below would then mean nothing.
    ASSERT_NE(stopAt, 0u);
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_LT(endMs - stopAt, 1000u);
    // Blocks 0 to 30 make 31 writes: the block in hand may still be finished, but no further one.
    EXPECT_LE(dev.writes, 31);
    EXPECT_EQ(dev.restarts, 0);
    EXPECT_TRUE(host.questions.empty()) << "Stop asks nothing";
}

TEST_F(ClassicRun, PowerLossWhileWritingThenRestartEntryCompletes) {
    sim::ClassicConfig c;
    c.powerOffAtWrite = 40;
    c.powerBackOnModemLines = false;  // the user switches it on
    sim::ClassicLoader& dev = Prepare("1.05", "1.07", c);
    host.boxAnswers = {BoxAnswer::Yes, BoxAnswer::No};  // "Continue ?", then "Error - try again ?"
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    ASSERT_EQ(host.questions.size(), 2u) << Dump();
    EXPECT_EQ(host.questions[1], "Error - try again ?");
    EXPECT_FALSE(dev.Powered());

    // The second run catches the loader while the user switches the device on.
    host.questions.clear();
    host.boxAnswers = {BoxAnswer::Yes};
    // Selects the entry by restart, in which the program waits for the device to be switched on
    // instead of expecting it to be running.
    session->port.CBrst.checked = true;
    const uint32_t powerOnAt = clock.NowMs() + 3000;
    // Plays the user: the first pump at least three virtual seconds later powers the device up,
    // and the Powered check keeps it from happening twice.
    host.onPump = [&] {
        if (!dev.Powered() && clock.NowMs() >= powerOnAt) dev.PowerUp(*line.LinkOf(dev));
    };
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
    // Lines are counted from the start of this run, so 0 means the wait is the first thing it
    // reports.
    EXPECT_EQ(Find("Waiting for ISP mode"), 0) << Dump();
}

// A noisy line: bytes corrupted in both directions. Whatever happens, a run
// that reports success leaves exactly the image in the flash.
TEST_F(ClassicRun, CorruptedBytesNeverPassForSuccess) {
    // Keeps the test from passing emptily: if all 12 runs failed, the flash would never be
    // checked.
    int updated = 0;
    for (double rate : {0.01, 0.002}) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " seed " << seed);
            // Attach below replaces the device, so the old one has to leave the line while it
            // still exists. The first pass has none.
            if (device) line.Detach(*device);
            session = std::make_unique<Session>();
            exe = std::make_unique<BundleFile>(dir.File("isp" + std::to_string(seed) + ".bin"));
            // The context is built from the session and the program file, so it has to be made
            // again after both have been replaced.
            ctx = std::make_unique<Context>(Context{*session, host, clock, settings, *rs, nullptr, *exe});
            file = ClassicImage(1, "1.07", 7);
            Carry(file);
            sim::FaultPlan plan;
            plan.seed = seed;
            plan.toDevice.corrupt = rate;
            plan.toProgram.corrupt = rate;
            Attach({}, ClassicImage(1, "1.05", 3), plan);
            FullAuto();
            // "Error - try again ?" is answered Yes (and then three times by itself).
            host.boxAnswers.assign(8, BoxAnswer::Yes);
            // A run that cannot finish is stopped after ten virtual minutes.
            const uint32_t limit = clock.NowMs() + 600000;
            // Set anew in each pass because it refers to that pass's own limit.
            host.onPump = [&] {
                if (clock.NowMs() > limit) session->run.Stop();
            };
            Run();
            const uint8_t r = Result();
            if (r == kExitUpdated) {
                ++updated;
                EXPECT_TRUE(FlashHolds(file)) << Dump();
            } else {
                // Noise may end a run as "no device" or "error", but not with any other result.
                EXPECT_TRUE(r == kExitNoDevice || r == kExitError) << int(r);
            }
            EXPECT_LT(endMs - startMs, 600000u) << "every run ends by itself";
        }
    }
    EXPECT_GT(updated, 0) << "a line with little noise still gets the update through";
}

}  // namespace
}  // namespace isp::test
