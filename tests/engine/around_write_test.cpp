// The steps around a write that talk to the device's running firmware rather
// than its loader, against the simulated firmware on the virtual line: the
// serial-number step as the run driver reaches it, the default-settings
// question, and the text-protocol restore at each of the firmware's speeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "sim/running_application.h"

namespace isp::test {
namespace {

constexpr uint16_t kSerialType = 28;
constexpr uint32_t kComplement = 0xFFFFFF;

class AroundWrite : public RunFixture {
protected:
    void TearDown() override {
        if (app) line.Detach(*app);
        RunFixture::TearDown();
    }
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
    sim::RunningApplication& Firmware(const sim::ApplicationConfig& c) {
        app = std::make_unique<sim::RunningApplication>(c, settings);
        line.Attach(*app);
        return *app;
    }
    // The run from the serial-number step on, as the driver reaches it after
    // the restart of a device that carries a serial number.
    void RunSerialStep(const std::vector<std::string>& arguments) {
        Carry(ClassicImage(kSerialType, "1.07"));
        session->app.arguments = arguments;
        rs->PortName = sim::VirtualLine::kDefaultPath;
        host.Panel().AMclear();
        firstLine = host.transcript.size();
        ProgrammingRun run(*ctx);
        run.RunFrom(Place::SerialNumber);
        rs->RSdone();
    }
    bool Contains(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<sim::RunningApplication> app;
};

TEST_F(AroundWrite, TheSerialNumberIsReadShownAndWrittenOnlyInTheFactory) {
    struct Case {
        const char* name;
        bool factory;
        int64_t check;                  // -1: the complement of the serial
        std::vector<std::string> args;  // the command line's words
        std::vector<std::string> typed; // answers to the serial-number box
        const char* shown;              // the "SN = " line
        uint32_t inDevice;              // the serial the device keeps afterwards
        std::vector<std::string> prompts;
    };
    const Case cases[] = {
        {"shown", false, -1, {"1", "AUTO"}, {}, "SN = 1000", 1000, {}},
        {"a check that does not match", false, 0, {}, {}, "SN = ???", 1000, {}},
        {"SetSN outside the factory", false, -1, {"SetSN=1234"}, {}, "SN = 1000", 1000, {}},
        {"SetSN=n in the factory", true, -1, {"1", "AUTO", "SetSN=1234"}, {}, "SN = 1234", 1234, {}},
        {"SetSN=n not the last word", true, -1, {"SetSN=1234", "AUTO"}, {}, "SN = 1000", 1000, {}},
        {"above 0xFFFFF", true, -1, {"SetSN=1048576"}, {}, "SN = 1000", 1000, {}},
        {"SetSN asks", true, -1, {"SetSN"}, {"1048576", "12a", "0", "77"}, "SN = 77", 77,
         std::vector<std::string>(4, "Enter new serial number:")},
        {"an unsound number asks", true, 0, {}, {"4321"}, "SN = 4321", 4321,
         {"Serial number in device is invalid. Enter new serial number:"}},
        {"the largest number", true, -1, {"SetSN=1048575"}, {}, "SN = 1048575", 1048575, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        Factory(k.factory);
        sim::ApplicationConfig c;
        c.baud = 4800;
        c.serial = 1000;
        c.check = k.check;
        sim::RunningApplication& a = Firmware(c);
        std::vector<std::string> typed = k.typed;
        host.onInputText = [&](const std::string&, std::string& value) {
            if (typed.empty()) return false;
            value = typed.front();
            typed.erase(typed.begin());
            return true;
        };
        host.prompts.clear();
        host.inputValues.clear();
        RunSerialStep(k.args);
        // The number ends the (last) reading line.
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Reading serial number", 0), 0u) << Dump();
        EXPECT_TRUE(lines.back().size() >= std::strlen(k.shown) &&
                    lines.back().compare(lines.back().size() - std::strlen(k.shown), std::string::npos, k.shown) == 0)
            << Dump();
        EXPECT_EQ(a.serial, k.inDevice);
        EXPECT_EQ(a.serialWrites, k.inDevice != 1000 ? 1 : 0);
        if (a.serialWrites) {
            EXPECT_EQ(a.check, k.inDevice ^ kComplement);
            EXPECT_TRUE(LineEndsWith("Writing serial number", "ok")) << Dump();
            // Read again after the write: the number shown is the device's.
            EXPECT_EQ(a.serialReads, 4);
        }
        EXPECT_EQ(host.prompts, k.prompts);
        // The box offers the number the device holds.
        for (const auto& v : host.inputValues) EXPECT_EQ(v, "1000");
        EXPECT_EQ(a.refusedWrites, 0);
    }
}

TEST_F(AroundWrite, CancelOrASilentDeviceEndsTheSerialStepWithoutAWrite) {
    // Cancel of the serial-number box ends the run.
    Factory(true);
    sim::ApplicationConfig c;
    c.baud = 4800;
    sim::RunningApplication& a = Firmware(c);
    host.onInputText = [](const std::string&, std::string&) { return false; };
    host.prompts.clear();
    RunSerialStep({"SetSN"});
    EXPECT_EQ(host.prompts.size(), 1u);
    EXPECT_EQ(Find("SN = "), -1) << Dump();
    EXPECT_EQ(a.serialWrites, 0);

    // No sound reply in seven reads: "?".
    TearDown();
    SetUp();
    Factory(false);
    c.silent = true;
    sim::RunningApplication& quiet = Firmware(c);
    RunSerialStep({});
    EXPECT_TRUE(LineEndsWith("Reading serial number", "?")) << Dump();
    EXPECT_EQ(quiet.serialReads, 7);
    EXPECT_EQ(Find("SN = "), -1) << Dump();
}

// ---------------------------------------------------------------- default settings

TEST_F(AroundWrite, TheDefaultsQuestionTakesOnlyItsFourLetters) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // "=": the letters; "^": them in upper case
        bool restore;
        size_t asked;
    };
    const Case cases[] = {
        {"the letters", {"="}, true, 1},
        {"wrong, then upper case, then the letters", {"abcd", "^", "="}, true, 3},
        {"empty, then Cancel", {""}, false, 2},
        {"Cancel", {}, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        Carry(ClassicImage(12, "1.09"));
        std::vector<std::string> answers = k.answers;
        std::vector<std::string> letters;
        host.onInputText = [&](const std::string& prompt, std::string& value) {
            const std::string lead = "Restore default settings ?  If yes, enter the following text (4 chars): ";
            EXPECT_EQ(prompt.rfind(lead, 0), 0u) << prompt;
            EXPECT_EQ(prompt.size(), lead.size() + 5);
            EXPECT_EQ(prompt.back(), '.');
            letters.push_back(prompt.substr(lead.size(), 4));
            EXPECT_TRUE(value.empty());
            if (answers.empty()) return false;
            std::string a = answers.front();
            answers.erase(answers.begin());
            if (a == "=") a = letters.back();
            if (a == "^") {
                a = letters.back();
                for (char& ch : a) ch = static_cast<char>(ch - 'a' + 'A');
            }
            value = a;
            return true;
        };
        session->run.RestoreDefaults = false;
        const size_t askedBefore = host.questions.size();
        ProgrammingRun run(*ctx);
        run.AskRestoreDefaults();
        EXPECT_EQ(session->run.RestoreDefaults, k.restore);
        EXPECT_EQ(host.questions.size() - askedBefore, k.asked);
        for (size_t i = askedBefore; i < host.questions.size(); ++i)
            EXPECT_EQ(host.questions[i], "Restoring default settings");
        for (const auto& l : letters) {
            ASSERT_EQ(l.size(), 4u);
            for (char ch : l) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << l;
            std::string sorted = l;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << l;
        }
    }
}

TEST_F(AroundWrite, TheFirmwareIsFoundAtItsSpeedAndConfirmsTheRestore) {
    struct Case {
        const char* name;
        uint32_t baud;
        std::string noise;
        std::string confirmation;
        bool restored;
        int presenceAnswers;
    };
    const Case cases[] = {
        {"19200", 19200, "", "$8F00\r\n", true, 1},
        {"9600", 9600, "", "$8F00\r\n", true, 1},
        // Found at the third attempt, and the restore goes out at 4800.
        {"4800", 4800, "", "$8F00\r\n", true, 1},
        {"noise before the answers", 9600, "\x13zz$80", "$8F00\r\n", true, 1},
        {"a longer confirmation", 19200, "", "$8F0123456789ABCDEF\r\n", true, 1},
        // Not a confirmation, although it ends the same: three attempts, false.
        {"another reply", 19200, "", "$8E00\r\n", false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        Carry(ClassicImage(12, "1.09"));
        rs->PortName = sim::VirtualLine::kDefaultPath;
        sim::ApplicationConfig c;
        c.baud = k.baud;
        c.noise = k.noise;
        c.confirmation = k.confirmation;
        sim::RunningApplication& a = Firmware(c);
        ProgrammingRun run(*ctx);
        EXPECT_EQ(run.RestoreDefaultsText(), k.restored);
        EXPECT_EQ(a.presenceAnswers, k.presenceAnswers);
        EXPECT_EQ(a.restores, k.restored ? 1 : 3);
        EXPECT_FALSE(line.ProgramOpen());
    }
}

TEST_F(AroundWrite, ASilentFirmwareOrStopEndsTheRestoreWithThePortClosed) {
    Carry(ClassicImage(12, "1.09"));
    rs->PortName = sim::VirtualLine::kDefaultPath;
    sim::ApplicationConfig c;
    c.silent = true;
    sim::RunningApplication& a = Firmware(c);
    const uint32_t start = clock.NowMs();
    ProgrammingRun run(*ctx);
    EXPECT_FALSE(run.RestoreDefaultsText());
    EXPECT_FALSE(line.ProgramOpen());
    EXPECT_EQ(a.restores, 0);
    // 42 presence queries, each waiting about a second for its answer.
    EXPECT_GE(clock.NowMs() - start, 42u * 1000u);
    EXPECT_EQ(a.presenceAnswers, 14) << "every third query at the firmware's speed";

    // Stop while the firmware is looked for: false at once, the port closed.
    TearDown();
    SetUp();
    Carry(ClassicImage(12, "1.09"));
    rs->PortName = sim::VirtualLine::kDefaultPath;
    Firmware(c);
    host.onPump = [&] {
        if (clock.NowMs() > 3000) session->run.Stop();
    };
    const uint32_t from = clock.NowMs();
    ProgrammingRun stopped(*ctx);
    EXPECT_FALSE(stopped.RestoreDefaultsText());
    EXPECT_FALSE(line.ProgramOpen());
    EXPECT_LT(clock.NowMs() - from, 5000u);
}

}  // namespace
}  // namespace isp::test
