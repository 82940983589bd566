/*
 * Runs the shell's start-up against a program file built on disk and checks what became of the
 * images in it. Each test saves exe, with or without images, before it calls ProgramStart, since
 * the container is read there. The word list is empty, so there is no port and no programming run
 * follows. The results are read back from the shell, the session and the scripted host.
 */
#include <gtest/gtest.h>

#include "app/shell/subsystems.h"
#include "app/shell/shell.h"
#include "support/firmware_fixture.h"
#include "support/session_world.h"

namespace isp::test {
namespace {

// The shell's start-up with the real catalogue and image loading over a program
// file that carries a container.
struct StartUpDir {
    TempDir dir{"startup"};
};

// StartUpDir comes first among these bases because base classes are built in the order they are
// listed: dir must exist before SessionWorld is given a path inside it.
class FirmwareStartUp : public ::testing::Test, protected StartUpDir, protected SessionWorld<BundleFile> {
protected:
    FirmwareStartUp() : SessionWorld(dir.File("isp")), services(ctx), shell(ctx, services) {
        host.onAllDisable = [this](bool stopToo) { shell.AllDisable(stopToo); };
        host.onAllEnable = [this] { shell.AllEnable(); };
        shell.FormCreate();
    }

    // Declared before shell, which is constructed with a reference to it.
    Subsystems services;
    Shell shell;
};

TEST_F(FirmwareStartUp, LoadsTheDefaultImageOfTheCarriedOnes) {
    exe.AddRecorded(159, "1.00");
    exe.AddRecorded(189, "1.20");
    exe.Save();
    shell.ProgramStart({});
    EXPECT_FALSE(shell.NoFirmware());
    EXPECT_EQ(session.run.ImageSourcePath, exe.Path());
    EXPECT_EQ(session.run.DeviceType, 189);
    EXPECT_EQ(session.window.Lver, std::string(TableCaption(189)) + "\r\n v1.20 2012-03-01");
    EXPECT_TRUE(session.options.ManualChoiceOffered);
    EXPECT_TRUE(services.Carries(159));
}

TEST_F(FirmwareStartUp, AnEmptyContainerLeavesTheProgramWithoutFirmware) {
    exe.Save();
    shell.ProgramStart({});
    EXPECT_TRUE(shell.NoFirmware());
    EXPECT_TRUE(session.run.ImageSourcePath.empty());
}

// The device type alone decides: versions 1.00 and 1.01 do not make two images of type 159
// distinct.
TEST_F(FirmwareStartUp, ADoublyDefinedTypeEndsTheProgram) {
    exe.AddRecorded(159, "1.00");
    exe.AddRecorded(159, "1.01");
    exe.Save();
    shell.ProgramStart({});
    EXPECT_TRUE(shell.TerminationRequested());
    EXPECT_EQ(host.questions.front(), "Doubly defined firmware.");
}

// The Info command shows the carried images in the information window.
TEST_F(FirmwareStartUp, InfoShowsTheCarriedImages) {
    exe.AddRecorded(159, "1.00");
    exe.AddRecorded(189, "1.20");
    exe.Save();
    shell.ProgramStart({});
    ASSERT_TRUE(session.window.Iinfo.visible);
    shell.IinfoClick();
    ASSERT_EQ(host.infoTexts.size(), 1u);
    EXPECT_NE(host.infoTexts.front().find(" v1.00"), std::string::npos);
    EXPECT_NE(host.infoTexts.front().find(" v1.20"), std::string::npos);
}

}  // namespace
}  // namespace isp::test
