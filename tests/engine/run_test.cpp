// Whole programming runs against a classic loader device on the virtual line.

#include <gtest/gtest.h>

#include "engine/run_fixture.h"

namespace isp::test {
namespace {

class ClassicRun : public RunFixture {
protected:
    // A type-1 device whose flash holds version `inDevice`, and the program
    // carrying version `inFile`.
    ClassicDevice& Prepare(const std::string& inDevice, const std::string& inFile, ClassicDevice::Config c = {}) {
        file = ClassicImage(1, inFile, 7);
        Carry(file);
        return Attach(c, ClassicImage(1, inDevice, 3));
    }
    void FullAuto() {
        session->run.AutoMode = true;
        session->run.ExitWhenDone = true;
    }
    std::vector<uint8_t> file;
};

TEST_F(ClassicRun, NewFirmwareIsWrittenAndVerified) {
    ClassicDevice& dev = Prepare("1.05", "1.07");
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
    const char* order[] = {"Starting ISP mode",        "ISP module version", "Firmware version in hardware",
                           "Firmware version in file", "Increase RS speed",  "Erasing",
                           "Blank checking",           "Programming",        "Verifying",
                           "Restarting",               "firmware successfully updated"};
    int at = 0;
    for (const char* line : order) {
        int i = Find(line, at);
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
    EXPECT_TRUE(dev.randomCheckSeen);
    EXPECT_EQ(dev.erases, 2);
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_TRUE(host.questions.empty());
}

}  // namespace
}  // namespace isp::test
