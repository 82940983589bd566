// Whole programming runs against simulated devices that have the steps around
// the write: the default settings restored through the firmware's text
// protocol after the restart (asked, or told by the automatic mode), the region
// written from the command line, the oldest firmware a device with a region
// takes, and the option registers' check that only compares.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "sim/running_application.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

class AroundWriteRun : public RunFixture {
protected:
    void TearDown() override {
        if (app) line.Detach(*app);
        RunFixture::TearDown();
    }

    // A device of `c` holding firmware `inDevice`; the program carries `inFile`.
    sim::ClassicLoader& Prepare(const sim::ClassicConfig& c, const std::string& inDevice,
                                const std::string& inFile) {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = sim::MakeClassicFirmware(l, c.type, inFile, 255, 7);
        Carry(file);
        return Attach(c, sim::MakeClassicFirmware(l, c.type, inDevice, 255, 3));
    }
    // The firmware that runs once the loader restarts it: the same UART, the
    // text protocol and the serial-number commands.
    sim::RunningApplication& FirmwareAfterRestart(sim::ClassicLoader& d, const sim::ApplicationConfig& config) {
        sim::ApplicationConfig c = config;
        c.running = false;
        app = std::make_unique<sim::RunningApplication>(c, settings);
        line.Attach(*app);
        d.onRestart = [this] { app->Start(); };
        return *app;
    }
    // Answers the defaults question with the letters it shows (`confirm`), or
    // cancels it.
    void AnswerDefaultsQuestion(bool confirm) {
        host.onInputText = [confirm](const std::string& prompt, std::string& value) {
            if (!confirm) return false;
            // "... (4 chars): abcd."
            value = prompt.substr(prompt.size() - 5, 4);
            return true;
        };
    }
    bool Contains(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    uint32_t ExitCode() const { return session->run.ExitCode; }

    Bytes file;
    std::unique_ptr<sim::RunningApplication> app;
};

// ---------------------------------------------------------------- default settings

// After the firmware of a default-settings device was written and started, the
// defaults are restored when the user confirms the question, or when the mode
// says so (AUTODEFAULT, FULLAUTODEFAULT) without a question; AUTO and a
// cancelled question leave them alone. The firmware is found at its own speed.
// A device that completes written firmware by itself (29, 37) is asked once it
// has done so and was restarted again.
TEST_F(AroundWriteRun, DefaultSettingsAfterTheWriteAsTheQuestionOrTheModeSays) {
    enum class Mode { Interactive, Auto, AutoDefault, FullAutoDefault };
    struct Case {
        const char* name;
        uint16_t type;
        uint32_t appBaud;
        Mode mode;
        bool confirm;      // interactive: the letters typed, else Cancel
        bool silent;       // the firmware answers nothing
        const char* word;  // the status word of "Restoring default settings"; nullptr: no such line
        int asked;         // defaults questions asked
    };
    const Case cases[] = {
        {"asked, confirmed", 12, 19200, Mode::Interactive, true, false, "ok", 1},
        {"asked, cancelled", 25, 9600, Mode::Interactive, false, false, nullptr, 1},
        {"AUTO", 27, 4800, Mode::Auto, false, false, nullptr, 0},
        {"AUTODEFAULT", 33, 9600, Mode::AutoDefault, false, false, "ok", 0},
        {"FULLAUTODEFAULT", 61, 4800, Mode::FullAutoDefault, false, false, "ok", 0},
        {"FULLAUTODEFAULT, silent firmware", 40, 19200, Mode::FullAutoDefault, false, true, "ERROR", 0},
        {"AUTODEFAULT, completed by the device", 29, 19200, Mode::AutoDefault, false, false, "ok", 0},
        {"asked, completed by the device", 37, 9600, Mode::Interactive, true, false, "ok", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = k.type;
        c.phraseBaud = k.appBaud;
        c.loaderVersion = "1.09";
        sim::ClassicLoader& d = Prepare(c, "1.05", "1.09");
        sim::ApplicationConfig a;
        a.baud = k.appBaud;
        a.silent = k.silent;
        sim::RunningApplication& firmware = FirmwareAfterRestart(d, a);
        host.prompts.clear();
        RunControl& run = session->run;
        run.AutoMode = k.mode != Mode::Interactive;
        run.RestoreDefaults = k.mode == Mode::AutoDefault || k.mode == Mode::FullAutoDefault;
        run.ExitWhenDone = k.mode == Mode::FullAutoDefault;
        if (k.mode == Mode::Interactive) host.boxAnswers = {BoxAnswer::Yes};  // "Continue ?"
        AnswerDefaultsQuestion(k.confirm);
        Run();

        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(FlashHolds(file)) << Dump();
        EXPECT_EQ(static_cast<int>(host.prompts.size()), k.asked) << Dump();
        const int restoring = Find("Restoring default settings");
        if (!k.word) {
            EXPECT_EQ(restoring, -1) << Dump();
            EXPECT_EQ(firmware.presenceAnswers + firmware.restores, 0);
            continue;
        }
        // Once the new firmware runs: after the device's last restart.
        int restarted = -1;
        for (int at = Find("Restarting"); at >= 0; at = Find("Restarting", at + 1)) restarted = at;
        EXPECT_GT(restoring, restarted) << Dump();
        EXPECT_GE(restarted, 0) << Dump();
        EXPECT_TRUE(LineEndsWith("Restoring default settings", k.word)) << Dump();
        EXPECT_EQ(firmware.restores, k.silent ? 0 : 1);
        EXPECT_FALSE(line.ProgramOpen());
        // Done once: the request is cleared whatever the firmware answered.
        EXPECT_FALSE(run.RestoreDefaults);
    }
}

// Stop while the written firmware is looked for: the restore ends at once with
// "ERROR" and the port closed, and the run ends without waiting out its 42
// queries.
TEST_F(AroundWriteRun, StopDuringTheRestoreEndsItAtOnce) {
    sim::ClassicConfig c;
    c.type = 12;
    c.loaderVersion = "1.09";
    sim::ClassicLoader& d = Prepare(c, "1.05", "1.09");
    sim::ApplicationConfig a;
    a.silent = true;
    FirmwareAfterRestart(d, a);
    session->run.AutoMode = true;
    session->run.RestoreDefaults = true;
    uint32_t stoppedAt = 0;
    host.onPump = [&] {
        if (stoppedAt == 0 && d.restarts == 1 && Find("Restoring default settings") >= 0) {
            stoppedAt = clock.NowMs();
            session->run.Stop();
        }
    };
    Run();
    ASSERT_NE(stoppedAt, 0u) << Dump();
    EXPECT_TRUE(LineEndsWith("Restoring default settings", "ERROR")) << Dump();
    EXPECT_LT(endMs - stoppedAt, 2000u) << Dump();
    EXPECT_FALSE(line.ProgramOpen());
    EXPECT_TRUE(FlashHolds(file));
}

// The firmware restores its defaults from x.09 on: an older file is written
// without the question, and so is a device type without default settings.
TEST_F(AroundWriteRun, NoDefaultsQuestionBeforeX09OrForOtherTypes) {
    struct Case {
        uint16_t type;
        const char* version;
    };
    for (const Case& k : {Case{61, "1.08"}, Case{13, "1.09"}}) {
        SCOPED_TRACE(k.type);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = k.type;
        c.loaderVersion = "1.09";
        sim::ClassicLoader& d = Prepare(c, "1.05", k.version);
        sim::RunningApplication& firmware = FirmwareAfterRestart(d, {});
        host.prompts.clear();
        host.boxAnswers = {BoxAnswer::Yes};
        AnswerDefaultsQuestion(true);
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(host.prompts.empty()) << Dump();
        EXPECT_EQ(firmware.presenceAnswers, 0);
    }
}

// ---------------------------------------------------------------- region

constexpr char kWRegion[] = "0100000000000000";
const Bytes kW = {0x01, 0, 0, 0, 0, 0, 0, 0};
const Bytes kB = {0xFE, 0xFF, 0x03, 0, 0, 0, 0, 0};

// The region of the command line is written to 19, 56 and 104 after the loader
// version line, shown on it as the device reports it back, and carried in the
// exit code beside the result; a device that already holds it is not written.
TEST_F(AroundWriteRun, TheCommandLineRegionIsWrittenAndCarriedInTheExitCode) {
    struct Case {
        uint16_t type;
        Bytes before;
        int writes;
        const char* inDevice = "6.15";
        uint8_t result = kExitUpdated;
    };
    const Case cases[] = {
        {19, kB, 1},
        {56, Bytes(8, 0xFF), 1},  // no region set yet
        {104, kB, 1},
        {19, kW, 0},
        // The firmware is the file's: nothing is written but the region.
        {56, kB, 1, "6.20", kExitSame},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << ", " << k.writes << " write(s)");
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = k.type;
        c.loaderVersion = "5.00";
        c.region = k.before;
        sim::ClassicLoader& d = Prepare(c, k.inDevice, "6.20");
        if (k.result == kExitSame) d.Load(file);
        FullAuto();
        session->app.arguments = {"3", "FULLAUTO", "REG=W="};
        Run();
        EXPECT_EQ(ExitCode(), k.result | uint32_t{'W'} << 8) << Dump();
        EXPECT_TRUE(FlashHolds(file)) << Dump();
        EXPECT_EQ(d.erases == 0, k.result == kExitSame);
        EXPECT_EQ(Bytes(d.Registers().region.begin(), d.Registers().region.end()), kW);
        EXPECT_EQ(d.Registers().regionWrites, k.writes);
        EXPECT_TRUE(Contains(std::string(kWRegion) + " = W")) << Dump();
        EXPECT_FALSE(Contains("Error updating region")) << Dump();
    }
}

// A loader that refuses four writes: "Error updating region", the device is
// restarted unwritten and the run ends as one that failed after the entry.
TEST_F(AroundWriteRun, FourRefusedRegionWritesRestartTheDeviceUnwritten) {
    sim::ClassicConfig c;
    c.type = 19;
    c.loaderVersion = "5.00";
    c.region = kB;
    c.options.regionRefusals = 1000;
    sim::ClassicLoader& d = Prepare(c, "6.15", "6.20");
    FullAuto();
    session->app.arguments = {"REG=W="};
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_TRUE(LineEndsWith("ISP module version", "Error updating region")) << Dump();
    EXPECT_EQ(d.Registers().regionWrites, 4);
    EXPECT_EQ(d.restarts, 1);
    EXPECT_EQ(d.erases + d.writes, 0);
}

// ---------------------------------------------------------------- downgrade limits

// A device that reports a region takes no firmware below its type's minimum:
// two empty lines, the line naming the minimum, the device restarted with
// nothing erased. At the minimum, or without a region, it is written.
TEST_F(AroundWriteRun, FirmwareBelowTheMinimumIsRefusedWhenTheDeviceHasARegion) {
    struct Case {
        uint16_t type;
        const char* file;
        Bytes region;  // empty: a loader that keeps none
        const char* minimum;  // nullptr: written
        std::vector<std::string> words = {"3", "FULLAUTO"};
    };
    const Case cases[] = {
        {19, "6.14", kW, "6.15"},
        {56, "6.14", kB, "6.15"},
        {104, "6.14", Bytes(8, 0), "6.15"},  // a region of no known letter still counts
        {19, "6.15", kW, nullptr},
        {19, "6.14", Bytes(8, 0xFF), nullptr},  // the device has no region
        {21, "1.11", kW, "1.12"},
        {13, "1.01", kW, nullptr},  // no minimum for the type
        // The region the command line has just written counts.
        {19, "6.14", Bytes(8, 0xFF), "6.15", {"3", "FULLAUTO", "REG=W="}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " file " << k.file);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = k.type;
        c.loaderVersion = "5.00";
        c.region = k.region;
        sim::ClassicLoader& d = Prepare(c, "1.00", k.file);
        FullAuto();
        session->app.arguments = k.words;
        Run();
        if (!k.minimum) {
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_TRUE(FlashHolds(file)) << Dump();
            continue;
        }
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        const std::string refusal = std::string("Firmware for this device can not be downgraded below version ") +
                                    k.minimum;
        // The line stands at the right of the second of two empty lines.
        const auto lines = Lines();
        int at = -1;
        for (int i = 0; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(refusal) != std::string::npos) at = i;
        ASSERT_GE(at, 2) << Dump();
        EXPECT_EQ(lines[at].find_first_not_of(' '), lines[at].size() - refusal.size()) << Dump();
        EXPECT_EQ(lines[at - 1], "") << Dump();
        EXPECT_EQ(lines[at - 2].rfind("ISP module version", 0), 0u) << Dump();
        EXPECT_EQ(d.restarts, 1);
        EXPECT_EQ(d.erases + d.writes, 0);
        EXPECT_FALSE(FlashHolds(file));
    }
}

// ---------------------------------------------------------------- check mode

// The requests a loader may hear while the program only looks: who it is, its
// record and block checks, the line speed and the scrambler's seed, the option
// registers' queries (a single byte each), the region's query, and the restart.
bool OnlyLooks(const std::vector<uint8_t>& body) {
    if (body.empty()) return true;
    switch (body[0]) {
    case 'Y': case 'W': case 'L': case 'C': case ':':
        return true;
    case '5': case 0xA0: case 0xB1: case 0xB0: case 0xA4: case 0xDD: case 0xF4:
        return body.size() == 1;
    case 0xC4:
        return body.size() == 5;
    default:
        return false;
    }
}

// A device with the firmware of the file but option registers that differ
// needs an update; declined, the device has heard nothing but questions: no
// unlock, unprotect, protect, register or flash write, no erase.
TEST_F(AroundWriteRun, TheCheckThatOnlyComparesWritesNothing) {
    struct Case {
        const char* name;
        uint32_t cls;
        const char* loader;
        std::function<void(sim::OptionRegisterConfig&)> set;
    };
    const Case cases[] = {
        {"option bytes, protected", 0x886B, "1.07", [](auto& o) { o.readProtected = true; }},
        {"option bytes, other values", 0x844B, "1.07",
         [](auto& o) { o.optionBytes = {0x3F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00}; }},
        {"three registers", 0xD6C4, "2.01", [](auto& o) { o.registers = {0x00, 0xF8, 0x00}; }},
        {"three registers, old loader", 0x3FF44, "1.03", [](auto& o) { o.registers = {0x01, 0xF8, 0xF8}; }},
        {"option block", 0x3FFC8, "1.07", [](auto& o) { o.optionBlock = Bytes(6, 0xFF); }},
        {"protection flag", 0xE80C4, "1.07", [](auto& o) { o.protectionFlag = false; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = 13;
        c.sizeClass = k.cls;
        c.loaderVersion = k.loader;
        k.set(c.options);
        file = sim::MakeClassicFirmware(*sim::LoaderLayoutFor(k.cls), 13, "1.07", 255, 7);
        Carry(file);
        line.SetCapture(false);
        sim::ClassicLoader& d = Attach(c, file);
        const sim::LoaderOptions before = d.Registers();
        host.boxAnswers = {BoxAnswer::No};  // "Continue ?"
        Run();
        EXPECT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
        EXPECT_TRUE(LineEndsWith("Option registers", "need update")) << Dump();
        EXPECT_EQ(Result(), kExitError) << Dump();
        EXPECT_EQ(d.restarts, 1) << Dump();
        for (const auto& r : d.Log())
            EXPECT_TRUE(OnlyLooks(r.body)) << "command 0x" << std::hex << int{r.Command()} << ", " << std::dec
                                          << r.body.size() << " bytes";
        const sim::LoaderOptions& after = d.Registers();
        EXPECT_EQ(after.readProtected, before.readProtected);
        EXPECT_EQ(after.optionBytes, before.optionBytes);
        EXPECT_EQ(after.registers, before.registers);
        EXPECT_EQ(after.optionBlock, before.optionBlock);
        EXPECT_EQ(after.protectionFlag, before.protectionFlag);
        EXPECT_TRUE(FlashHolds(file));
    }
}

}  // namespace
}  // namespace isp::test
