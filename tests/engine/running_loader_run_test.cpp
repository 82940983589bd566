// A run interrupted after the entry leaves the device in its loader: Stop
// while it writes (the loader goes on at its working speed), or its power cut
// while it writes (it comes back at its power-up speed with half its flash
// and keeps announcing itself). The next unattended run, on the same
// simulated device, finds the loader and updates the device; a device that
// runs its application is entered by its phrase as before, the questions to a
// loader costing it a few hundred milliseconds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run_fixture.h"

namespace isp::test {
namespace {

// One family per kind of entry; the note says where an interrupted run leaves its loader.
struct Kind {
    uint16_t kind;
    const char* note;
    bool textFrames = false;  // the line carries text frames, not the plain request
};

const Kind kKinds[] = {
    {1, "phrase; told 38400 after identification"},
    {9, "0xFF-interleaved phrase, no speed increase"},
    {13, "phrase at 19200, loader at 19200"},
    {2, "service mode; told 57600"},
    {4, "service mode at 9600"},
    {3, "falling-speed phrase, loader at 28800"},
    {6, "phrase in both modes"},
    {7, "genuine reply and checked speed frame; told 9600"},
    {10, "phrase alone, loader at 19200"},
    {11, "terminal adapter; told 57600"},
    {12, "cycling phrase; told 57600"},
    {29, "cycling with the attempt byte, loader at 19200"},
    {17, "tester at 57600"},
    {18, "phrase at 57600, power-up at 19200"},
    {19, "several phrases"},
    {21, "table phrase; told 6400 after the scrambler start"},
    {49, "table phrase, two attempts; told 19200"},
    {65, "table phrase at 9600"},
    {24, "short request in text frames at 57600", true},
    {46, "phrase one byte per frame"},
    {47, "phrase with the type byte"},
    {66, "phrase at 38400, power-up at 9600"},
    {254, "three speed settings"},
    {255, "three speed settings from the second"},
};

enum class Interruption { Stop, PowerCut };

class RunningLoaderRun : public RunFixture {
protected:
    sim::ClassicLoader& Prepare(uint16_t kind, sim::ClassicConfig c = {}) {
        c.type = kind;
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = sim::MakeClassicFirmware(l, kind, "1.07", 255, 7);
        Carry(file);
        return Attach(c, sim::MakeClassicFirmware(l, kind, "1.05", 255, 3));
    }
    // The flash holds the image as the run wrote it (some types write fresh
    // bytes of their own into it).
    bool FlashHoldsTheImage() const {
        return std::equal(device->flash.begin(), device->flash.begin() + static_cast<std::ptrdiff_t>(file.size()),
                          session->firmware.Image.Data());
    }
    bool Shows(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<uint8_t> file;
};

TEST_F(RunningLoaderRun, TheNextUnattendedRunFinishesAnInterruptedOne) {
    for (const Kind& k : kKinds) {
        for (Interruption cut : {Interruption::Stop, Interruption::PowerCut}) {
            SCOPED_TRACE(testing::Message() << k.kind << " (" << k.note << "), "
                                            << (cut == Interruption::Stop ? "Stop" : "power cut"));
            TearDown();
            SetUp();
            line.ClearCapture();
            sim::ClassicConfig c;
            if (cut == Interruption::PowerCut) c.powerOffAtWrite = 30;
            sim::ClassicLoader& d = Prepare(k.kind, c);
            FullAuto();
            if (cut == Interruption::Stop) StopAtWrite(d, 30);

            // The device runs its application: entered as always.
            Run();
            ASSERT_GT(d.writes, 0) << Dump();
            ASSERT_FALSE(FlashHoldsTheImage());
            EXPECT_NE(Result(), kExitUpdated) << Dump();
            EXPECT_FALSE(Shows("Device already in ISP mode")) << Dump();
            EXPECT_NE(d.CurrentMode(), sim::ClassicLoader::Mode::Application);

            // The same device, still in its loader (or without power until the
            // port is opened): the next run finds the loader and finishes.
            d.onWrite = nullptr;
            d.MutableConfig().powerOffAtWrite = 0;
            line.ClearCapture();
            Run();
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_TRUE(FlashHoldsTheImage());
            // Without power until the port opened, the loader announces itself
            // to the entry; left running, it is found by the questions.
            if (cut == Interruption::Stop) EXPECT_TRUE(Shows("Device already in ISP mode")) << Dump();
            EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
        }
    }
}

// A loader that no question reaches (a device on a speed no family uses): the
// entry is as it was, the questions follow it, and the run ends with 3.
TEST_F(RunningLoaderRun, NoAnswerLeavesTheEntryAsItWas) {
    sim::ClassicConfig c;
    c.phraseBaud = 2400;  // the application listens where the phrase never goes
    Prepare(13, c);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_FALSE(Shows("Device already in ISP mode")) << Dump();
    EXPECT_GE(Find("Entry phrase sent at 19200 bps: nothing came back"), 0) << Dump();
}

}  // namespace
}  // namespace isp::test
