// The Program command with the real programming run behind it: an unattended
// start from the command line against a classic loader device on the virtual line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/shell/subsystems.h"
#include "app/shell/shell.h"
#include "engine/run_fixture.h"

namespace isp::test {
namespace {

// Puts the real Subsystems and Shell on top of the world that RunFixture sets up. Both are held by
// pointer because they are built from ctx, which is used here only after RunFixture::SetUp has
// run.
class ProgramCommand : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        // COM1 is the virtual line.
        std::ifstream in(std::string(ISP_SOURCE_DIR) + "/data/test-settings.toml");
        std::stringstream text;
        std::string l;
        // Copies the settings line by line and puts the COM1 entry directly under the [ports]
        // heading, so that it falls into that table. The heading must stand alone on its line, or
        // no entry is added.
        while (std::getline(in, l)) {
            text << l << "\n";
            if (l == "[ports]") text << "COM1 = \"" << sim::VirtualLine::kDefaultPath << "\"\n";
        }
        std::string error;
        ASSERT_TRUE(settings.LoadText(text.str(), "test", error)) << error;
        services = std::make_unique<Subsystems>(*ctx);
        shell = std::make_unique<Shell>(*ctx, *services);
        host.onAllDisable = [this](bool stopToo) { shell->AllDisable(stopToo); };
        host.onAllEnable = [this] { shell->AllEnable(); };
    }
    // Saves image into the program file, attaches a device that holds inDevice, and starts on port
    // 1 in FULLAUTO. The file must be saved before ProgramStart reads it. startMs and endMs
    // enclose the whole command in virtual time.
    void Start(const std::vector<uint8_t>& image, const std::vector<uint8_t>& inDevice) {
        exe->Add(kKindSized, image);
        exe->Save();
        Attach({}, inDevice);
        shell->FormCreate();
        startMs = clock.NowMs();
        shell->ProgramStart({"1", "FULLAUTO"});
        endMs = clock.NowMs();
    }

    std::unique_ptr<Subsystems> services;
    std::unique_ptr<Shell> shell;
};

TEST_F(ProgramCommand, FullAutoUpdatesAndEnds) {
    const auto file = ClassicImage(1, "1.07", 7);
    Start(file, ClassicImage(1, "1.05", 3));
    EXPECT_EQ(shell->ExitStatus(), kExitUpdated);
    EXPECT_TRUE(shell->TerminationRequested());
    // Compares over the length of the file, so the flash has to be at least that long; what lies
    // behind it is not looked at.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), device->flash.begin()));
    EXPECT_FALSE(rs->IsOpen());
}

TEST_F(ProgramCommand, FullAutoOnTheSameFirmwareEndsWith5) {
    const auto file = ClassicImage(1, "1.07", 7);
    Start(file, file);
    EXPECT_EQ(shell->ExitStatus(), kExitSame);
    // Without this count, a run that wrote the same bytes again could not be told from one that
    // wrote nothing.
    EXPECT_EQ(device->writes, 0);
}

// A run that reaches a path the program does not drive ends like any failed
// run: a line that says so, exit code 4, and FULLAUTO ends the program.
TEST_F(ProgramCommand, FullAutoOnAPathNotDrivenEndsWith4AndEnds) {
    struct Case {
        const char* what;
        uint16_t type;
        const char* line;
    } cases[] = {
        {"a USB device without a USB backend", 39, "USB HID is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already called SetUp once for this test, so each case first takes that
        // world down and builds a new one. The framework takes down the last one.
        TearDown();
        SetUp();
        Start(ClassicImage(c.type, "1.07", 7), ClassicImage(1, "1.05", 3));
        EXPECT_EQ(shell->ExitStatus(), kExitError);
        EXPECT_TRUE(shell->TerminationRequested()) << "FULLAUTO ends the program";
        bool shown = false;
        // rfind with position 0 matches at the start of the line only, so the expected text has to
        // open a transcript line.
        for (const std::string& l : host.transcript) shown = shown || l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(shown) << c.line;
        EXPECT_EQ(device->erases, 0);
    }
}

TEST_F(ProgramCommand, StopWhileWritingClosesThePortWithinASecond) {
    uint32_t stopAt = 0;
    const auto file = ClassicImage(1, "1.07", 7);
    exe->Add(kKindSized, file);
    exe->Save();
    Attach({}, ClassicImage(1, "1.05", 3));
    // Presses Stop from inside the write of block 20, in the middle of the run. The check on
    // stopAt keeps it to one press if that block is written again. The hook needs the attached
    // device, so this test does the steps of Start itself.
    device->onWrite = [&](uint32_t block) {
        if (block == 20 && stopAt == 0) {
            stopAt = clock.NowMs();
            shell->IstopClick();
        }
    };
    shell->FormCreate();
    shell->ProgramStart({"1", "FULLAUTO"});
    const uint32_t doneAt = clock.NowMs();
    // If block 20 was not reached, stopAt is still 0 and the time difference below would mean
    // nothing.
    ASSERT_NE(stopAt, 0u);
    EXPECT_EQ(shell->ExitStatus(), kExitError);
    EXPECT_LT(doneAt - stopAt, 1000u) << "the Program command is over within a second of Stop";
    EXPECT_FALSE(rs->IsOpen());
    EXPECT_FALSE(line.ProgramOpen()) << "the port is closed";
    EXPECT_EQ(device->restarts, 0);
}

}  // namespace
}  // namespace isp::test
