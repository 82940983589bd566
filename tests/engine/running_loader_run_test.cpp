// A run interrupted after the entry leaves the device in its loader: Stop
// while it writes (the loader goes on at its working speed), or its power cut
// while it writes (it comes back at its power-up speed with half its flash
// and keeps announcing itself). The next unattended run, on the same
// simulated device, finds the loader and updates the device; a device that
// runs its application is entered by its phrase as before, the questions to a
// loader costing it a few hundred milliseconds. The newer loaders are left past
// their hand-shake by Stop, and come back wanting it after a power cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "sim/handshake_loader.h"

namespace isp::test {
namespace {

constexpr uint16_t kRs485Controller = 199;
constexpr uint16_t kControllerClassicKind = 30199;

// One family per kind of entry; the note says where an interrupted run leaves its loader.
struct Kind {
    uint16_t kind;
    const char* note;
    bool textFrames = false;  // the line carries text frames, not the plain request
    // One of the newer loaders, which announces itself for a hand-shake after
    // its entry and after power-up, and serves as the classic loader once it
    // took it.
    bool handshake = false;
    // After power-up the loader comes back in the state the entry takes it from.
    bool powerCut = true;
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
    // The newer loaders: an interrupted run leaves them past their hand-shake.
    {26, "phrase, seed hand-shake at 115200", false, true},
    {232, "seed hand-shake watching the port; \"ISP-Ready\"", false, true},
    {157, "phrase at 38400, loader at 115200", false, true},
    {161, "its own phrase at 38400", false, true},
    {178, "reset phrase at 115200", false, true},
    // Left running after Stop; after a power cut see below.
    {63, "the phrase finds a loader that says '?' at once", false, true, false},
    {146, "enciphered request at 19200, loader at 115200", false, true, false},
    {67, "group H: text at 1200, loader at 115200", false, true},
    {76, "group H: 0xFF run at 9600, loader at 115200", false, true},
    {91, "group H: wake bytes at 9600, loader at 9600", false, true},
    {94, "group H: raw phrase, enveloped frames at 115200", false, true},
    {90, "group H: phrase at 4800; told 115200 after the scrambler start", false, true},
    {126, "group H: phrase at 4800; told 115200 after identification", false, true},
    {30199, "the RS-485 controller's classic loader; told 19200", false, true},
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
    // A device of the newer loaders. They report their model, and keep
    // themselves in the first 24 blocks, the same in every build.
    sim::ClassicLoader& PrepareHandshake(uint16_t kind, sim::ClassicConfig c) {
        const uint16_t type = kind == kControllerClassicKind ? kRs485Controller : kind;
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        auto firmware = [&](const char* version, uint32_t seed) {
            std::vector<uint8_t> image = sim::MakeClassicFirmware(l, type, version, 255, seed);
            const std::vector<uint8_t> base = sim::MakeClassicFirmware(l, type, "1.00", 255, 11);
            std::copy(base.begin(), base.begin() + 24 * 128, image.begin());
            return image;
        };
        file = firmware("1.07", 7);
        Carry(file);
        c.type = kind;
        c.replyKind = 'Y';
        c.model = type;
        std::string error;
        auto d = sim::HandshakeLoader::Make(c, {}, settings, error);
        EXPECT_TRUE(d) << error;
        d->SetLogging(false);
        d->Load(firmware("1.05", 3));
        line.Attach(*d);
        device = std::move(d);
        return *device;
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
            if (cut == Interruption::PowerCut && !k.powerCut) continue;
            SCOPED_TRACE(testing::Message() << k.kind << " (" << k.note << "), "
                                            << (cut == Interruption::Stop ? "Stop" : "power cut"));
            TearDown();
            SetUp();
            line.ClearCapture();
            sim::ClassicConfig c;
            if (cut == Interruption::PowerCut) c.powerOffAtWrite = 30;
            sim::ClassicLoader& d = k.handshake ? PrepareHandshake(k.kind, c) : Prepare(k.kind, c);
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
            if (cut == Interruption::Stop) {
                EXPECT_TRUE(Shows("Device already in ISP mode")) << Dump();
            }
            EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
        }
    }
}

// The newer loaders whose entry without "&Restart" gives no hand-shake: the
// phrase of 63 and 64 finds a loader that says '?' at once, and the enciphered
// request is answered by the application. After a power cut their loader comes
// back wanting its hand-shake, which only the entry with "&Restart" gives and a
// question cannot: the next unattended run ends with 3 having written nothing,
// and a run with "&Restart" finishes the device.
TEST_F(RunningLoaderRun, AfterAPowerCutALoaderWantingItsHandshakeIsLeftToARestartEntry) {
    for (uint16_t kind : {63, 146}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.powerOffAtWrite = 30;
        sim::ClassicLoader& d = PrepareHandshake(kind, c);
        FullAuto();
        Run();
        ASSERT_GT(d.writes, 0) << Dump();
        d.MutableConfig().powerOffAtWrite = 0;
        const int erases = d.erases, writes = d.writes;

        Run();
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_EQ(d.erases, erases);
        EXPECT_EQ(d.writes, writes);

        session->port.CBrst.checked = true;
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(FlashHoldsTheImage());
    }
}

// The loaders of 95 and 129 take a challenge after their jump command; an
// unattended run enters them at restart, but a run without it (AUTO here)
// sends the jump command and waits 25 s for the challenge. A loader left past
// its hand-shake by Stop sends none: after that wait it is asked, and the run
// finishes the device.
TEST_F(RunningLoaderRun, ALoaderLeftPastItsChallengeIsAskedAfterTheWaitForIt) {
    for (uint16_t kind : {95, 129}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::ClassicLoader& d = PrepareHandshake(kind, {});
        session->run.AutoMode = true;
        StopAtWrite(d, 30);
        Run();
        ASSERT_GT(d.writes, 0) << Dump();
        ASSERT_FALSE(FlashHoldsTheImage());
        EXPECT_NE(Result(), kExitUpdated) << Dump();

        d.onWrite = nullptr;
        line.ClearCapture();
        const uint32_t start = clock.NowMs();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(FlashHoldsTheImage());
        EXPECT_TRUE(Shows("Device already in ISP mode")) << Dump();
        EXPECT_GE(clock.NowMs() - start, 25000u) << "asked only after the wait for the challenge";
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
