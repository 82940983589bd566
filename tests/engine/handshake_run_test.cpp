// Whole programming runs in-process against the simulator's newer loaders
// (sim/handshake_loader.h) on the virtual line and clock: every loader kind of
// the seed and counting hand-shake families, group H, the enciphered request
// and the dual loader is updated and then found the same; a device that does
// not share the program's challenge mix or transfer key is never written; the
// port watch of the seed hand-shake survives a line that drops; the classic
// loader of the RS-485 controller is entered on its fourth try; the dual loader
// switches the image to the loader that answered; the panels of two
// processors are identified, erased and checked processor by processor; a
// device of group H gets its serial number in the factory.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "sim/challenge_loader.h"
#include "sim/dual_loader.h"
#include "sim/enciphered_loader.h"
#include "sim/handshake_loader.h"
#include "sim/running_application.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kRs485Controller = 199;
constexpr uint16_t kControllerClassicKind = 30199;
// Runs that lose their device are stopped after this much virtual time (some
// waits of a restart entry have no limit).
constexpr uint32_t kGuardMs = 15 * 60 * 1000;

// The loader kinds of the families built here, as the family table lists them.
std::vector<uint16_t> Kinds() {
    std::vector<uint16_t> k;
    auto add = [&](uint16_t a, uint16_t b) {
        for (uint32_t t = a; t <= b; ++t) k.push_back(static_cast<uint16_t>(t));
    };
    // The seed hand-shake after a phrase, or caught at restart.
    for (uint16_t t : {26, 137, 160, 162, 232, 305, 51, 63, 64, 161, 178}) k.push_back(t);
    add(157, 158), add(218, 219), add(256, 259), add(301, 304);
    // Group H.
    for (uint16_t t : {28, 38, 97, 101, 109, 128, 129, 136, 143, 176, 230, 239}) k.push_back(t);
    add(53, 55), add(67, 85), add(88, 91), add(93, 95), add(111, 115), add(118, 122), add(124, 126);
    add(132, 134), add(149, 151);
    k.push_back(kControllerClassicKind);
    // The enciphered request. The panels of two processors, 241, 243, 245 and
    // 247, have a test of their own below; 268 to 272 have no caption, so no
    // image of them is ever carried.
    for (uint16_t t : {163, 209, 220, 229, 242, 244, 246, 248}) k.push_back(t);
    add(146, 148), add(152, 153), add(169, 175), add(215, 216), add(223, 224), add(263, 267);
    // The dual loader (271 has no caption either).
    for (uint16_t t : {135, 140, 292}) k.push_back(t);
    return k;
}

// The device types whose loader is only ever caught while they restart (the
// port dialog does not offer "&Restart" for them), and 51, whose user restarts
// it when asked to.
const std::set<uint16_t> kCaughtAtRestart = {
    28,  38,  68,  69,  70,  71,  72,  73,  74,  75,  80,  81,  82,  83,  84,  85,  88,  97,  101, 109, 114,
    115, 118, 134, 151, 160, 162, 163, 176, 209, 215, 216, 220, 223, 224, 229, 230, 270, 272, 51};
// Entered without a hand-shake: the phrase of 63 and 64 reaches a loader that
// says '?' at once; 135 and 140 carry the classic loader (the simulated device
// carries the new one only for the images of the new loader, 271 and 292).
const std::set<uint16_t> kNoHandshake = {63, 64, 135, 140};
// The devices that carry a serial number, read after the restart.
const std::set<uint16_t> kSerialNumberTypes = {28, 38, 118, 134, 151, 176, 230};

class HandshakeRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        line.SetCapture(false);
        host.onPump = [this] {
            if (guard && clock.NowMs() - startMs > kGuardMs && !session->run.StopPressed) session->run.Stop();
        };
    }

    void TearDown() override {
        if (app) line.Detach(*app);
        app.reset();
        RunFixture::TearDown();
    }

    static uint16_t TypeOf(uint16_t kind) { return kind == kControllerClassicKind ? kRs485Controller : kind; }

    // Firmware of the 32 KiB layout for `type`; the device's own loader in the
    // first 24 blocks is the same in every build.
    Bytes Firmware(uint16_t type, const std::string& version, uint32_t seed) {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(0x8004);
        Bytes image = sim::MakeClassicFirmware(l, type, version, 255, seed);
        const Bytes base = sim::MakeClassicFirmware(l, type, "1.00", 255, 11);
        std::copy(base.begin(), base.begin() + 24 * 128, image.begin());
        return image;
    }

    sim::HandshakeLoader& Attach(uint16_t kind, const Bytes& firmware, const sim::HandshakeConfig& h = {},
                                 sim::ClassicConfig c = {}) {
        c.type = kind;
        c.replyKind = 'Y';  // the model in two bytes
        c.model = TypeOf(kind);
        std::string error;
        auto d = sim::HandshakeLoader::Make(c, h, settings, error);
        EXPECT_TRUE(d) << error;
        sim::HandshakeLoader& dev = *d;
        dev.SetLogging(false);
        dev.Load(firmware);
        line.Attach(dev);
        device = std::move(d);
        return dev;
    }

    // A device of loader kind `kind` holding 1.05, the program carrying 1.07.
    sim::HandshakeLoader& Prepare(uint16_t kind, const sim::HandshakeConfig& h = {}) {
        file = Firmware(TypeOf(kind), "1.07", 7);
        Carry(file);
        return Attach(kind, Firmware(TypeOf(kind), "1.05", 3), h);
    }

    // One run as AUTO does (no questions); a device caught at restart is off
    // until the program opens the port.
    void RunAuto(bool caughtAtRestart) {
        session->run.AutoMode = true;
        if (caughtAtRestart) {
            device->PowerDown();
            if (app) app->Stop();
        }
        guard = true;
        Run();
        guard = false;
    }

    // The firmware the device runs once its loader restarts it: it answers the
    // serial-number reads that follow the restart, at its own 4800 bps.
    sim::RunningApplication& Application(sim::HandshakeLoader& d) {
        sim::ApplicationConfig c;
        c.baud = 4800;
        c.serial = 1000;
        c.running = false;
        app = std::make_unique<sim::RunningApplication>(c, settings);
        line.Attach(*app);
        d.onRestart = [this] { app->Start(); };
        return *app;
    }

    // Time passes between two runs.
    void Idle(uint32_t ms) { clock.Advance(ms); }

    // The test settings, with the factory marker in this test's directory;
    // `factory`: the marker holds the access code.
    void Factory(bool factory) {
        std::ifstream in(ISP_TEST_SETTINGS);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        const size_t at = s.find("marker_file");
        ASSERT_NE(at, std::string::npos);
        s.replace(at, s.find('\n', at) - at, "marker_file = \"" + dir.File("factory.cfg") + "\"");
        std::string error;
        ASSERT_TRUE(settings.LoadText(s, "test", error)) << error;
        dir.Write("factory.cfg", factory ? "TESTCODE9" : "");
    }
    // The texts appear on lines in this order.
    bool InOrder(const std::vector<std::string>& texts) const {
        const auto lines = Lines();
        size_t at = 0;
        for (const auto& t : texts) {
            while (at < lines.size() && lines[at].find(t) == std::string::npos) ++at;
            if (at == lines.size()) return false;
            ++at;
        }
        return true;
    }
    int LineOf(const std::string& text) const {
        const auto lines = Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

    bool Has(const std::string& text) const { return Dump().find(text) != std::string::npos; }

    // Written and restarted (a device that completes its firmware by itself
    // after the restart watched until it is done): exit 6.
    void ExpectUpdated() {
        EXPECT_TRUE(FlashHolds(file)) << Dump();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
    }

    Bytes file;
    bool guard = false;
    std::unique_ptr<sim::RunningApplication> app;
};

// ---------------------------------------------------------------- every kind

class EveryKind : public HandshakeRun, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(EveryKind, IsUpdatedThenFoundTheSame) {
    const uint16_t kind = GetParam();
    const bool restart = kCaughtAtRestart.count(kind) != 0;
    sim::HandshakeLoader& d = Prepare(kind);
    const bool serial = kSerialNumberTypes.count(kind) != 0;
    if (serial) Application(d);
    RunAuto(restart);
    ExpectUpdated();
    if (serial) { EXPECT_TRUE(Has("SN = 1000")) << Dump(); }
    if (Result() == kExitUpdated) { EXPECT_TRUE(Has("firmware successfully updated")) << Dump(); }
    if (!kNoHandshake.count(kind)) { EXPECT_GE(d.handshakes, 1) << "entered through its hand-shake"; }

    Idle(10000);
    RunAuto(restart);
    EXPECT_EQ(Result(), kExitSame) << Dump();
    EXPECT_TRUE(Has("the same")) << Dump();
    EXPECT_TRUE(FlashHolds(file));
}

INSTANTIATE_TEST_SUITE_P(HandshakeFamilies, EveryKind, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<uint16_t>& i) { return "kind" + std::to_string(i.param); });

// ---------------------------------------------------------------- a device that is not the peer

TEST_F(HandshakeRun, ADeviceExpectingAnotherChallengeAnswerIsNeverWritten) {
    for (uint16_t kind : {53, 95}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::HandshakeConfig h;
        h.challengeMix = ChallengeMix{0x11, 0x22};  // not the program's
        sim::HandshakeLoader& d = Prepare(kind, h);
        const Bytes before = d.flash;
        RunAuto(false);
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_TRUE(Has("No loader announced itself at 115200 bps")) << Dump();
        EXPECT_GE(static_cast<sim::ChallengeLoader&>(d).wrongAnswers, 1);
        EXPECT_EQ(d.handshakes, 0);
        EXPECT_EQ(d.flash, before);
    }
}

TEST_F(HandshakeRun, ADeviceUnderAnotherTransferKeyIsNeverWritten) {
    sim::HandshakeConfig h;
    h.transferKey = TransferKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sim::HandshakeLoader& d = Prepare(146, h);
    const Bytes before = d.flash;
    RunAuto(false);
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_TRUE(Has("Enciphered request sent at 19200 bps: no answer came back")) << Dump();
    EXPECT_EQ(static_cast<sim::EncipheredLoader&>(d).requests, 0) << "it never read the program's frames";
    EXPECT_EQ(d.flash, before);
}

// ---------------------------------------------------------------- port watch

// The device's USB serial port drops as its loader starts waiting for the
// hand-shake, before its first "????????": 800 ms later the program opens the
// port again, hears the next announcement and the run completes.
TEST_F(HandshakeRun, APortErrorDuringTheAnnouncementReopensThePort) {
    file = Firmware(232, "1.07", 7);
    Carry(file);
    sim::HandshakeLoader& d = Attach(232, Firmware(232, "1.05", 3));
    uint32_t dropAt = 0;
    host.onPump = [&] {
        if (dropAt == 0 && d.InHandshake() && d.gateAnnouncements == 0) {
            dropAt = clock.NowMs();
            line.Drop();
        }
    };
    session->run.AutoMode = true;
    line.SetCapture(true);
    Run();
    ASSERT_NE(dropAt, 0u);
    ExpectUpdated();
    // The port was opened again 16 steps of 50 ms after the error showed; it
    // shows once the wait reads, after the 100 ms drain that follows the phrase.
    uint32_t reopenAt = 0;
    bool dtr = true;
    for (const auto& e : line.ModemHistory()) {
        if (e.ms >= dropAt && e.dtr && !dtr && reopenAt == 0) reopenAt = e.ms;
        dtr = e.dtr;
    }
    ASSERT_NE(reopenAt, 0u) << "the port was never opened again";
    EXPECT_GE(reopenAt - dropAt, 800u);
    EXPECT_LE(reopenAt - dropAt, 100u + 900u);
}

// ---------------------------------------------------------------- repeated entries

// The classic loader of the RS-485 controller is tried at 19200, 9600, 4800 and
// last at 115200 without preamble: an application listening at full speed is
// reached on the fourth try. Three tries are not enough for it.
TEST_F(HandshakeRun, TheControllersClassicLoaderIsEnteredOnItsFourthTry) {
    sim::HandshakeConfig h;
    h.phraseBaud = 115200;
    sim::HandshakeLoader& d = Prepare(kControllerClassicKind, h);
    RunAuto(false);
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(FlashHolds(file));
    EXPECT_EQ(d.handshakes, 1);
    EXPECT_TRUE(Has("Setting up RS 19200 bps")) << Dump();
    // Three failed tries before it, each after the loader's 1500 ms.
    int failed = 0;
    for (const auto& l : Lines()) failed += l.find("No loader announced itself at 4800 bps") != std::string::npos;
    EXPECT_EQ(failed, 3) << Dump();
}

TEST_F(HandshakeRun, TheControllersClassicLoaderGivesUpAfterTheFourthTry) {
    sim::HandshakeConfig h;
    h.phraseBaud = 57600;  // no try reaches it
    sim::HandshakeLoader& d = Prepare(kControllerClassicKind, h);
    RunAuto(false);
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    int failed = 0;
    for (const auto& l : Lines()) failed += l.find("No loader announced itself") != std::string::npos;
    EXPECT_EQ(failed, 4) << Dump();
    EXPECT_EQ(d.handshakes, 0);
}

// ---------------------------------------------------------------- dual loader

// The serial number after a whole update of a device of group H caught as it
// starts: in the factory, "SetSN=n" as the command line's last word gives the
// device the number n; elsewhere the number it keeps is only shown. The
// success line follows the number.
TEST_F(HandshakeRun, AfterTheUpdateTheSerialNumberIsWrittenOnlyInTheFactory) {
    struct Case {
        const char* name;
        bool factory;
        const char* shown;
        uint32_t kept;
    };
    const Case cases[] = {
        {"in the factory", true, "SN = 1234", 1234},
        {"elsewhere", false, "SN = 1000", 1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        Factory(k.factory);
        sim::HandshakeLoader& d = Prepare(118);
        sim::RunningApplication& a = Application(d);
        session->app.arguments = {"1", "AUTO", "SetSN=1234"};
        RunAuto(true);
        ExpectUpdated();
        EXPECT_GE(d.handshakes, 1);
        const int shown = LineOf(k.shown);
        ASSERT_GE(shown, 0) << Dump();
        EXPECT_GT(LineOf("firmware successfully updated"), shown) << Dump();
        EXPECT_EQ(k.factory, LineOf("Writing serial number") >= 0) << Dump();
        EXPECT_EQ(a.serial, k.kept);
        EXPECT_EQ(a.serialWrites, k.factory ? 1 : 0);
        EXPECT_EQ(a.refusedWrites, 0);
    }
}

// The panels of two processors: the loader behind the main one (reached
// through 0xE1) is identified after it, and erased and checked blank after it;
// the panel then completes its firmware itself and ends updated. A second
// processor that never answers ends the pass before anything is erased.
TEST_F(HandshakeRun, TheTwoProcessorPanelsAreIdentifiedErasedAndCheckedProcessorByProcessor) {
    for (uint16_t kind : {241, 243, 245, 247}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        file = Firmware(kind, "1.07", 7);
        Carry(file);
        sim::ClassicConfig c;
        c.secondProcessor = true;
        c.secondLoaderVersion = "1.04";
        sim::HandshakeLoader& d = Attach(kind, Firmware(kind, "1.05", 3), {}, c);
        RunAuto(false);
        ExpectUpdated();
        EXPECT_TRUE(InOrder({"ISP module version 1/2", "ISP module version 2/2", "Erasing 1/2", "Erasing 2/2",
                             "Blank checking 1/2", "Blank checking 2/2", "Restarting",
                             "Waiting for end of programming", "firmware successfully updated"}))
            << Dump();
        EXPECT_TRUE(LineEndsWith("ISP module version 2/2", "1.04")) << Dump();
        EXPECT_GE(d.secondIdentifications, 3) << "three equal replies";
        // The 32 KiB flash is erased in two passes, the second processor's too.
        EXPECT_EQ(d.secondErases, 2);
        EXPECT_EQ(d.erases, 2);
        EXPECT_EQ(d.secondBlankChecks, 1);

        Idle(10000);
        RunAuto(false);
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_EQ(d.secondErases, 2) << "nothing erased when the firmware is the same";
    }

    // Without the second processor's answer.
    TearDown();
    SetUp();
    Prepare(241);
    RunAuto(false);
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_EQ(device->erases, 0);
    EXPECT_TRUE(FlashHolds(Firmware(241, "1.05", 3)));
}

// One device, once with its classic loader and once with the new one: each time
// the run switches to the image of the loader that answered, whichever was
// chosen first.
TEST_F(HandshakeRun, TheDualLoaderProgramsTheImageOfTheLoaderThatAnswers) {
    const Bytes classic = Firmware(135, "1.07", 7), fresh = Firmware(292, "1.07", 8);
    CarryAll({classic, fresh});
    sim::HandshakeConfig h;
    h.newLoader = false;
    sim::DualLoaderDevice& d =
        static_cast<sim::DualLoaderDevice&>(Attach(135, Firmware(135, "1.05", 3), h));

    // The classic loader answers while the new loader's image is chosen.
    session->run.ChosenSlot = 2;
    RunAuto(false);
    file = classic;
    ExpectUpdated();
    EXPECT_EQ(d.handshakes, 0) << "the classic loader wants no hand-shake";

    // Its loader module is now the new one; the classic loader's image is chosen.
    Idle(10000);
    d.SetLoader(true, 292, false);
    d.Load(Firmware(292, "1.05", 3));
    session->run.ChosenSlot = 1;
    RunAuto(false);
    file = fresh;
    ExpectUpdated();
    EXPECT_GE(d.handshakes, 1);
}

}  // namespace
}  // namespace isp::test
