// Loader entry, identification and the checks before writing, each shown by a
// run against the classic loader device.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/run_fixture.h"

namespace isp::test {
namespace {

class EntryRun : public RunFixture {
protected:
    sim::ClassicLoader& Prepare(sim::ClassicConfig c = {}, uint16_t type = 1) {
        c.type = type;
        file = ClassicImage(type, "1.07", 7);
        Carry(file);
        return Attach(c, ClassicImage(type, "1.05", 3));
    }
    std::vector<uint8_t> file;
};

TEST_F(EntryRun, EveryIdentificationReplyKindIsUnderstood) {
    struct Case {
        char kind;
        uint16_t model;
    } cases[] = {{'v', 0}, {'W', 1}, {'Y', 1}, {'L', 1}, {'V', 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        sim::ClassicConfig cfg;
        cfg.replyKind = c.kind;
        cfg.model = c.kind == 'v' ? -1 : c.model;
        cfg.variant = 1;  // the image's language
        Prepare(cfg);
        FullAuto();
        Run();
        EXPECT_TRUE(LineEndsWith("ISP module version", "1.07")) << Dump();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_EQ(session->engine.Loader.Model, c.model);
    }
}

TEST_F(EntryRun, ARepliesWithAWrongCheckAreNeverAccepted) {
    sim::ClassicConfig cfg;
    cfg.badIdentReplies = 2;
    sim::ClassicLoader& dev = Prepare(cfg);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_EQ(dev.identifications, 5) << "two rejected, then three equal replies";
}

TEST_F(EntryRun, ALoaderThatNeverAnswersRightIsNotIdentified) {
    sim::ClassicConfig cfg;
    cfg.badIdentReplies = 1000;
    sim::ClassicLoader& dev = Prepare(cfg);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_EQ(dev.identifications, 16);
    EXPECT_EQ(dev.erases, 0);
}

TEST_F(EntryRun, ANewLoaderWithoutModelIsRestarted) {
    sim::ClassicConfig cfg;
    cfg.replyKind = 'v';
    cfg.loaderVersion = "5.01";
    sim::ClassicLoader& dev = Prepare(cfg);
    FullAuto();
    Run();
    EXPECT_TRUE(LineEndsWith("ISP module version", "5.01 incorrect")) << Dump();
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_EQ(dev.erases, 0);
    EXPECT_EQ(Result(), kExitNoDevice);
}

TEST_F(EntryRun, AnotherModelIsAConflictAndNothingIsWritten) {
    sim::ClassicConfig cfg;
    cfg.replyKind = 'Y';
    cfg.model = 156;  // the old code of model 131
    sim::ClassicLoader& dev = Prepare(cfg);
    FullAuto();
    Run();
    EXPECT_EQ(session->engine.Loader.Model, 131);
    EXPECT_TRUE(session->engine.Loader.ModelFixed);
    uint16_t t131 = 131, t1 = 1;
    EXPECT_TRUE(LineEndsWith("Hardware", DeviceCaption(t131, session->firmware.Names))) << Dump();
    EXPECT_TRUE(LineEndsWith("Firmware for", DeviceCaption(t1, session->firmware.Names))) << Dump();
    EXPECT_GE(Find("", Find("Firmware for")), 0);
    bool conflict = false;
    for (const auto& l : Lines()) conflict = conflict || l.find("Versions conflict !!!") != std::string::npos;
    EXPECT_TRUE(conflict) << Dump();
    EXPECT_EQ(dev.erases, 0);
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(dev.restarts, 1) << "a conflict always restarts the device";
}

TEST_F(EntryRun, ALanguageMisfitIsNotWritten) {
    sim::ClassicConfig cfg;
    cfg.replyKind = 'L';
    cfg.variant = 5;  // made for another language than the image's
    sim::ClassicLoader& dev = Prepare(cfg);
    FullAuto();
    Run();
    bool conflict = false;
    for (const auto& l : Lines()) conflict = conflict || l.find("Language versions conflict !!!") != std::string::npos;
    EXPECT_TRUE(conflict) << Dump();
    EXPECT_EQ(dev.writes, 0);
    EXPECT_EQ(Result(), kExitError);
}

TEST_F(EntryRun, SlowModeKeepsTheEntrySpeed) {
    Prepare();
    session->port.CBslow.checked = true;
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_EQ(Find("Increase RS speed"), -1);
    EXPECT_EQ(line.Baud(), 4800u);
}

TEST_F(EntryRun, EachPhraseFamilyReachesItsLoader) {
    struct Case {
        uint16_t kind;
        uint32_t phraseBaud;
        bool faster;
    } cases[] = {{58, 4800, true}, {9, 4800, false}, {13, 19200, false}, {66, 38400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        sim::ClassicConfig cfg;
        Prepare(cfg, c.kind);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(FlashHolds(file));
        EXPECT_EQ(Find("Increase RS speed") >= 0, c.faster) << Dump();
        EXPECT_EQ(line.Baud(), c.faster ? 38400u : c.phraseBaud);
    }
}

// A device that does not answer its entry phrase: the run says what it sent at
// which speed, and that nothing came back.
TEST_F(EntryRun, ASilentDeviceIsToldApartByWhatWasSentAndAtWhichSpeed) {
    struct Case {
        uint16_t kind;
        const char* line;
    } cases[] = {{1, "Entry phrase sent at 4800 bps: nothing came back"},
                 {13, "Entry phrase sent at 19200 bps: nothing came back"},
                 {66, "Entry phrase sent at 38400 bps: nothing came back"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TearDown();
        SetUp();
        sim::ClassicConfig cfg;
        cfg.powerBackOnModemLines = false;
        Prepare(cfg, c.kind).PowerDown();
        FullAuto();
        Run();
        EXPECT_EQ(Result(), kExitNoDevice);
        const int at = Find("Starting ISP mode");
        ASSERT_GE(at, 0) << Dump();
        EXPECT_EQ(Find(c.line), at + 1) << Dump();
    }
}

TEST_F(EntryRun, AMissingPhraseIsNamedAndNothingIsSent) {
    sim::ClassicLoader& dev = Prepare();
    std::ifstream in(std::string(ISP_SOURCE_DIR) + "/data/test-settings.toml");
    std::stringstream text;
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("\"1\" =", 0) != 0) text << l << "\n";
    std::string error;
    ASSERT_TRUE(settings.LoadText(text.str(), "test", error)) << error;
    FullAuto();
    Run();
    EXPECT_TRUE(LineEndsWith("Setting [peer.phrase] 1 missing", "ERROR")) << Dump();
    // A bad settings file, found before the port is opened.
    EXPECT_EQ(Result(), kExitConfig);
    EXPECT_EQ(Find("Starting ISP mode"), -1) << Dump();
    EXPECT_EQ(dev.CurrentMode(), sim::ClassicLoader::Mode::Application);
    EXPECT_TRUE(line.BytesReceivedByDevice().empty());
}

TEST_F(EntryRun, APortThatCannotBeOpenedEndsWithCode2) {
    Prepare();
    FullAuto();
    Run("/dev/no-such-port");
    EXPECT_EQ(Result(), kExitPortFailed);
    EXPECT_TRUE(session->app.terminationRequested);
}

TEST_F(EntryRun, RestartEntryWaitsWithoutLimitUntilStop) {
    sim::ClassicConfig cfg;
    cfg.powerBackOnModemLines = false;
    sim::ClassicLoader& dev = Prepare(cfg);
    dev.PowerDown();
    session->port.CBrst.checked = true;
    host.onPump = [&] {
        if (clock.NowMs() > startMs + 120000) session->run.Stop();
    };
    Run();
    EXPECT_GE(Find("Waiting for ISP mode"), 0) << Dump();
    EXPECT_GE(endMs - startMs, 120000u) << "no time limit of its own";
    EXPECT_EQ(Result(), kExitNoDevice);
    EXPECT_TRUE(line.BytesReceivedByDevice().empty()) << "nothing is sent while the device restarts";
    EXPECT_EQ(line.Baud(), 9600u);
}

TEST_F(EntryRun, ChooseFirmwareOnlyWithManualSelectAndSeveralImages) {
    const auto first = ClassicImage(1, "1.07", 7);
    const auto second = ClassicImage(9, "1.07", 8);
    CarryAll({first, second});
    Attach({}, ClassicImage(1, "1.05", 3));
    Run();
    EXPECT_TRUE(host.questions.empty() || host.questions[0] != "Choose firmware");

    session->options.ManualSelect = true;
    host.questions.clear();
    line.ClearCapture();
    Run();  // the dialog is cancelled
    ASSERT_FALSE(host.questions.empty());
    EXPECT_EQ(host.questions[0], "Choose firmware");
    ASSERT_EQ(host.lastChoices.size(), 2u);
    EXPECT_EQ(host.lastChoices[1].number, 2);
    EXPECT_TRUE(line.BytesReceivedByDevice().empty()) << "a cancelled choice never touches the device";
}

TEST_F(EntryRun, TheFirst16KiBOfTypes6And57EndWithFreshBytes) {
    Carry(ClassicImage(6, "1.07", 7));
    for (int i = 0; i < 20; ++i) {
        Run();
        const uint8_t* p = session->firmware.Image.Data() + 0x3FFC;
        EXPECT_EQ(p[2], static_cast<uint8_t>(~p[0]));
        EXPECT_EQ(p[3], static_cast<uint8_t>(~p[1]));
        EXPECT_GE(p[1], 28);
    }
}

// A path the program does not drive, taken in the session of a successful
// run, ends with 4 of its own: the earlier run's 6 is not left behind.
TEST_F(EntryRun, APathNotDrivenAfterASuccessfulRunEndsWith4) {
    struct Case {
        const char* what;
        uint16_t type;
        const char* line;
    } cases[] = {
        {"a USB device without a USB backend", 141, "USB HID is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        CarryAll({ClassicImage(1, "1.07", 7), ClassicImage(c.type, "1.07", 7)});
        Attach({}, ClassicImage(1, "1.05", 3));
        host.boxAnswers = {BoxAnswer::Yes};  // "Continue ?"
        Run();
        ASSERT_EQ(Result(), kExitUpdated) << Dump();
        const uint32_t updated = session->run.ExitCode;

        // The same session, the second image, twice: the second time its type
        // is the one loaded when the link is chosen, and no port is in use yet
        // (as the Program command starts a run).
        for (int pass = 0; pass < 2; ++pass) {
            session->run.ExitCode = updated;
            session->run.LinkSource = 0;
            session->run.CatalogueIndex = 2;
            firstLine = host.transcript.size();
            Programowanie(*ctx);
            rs->RSdone();
            EXPECT_EQ(session->run.ExitCode, uint32_t{kExitError}) << Dump();
            EXPECT_EQ(session->run.DeviceType, c.type);
        }
        EXPECT_TRUE(LineEndsWith(c.line, "ERROR")) << Dump();
    }
}

// A lone RS-485 controller (type 199, no other bus expander carried) is reached
// through its classic loader while "Us&e RS-485" is not ticked: the run gives
// the pass that loader kind, and what the link then sends goes out in the
// classic loader's frames; ticked, in the addressed frames of the bus.
TEST_F(EntryRun, ALoneRs485ControllerTalksItsClassicLoaderUnlessRs485IsTicked) {
    for (bool ticked : {false, true}) {
        SCOPED_TRACE(ticked ? "RS-485 ticked" : "RS-485 not ticked");
        TearDown();
        SetUp();
        Carry(ClassicImage(199, "1.07", 7));
        session->port.CBrs485.checked = ticked;
        // No device on the line. Ticked, the bus is scanned and nobody answers;
        // not ticked, the classic loader's entry is tried four times and finds
        // nobody.
        Run();
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_EQ(session->link.Framing.LoaderKind, ticked ? 199 : 30199);
        session->run.AbortFlag = session->run.StopPressed = false;

        // A device of the expected frames (type 28 is a classic loader that
        // takes its frames unscrambled, as this controller does).
        sim::DeviceOptions o;
        std::string error;
        ASSERT_TRUE(sim::OptionsForType(ticked ? 199 : 28, settings, o, error)) << error;
        sim::AckDevice ack(o);
        line.Attach(ack);
        ASSERT_TRUE(rs->RSinitbps(115200, 'N'));
        session->run.AbortFlag = false;  // left set by the failed entry
        Link link(session->link, session->run, session->port, host, clock, *rs, settings, nullptr);
        link.ExchangeCommand("Y", false, 0);
        EXPECT_FALSE(session->run.AbortFlag) << "the device's answer came back in the same frames";
        ASSERT_EQ(ack.Log().size(), 1u) << "the device decoded one request";
        EXPECT_EQ(ack.Log()[0].body, std::vector<uint8_t>{'Y'});
        line.Detach(ack);
        rs->RSdone();
    }
}

}  // namespace
}  // namespace isp::test
