// Whole runs in-process against the simulated devices of the families whose
// loader entry is spelled out inline in the family table: service mode, the
// falling-speed phrase, the command body, the phrase sent in both modes, the
// challenge of family 7, the terminal adapter, the short request in text
// frames, the phrase per byte, the 0xFF train, the repeated phrase of 240 and
// the speed cycling of 254 and 255. Each is entered by its phrase and caught at
// restart; a wrong phrase, a wrong speed or a loader that never says '?' ends
// the run with 3. The attempt sequences are read from the simulated line.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "link/peer_settings.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kStarting = "Starting ISP mode";

// What the documented family table and the speed-increase tables say of each
// loader kind code.
struct Kind {
    uint16_t kind;
    // The speed a loader caught at restart announces itself at; 0 where the
    // entry sends the same whether or not the device is caught at restart.
    uint32_t restartBaud;
    // The line's speed after a phrase entry, once the loader was told its
    // working speed.
    uint32_t workingBaud;
    bool increase;      // "Increase RS speed" after identification
    bool speedStep;     // "Setting up RS 115200 bps" after the scrambler start
    const char* service;  // the service-mode line before "Starting ISP mode"
    bool powerCyclePrompt;  // caught at restart, the prompt asks to switch the device off and on
};

constexpr const char* kService4 = "Enter service mode and run service functions  11, 12, 13, 15  in this order";
constexpr const char* kService1 = "Enter service mode and run service function 244";

const Kind kKinds[] = {
    {2, 19200, 57600, true, false, kService4, false},   {45, 19200, 57600, true, false, kService4, false},
    {3, 0, 28800, false, false, nullptr, false},        {8, 0, 28800, false, false, nullptr, false},
    {4, 19200, 9600, false, false, kService1, false},   {44, 19200, 9600, false, false, kService1, false},
    {110, 19200, 9600, false, false, kService1, false}, {5, 19200, 115200, false, true, nullptr, true},
    {34, 19200, 115200, false, true, nullptr, true},    {99, 19200, 115200, false, true, nullptr, true},
    {231, 19200, 115200, false, true, nullptr, true},   {6, 9600, 4800, false, false, nullptr, false},
    {57, 9600, 4800, false, false, nullptr, false},     {7, 9600, 9600, true, false, nullptr, false},
    {10, 19200, 19200, false, false, nullptr, false},   {11, 19200, 57600, true, false, nullptr, false},
    {18, 19200, 57600, false, false, nullptr, false},   {19, 9600, 4800, false, false, nullptr, false},
    {56, 9600, 4800, false, false, nullptr, false},     {104, 9600, 4800, false, false, nullptr, false},
    {24, 57600, 57600, false, false, nullptr, false},   {86, 57600, 57600, false, false, nullptr, false},
    {46, 9600, 38400, false, false, nullptr, false},    {47, 9600, 19200, false, false, nullptr, false},
    {48, 9600, 19200, false, false, nullptr, false},    {50, 0, 115200, false, false, nullptr, false},
    {62, 0, 115200, false, false, nullptr, false},      {116, 0, 115200, false, false, nullptr, false},
    {117, 0, 115200, false, false, nullptr, true},      {240, 57600, 115200, true, false, nullptr, true},
    // The simulated builds of 254 and 255 listen at 9600.
    {254, 19200, 9600, false, false, nullptr, false},   {255, 9600, 9600, false, false, nullptr, false},
};

bool IsServiceMode(const Kind& k) { return k.service != nullptr; }
// The device completes the written image itself after the restart: the pass
// goes on to watch it finish.
bool CompletesItself(uint16_t kind) {
    return kind == 5 || kind == 34 || kind == 99 || kind == 231 || kind == 116 || kind == 240;
}
// Once it has completed its firmware and been checked, this device restarts
// by itself: the program sends no restart command.
bool RestartsItself(uint16_t kind) { return kind == 116; }
// These are always caught at restart (the "&Restart" box does not apply).
bool AlwaysCaughtAtRestart(uint16_t kind) { return kind == 116 || kind == 117; }
// The prompt before the entry.
const char* PromptOf(const Kind& k, bool restart) {
    if (!restart && !AlwaysCaughtAtRestart(k.kind)) return kStarting;
    return k.powerCyclePrompt ? "Power off and next power on the device" : "Waiting for ISP mode";
}
// Types the program knows no caption of: their firmware names the device in
// its version record.
bool NamedByItsRecord(uint16_t kind) { return kind == 5; }
// The loader of these families says nothing after the jump, or says its ready
// text at once: there is no '?' to miss.
bool AnnouncesNothing(uint16_t kind) { return kind == 50 || kind == 62 || kind == 116 || kind == 117; }

class InlineEntryRun : public RunFixture {
protected:
    sim::ClassicLoader& Prepare(uint16_t kind, sim::ClassicConfig c = {}) {
        c.type = kind;
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = Firmware(l, kind, "1.07", 7);
        Carry(file);
        return Attach(c, Firmware(l, kind, "1.05", 3));
    }
    static std::vector<uint8_t> Firmware(const sim::LoaderLayout& l, uint16_t kind, const std::string& version,
                                         uint32_t seed) {
        if (!NamedByItsRecord(kind)) return sim::MakeClassicFirmware(l, kind, version, 255, seed);
        RecordSpec r;
        r.Format(5).Type(kind).Version(version).Language(255).Text(NamedTextField("Module X-5", ""));
        ImageSpec s;
        s.Class(l.sizeClass).Record(r).Seed(seed);
        std::vector<uint8_t> image = MakeImage(s);
        sim::FillCheckTable(image, l);
        return image;
    }

    // The end of a run that wrote the image: updated. A device that completes
    // the image itself is restarted, watched until it is done, and then
    // entered once more before the run ends.
    void ExpectUpdated(uint16_t kind) {
        EXPECT_TRUE(FlashHoldsTheImage());
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        if (!CompletesItself(kind)) return;
        const int waiting = FindText("Waiting for end of programming");
        ASSERT_GE(waiting, 0) << Dump();
        EXPECT_GE(Find("Restarting"), 0) << Dump();
        EXPECT_LT(Find("Restarting"), waiting) << Dump();
        EXPECT_GE(FindText("ISP module version", waiting), 0) << "entered again after the wait\n" << Dump();
        EXPECT_GE(FindText("firmware successfully updated", waiting), 0) << Dump();
    }

    // The flash holds the image as the run wrote it (some types write fresh
    // bytes of their own into it).
    bool FlashHoldsTheImage() const {
        return std::equal(device->flash.begin(), device->flash.begin() + static_cast<std::ptrdiff_t>(file.size()),
                          session->firmware.Image.Data());
    }

    // The user switches the device off and on once the program has listened
    // at `baud` for a moment (never when `baud` is 0). A run that waits too
    // long is stopped, so that a wrong speed fails instead of waiting forever.
    void SwitchOffAndOnWhenListeningAt(uint32_t baud) {
        cycled = false;
        uint32_t since = 0;
        host.onPump = [this, baud, since]() mutable {
            if (clock.NowMs() - startMs > kRunLimitMs) session->run.Stop();
            if (cycled || baud == 0) return;
            if (!line.ProgramOpen() || line.Baud() != baud) {
                since = 0;
                return;
            }
            if (since == 0) since = clock.NowMs();
            if (clock.NowMs() - since >= 300) {
                cycled = true;
                device->PowerCycle(*line.LinkOf(*device));
            }
        };
    }

    int FindText(const std::string& text, int at = 0) const {
        auto lines = Lines();
        for (int i = at; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return -1;
    }

    Bytes PhraseOf(const std::string& key) const { return *PeerPhraseBytes(settings, key); }

    // What the program sent, cut where the speed it sent at changed or where
    // it paused for more than 100 ms.
    struct Burst {
        uint32_t baud;
        uint64_t firstUs, lastUs;
        Bytes bytes;
    };
    std::vector<Burst> Bursts() const {
        std::vector<Burst> out;
        for (const auto b : HeardBeforeLoaderQuestions()) {
            if (out.empty() || out.back().baud != b.baud || b.atUs - out.back().lastUs > 100000)
                out.push_back({b.baud, b.atUs, b.atUs, {}});
            out.back().bytes.push_back(b.value);
            out.back().lastUs = b.atUs;
        }
        return out;
    }
    // The preamble's seven bytes, then (after its pause) the eighth with the
    // phrase and what follows it.
    static Bytes Phrased(const Bytes& phrase, std::optional<uint16_t> word) {
        Bytes b = {0xFF};
        b.insert(b.end(), phrase.begin(), phrase.end());
        if (word) {
            b.push_back(static_cast<uint8_t>(*word & 0xFF));
            b.push_back(static_cast<uint8_t>(*word >> 8));
        }
        return b;
    }

    // A new session and device on the same line, its record of the last run forgotten.
    void Fresh() {
        TearDown();
        SetUp();
        line.ClearCapture();
    }

    static bool StartsWith(const Bytes& bytes, const Bytes& prefix) {
        return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    }

    static constexpr uint32_t kRunLimitMs = 400000;
    Bytes file;
    bool cycled = false;
};

// ------------------------------------------------------------ every kind

TEST_F(InlineEntryRun, EveryKindIsUpdatedThenFoundTheSameByPhraseAndAtRestart) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.kind);
        // By its phrase (or service function): no questions, the program goes on.
        Fresh();
        sim::ClassicLoader& d = Prepare(k.kind);
        session->run.AutoMode = true;
        SwitchOffAndOnWhenListeningAt(0);
        Run();
        ExpectUpdated(k.kind);
        const int starting = Find(PromptOf(k, false));
        ASSERT_GE(starting, 0) << Dump();
        if (k.service) {
            EXPECT_EQ(Find(k.service), starting - 1) << Dump();
        }
        EXPECT_EQ(FindText("Increase RS speed") >= 0, k.increase) << Dump();
        EXPECT_EQ(FindText("Setting up RS 115200 bps") >= 0, k.speedStep) << Dump();
        EXPECT_EQ(line.Baud(), k.workingBaud);
        // After its second stage the device is restarted once more, except
        // the one that then restarts by itself.
        const int restarts = !CompletesItself(k.kind) || RestartsItself(k.kind) ? 1 : 2;
        EXPECT_EQ(d.restarts, restarts);
        if (!RestartsItself(k.kind)) {
            EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
        }
        // Left alone, that one starts its firmware by itself.
        if (RestartsItself(k.kind)) clock.Advance(10000);

        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_EQ(FindText("Erasing"), -1) << Dump();
        EXPECT_EQ(FindText("Waiting for end of programming"), -1) << Dump();
        EXPECT_EQ(d.restarts, restarts + 1);

        // Caught at restart: the user switches the device off and on.
        Fresh();
        Prepare(k.kind);
        session->run.AutoMode = true;
        session->port.CBrst.checked = true;
        SwitchOffAndOnWhenListeningAt(k.restartBaud);
        Run();
        ExpectUpdated(k.kind);
        EXPECT_EQ(cycled, k.restartBaud != 0);
        EXPECT_GE(Find(PromptOf(k, true)), 0) << Dump();
        if (RestartsItself(k.kind)) clock.Advance(10000);
        SwitchOffAndOnWhenListeningAt(k.restartBaud);
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
    }
}

// Caught at restart, the families that send their phrase only without restart
// send nothing and listen at the loader's restart speed without a limit, until
// Stop; service mode 2 and 45 alone give up after 180000 ms.
TEST_F(InlineEntryRun, CaughtAtRestartNothingIsSentAndOnlyStopEndsTheWait) {
    constexpr uint32_t kStopAfterMs = 600000;
    for (const Kind& k : kKinds) {
        // These send what they send in both modes, or are always caught at restart.
        if (k.restartBaud == 0 || k.kind == 6 || k.kind == 57) continue;
        SCOPED_TRACE(k.kind);
        Fresh();
        sim::ClassicLoader& d = Prepare(k.kind);
        session->run.AutoMode = true;
        session->port.CBrst.checked = true;
        bool stopped = false;
        host.onPump = [&] {
            if (!stopped && clock.NowMs() - startMs >= kStopAfterMs) {
                stopped = true;
                session->run.Stop();
            }
        };
        Run();
        EXPECT_NE(Result(), kExitUpdated) << Dump();
        EXPECT_EQ(d.erases, 0);
        EXPECT_TRUE(line.ReceivedByDevice().empty()) << "nothing is sent to a device caught at restart";
        EXPECT_EQ(line.Baud(), k.restartBaud);
        EXPECT_GE(Find(PromptOf(k, true)), 0) << Dump();
        if (k.kind == 2 || k.kind == 45) {
            EXPECT_FALSE(stopped) << Dump();
            EXPECT_GE(endMs - startMs, 180000u);
            EXPECT_LT(endMs - startMs, 190000u);
        } else {
            EXPECT_TRUE(stopped) << Dump();
            EXPECT_LT(endMs - startMs, kStopAfterMs + 1000);
        }
    }
}

// A device that does not take the phrase, listens at another speed, or whose
// loader never says '?': the run ends with 3 after the prompt, and the line
// after it says what was sent and that nothing came back.
TEST_F(InlineEntryRun, AWrongPhraseAWrongSpeedOrNoAnnouncementEndsWith3) {
    enum class Fault { WrongPhrase, WrongSpeed, NoAnnouncement };
    for (const Kind& k : kKinds) {
        for (Fault fault : {Fault::WrongPhrase, Fault::WrongSpeed, Fault::NoAnnouncement}) {
            if (fault == Fault::WrongPhrase && IsServiceMode(k)) continue;  // nothing is sent
            if (fault == Fault::NoAnnouncement && AnnouncesNothing(k.kind)) continue;
            SCOPED_TRACE(testing::Message() << k.kind << " fault " << static_cast<int>(fault));
            Fresh();
            sim::ClassicConfig c;
            if (fault == Fault::WrongPhrase) c.phrase = {'n', 'o', 't', ' ', 't', 'h', 'e', ' ', 'p', 'h', 'r', 'a', 's', 'e'};
            if (fault == Fault::WrongSpeed) c.phraseBaud = 600;
            if (fault == Fault::NoAnnouncement) c.announces = false;
            sim::ClassicLoader& d = Prepare(k.kind, c);
            session->run.AutoMode = true;
            SwitchOffAndOnWhenListeningAt(0);
            Run();
            // The '?' of 56 and 104 is only listened for: the ready text that
            // follows still finds a loader that never said it.
            if (fault == Fault::NoAnnouncement && (k.kind == 56 || k.kind == 104)) {
                EXPECT_EQ(Result(), kExitUpdated) << Dump();
                continue;
            }
            // A loader that runs but never says '?' is found by the questions
            // that follow a failed entry, where its family has them.
            if (fault == Fault::NoAnnouncement && FindText("Device already in ISP mode") >= 0) {
                EXPECT_EQ(Result(), kExitUpdated) << Dump();
                EXPECT_GE(FindText("came back"), 0) << "the failed entry still says so" << Dump();
                continue;
            }
            EXPECT_EQ(Result(), kExitNoDevice) << Dump();
            EXPECT_EQ(d.erases, 0);
            const int starting = Find(PromptOf(k, false));
            ASSERT_GE(starting, 0) << Dump();
            if (k.service) {
                EXPECT_EQ(Find(k.service), starting - 1) << Dump();
            }
            int said = starting + 1;
            if (k.kind == 24 || k.kind == 86) {
                EXPECT_EQ(Find("sent"), starting + 1) << Dump();
                EXPECT_EQ(Find("recd = "), starting + 2) << Dump();
                said = starting + 3;
            }
            EXPECT_GE(FindText("came back", said), said) << Dump();
            EXPECT_EQ(FindText("ISP module version"), -1) << Dump();
        }
    }
}

// ------------------------------------------------------------ attempt sequences

// Family 3 tries its phrase at 19200, 9600, 4800, 2400 and 1200 bps and
// always listens at 28800; a build that listens at 2400 is reached by the
// fourth attempt.
TEST_F(InlineEntryRun, FallingSpeedTriesEachSpeedAndListensAt28800) {
    sim::ClassicConfig c;
    c.phraseBaud = 2400;
    Prepare(3, c);
    session->run.AutoMode = true;
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();

    const Bytes phrase = PhraseOf("3");
    const auto bursts = Bursts();
    const uint32_t speeds[] = {19200, 9600, 4800, 2400};
    ASSERT_GE(bursts.size(), 9u);
    for (size_t a = 0; a < 4; ++a) {
        SCOPED_TRACE(a);
        const Burst& preamble = bursts[2 * a];
        const Burst& sent = bursts[2 * a + 1];
        EXPECT_EQ(preamble.baud, speeds[a]);
        EXPECT_EQ(preamble.bytes, Bytes(7, 0xFF));
        EXPECT_EQ(sent.baud, speeds[a]);
        EXPECT_EQ(sent.bytes, Phrased(phrase, 0xFFF3));
        // The preamble's last byte leaves 200 ms after the others were handed to the port.
        EXPECT_GE(sent.firstUs - preamble.firstUs, 200000u);
    }
    // Every attempt was followed by an open at 28800, and the loader found there.
    const auto& history = line.SettingsHistory();
    std::vector<uint32_t> opens;
    for (const auto& e : history) opens.push_back(e.baud);
    const std::vector<uint32_t> expected = {115200, 19200, 28800, 9600, 28800, 4800, 28800, 2400, 28800};
    ASSERT_GE(opens.size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(opens.begin(), opens.begin() + 9), expected);
    // Each listen at 28800 lasts 1200 ms until less than 200 are left (the
    // first step of the count may take up to 100 ms the entry spent before).
    for (size_t a = 0; a < 3; ++a) {
        const uint32_t listened = history[2 * a + 3].ms - history[2 * a + 2].ms;
        EXPECT_GE(listened, 900u) << a;
        EXPECT_LE(listened, 1010u) << a;
    }
    EXPECT_EQ(bursts[8].baud, 28800u);
    EXPECT_EQ(bursts[8].bytes.size() >= 16 && std::equal(bursts[8].bytes.begin(), bursts[8].bytes.begin() + 16,
                                                          reinterpret_cast<const uint8_t*>("Start ISP mode\r\n")),
              true);
}

TEST_F(InlineEntryRun, FallingSpeedEndsTheRunWhenNoSpeedIsAnswered) {
    sim::ClassicConfig c;
    c.phraseBaud = 600;
    Prepare(8, c);
    session->run.AutoMode = true;
    session->run.ExitWhenDone = true;
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_EQ(Find("Phrase at 19200 to 1200 bps: nothing came back at 28800 bps"),
              Find(kStarting) + 1)
        << Dump();
    EXPECT_TRUE(session->app.terminationRequested);
    // Five phrases (each after its preamble), and nothing after them.
    const auto bursts = Bursts();
    ASSERT_EQ(bursts.size(), 10u);
    const uint32_t speeds[] = {19200, 9600, 4800, 2400, 1200};
    for (size_t a = 0; a < 5; ++a) {
        EXPECT_EQ(bursts[2 * a + 1].baud, speeds[a]);
        EXPECT_EQ(bursts[2 * a + 1].bytes, Phrased(PhraseOf("8"), 0xFFF3));
    }
}

// Family 240 sends its phrase up to four times, reading 1800, 2400, 3000 and
// 3600 ms for '?'; a busy application answers the fourth. Without '?' after
// the fourth the run ends.
TEST_F(InlineEntryRun, RepeatedPhraseWaitsLongerEachTimeAndGivesUpAfterFour) {
    for (int ignored : {3, 4}) {
        SCOPED_TRACE(ignored);
        Fresh();
        sim::ClassicConfig c;
        c.ignoredPhrases = ignored;
        Prepare(240, c);
        session->run.AutoMode = true;
        Run();
        const auto bursts = Bursts();
        ASSERT_GE(bursts.size(), 4u);
        for (size_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(bursts[n].baud, 57600u);
            const Bytes phrase = PhraseOf("240");
            ASSERT_GE(bursts[n].bytes.size(), phrase.size());
            EXPECT_EQ(Bytes(bursts[n].bytes.begin(), bursts[n].bytes.begin() + static_cast<std::ptrdiff_t>(phrase.size())),
                      phrase);
            if (n == 0) continue;
            // The read of the attempt before (until less than 200 ms were left;
            // its first step may count up to 100 ms spent before it), then 60 ms drained.
            const uint64_t read = 1800 + 600 * (n - 1);
            const uint64_t between = bursts[n].firstUs - bursts[n - 1].firstUs;
            EXPECT_GE(between, (read - 200 - 100 + 60) * 1000);
            EXPECT_LT(between, (read - 200 + 60 + 15) * 1000);
        }
        if (ignored == 3) {
            ExpectUpdated(240);
        } else {
            EXPECT_EQ(Result(), kExitNoDevice) << Dump();
            EXPECT_EQ(bursts.size(), 4u) << "nothing after the fourth phrase";
            EXPECT_EQ(Find("Entry phrase sent 4 times at 57600 bps: nothing came back"), Find(kStarting) + 1)
                << Dump();
        }
    }
}

// 254 and 255 cycle through 4800, 9600 and 19200 bps, each with its own
// speed word (255 from the second setting on), up to six attempts.
TEST_F(InlineEntryRun, SpeedCyclingTakesTheSettingsInTurn) {
    struct Attempt {
        uint32_t baud;
        uint16_t word;
    };
    struct Case {
        uint16_t kind;
        uint32_t listensAt;  // 600: no setting reaches the device
        std::vector<Attempt> attempts;
    };
    const Case cases[] = {
        {254, 19200, {{4800, 0xFF64}, {9600, 0xFFB2}, {19200, 0xFFD9}}},
        {255, 4800, {{9600, 0xFFD9}, {19200, 0xFFEC}, {4800, 0xFFB2}}},
        {254, 600,
         {{4800, 0xFF64}, {9600, 0xFFB2}, {19200, 0xFFD9}, {4800, 0xFF64}, {9600, 0xFFB2}, {19200, 0xFFD9}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.kind << " at " << k.listensAt);
        Fresh();
        sim::ClassicConfig c;
        c.phraseBaud = k.listensAt;
        Prepare(k.kind, c);
        session->run.AutoMode = true;
        Run();
        const Bytes phrase = PhraseOf(std::to_string(k.kind));
        const auto bursts = Bursts();
        ASSERT_GE(bursts.size(), 2 * k.attempts.size());
        for (size_t a = 0; a < k.attempts.size(); ++a) {
            SCOPED_TRACE(a);
            EXPECT_EQ(bursts[2 * a].baud, k.attempts[a].baud);
            EXPECT_EQ(bursts[2 * a].bytes, Bytes(7, 0xFF));
            EXPECT_EQ(bursts[2 * a + 1].baud, k.attempts[a].baud);
            EXPECT_TRUE(StartsWith(bursts[2 * a + 1].bytes, Phrased(phrase, k.attempts[a].word)));
            EXPECT_GE(bursts[2 * a + 1].firstUs - bursts[2 * a].firstUs, 200000u);
        }
        if (k.listensAt == 600) {
            EXPECT_EQ(Result(), kExitNoDevice) << Dump();
            EXPECT_EQ(bursts.size(), 12u);
            EXPECT_EQ(Find("Entry phrase sent at 4800, 9600 and 19200 bps: nothing came back"), Find(kStarting) + 1)
                << Dump();
        } else {
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_EQ(line.Baud(), k.listensAt);
        }
    }
}

// Type 19: the first phrase with its word; without '?' a second (plain) phrase
// with the word; then the third alone after the port is opened again. Each
// build of the firmware answers the phrase it knows.
TEST_F(InlineEntryRun, Type19TriesItsSecondAndThirdPhrase) {
    for (uint8_t build : {0, 1, 2}) {
        SCOPED_TRACE(int(build));
        Fresh();
        sim::ClassicConfig c;
        c.phraseIndex = build;
        Prepare(19, c);
        session->run.AutoMode = true;
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        Bytes expected(8, 0xFF);
        const Bytes first = Phrased(PhraseOf("19"), 0xFFB2);
        expected.insert(expected.end(), first.begin() + 1, first.end());
        if (build >= 1) {
            const Bytes second = Phrased(PhraseOf("19.2"), 0xFFB2);
            expected.insert(expected.end(), second.begin() + 1, second.end());
        }
        if (build == 2) {
            const Bytes third = PhraseOf("19.3");
            expected.insert(expected.end(), third.begin(), third.end());
        }
        // Then the loader, at the entry speed, is asked for its ready text.
        const std::string ready = "Start ISP mode\r\n";
        expected.insert(expected.end(), ready.begin(), ready.end());
        Bytes at4800;
        for (const auto b : HeardBeforeLoaderQuestions())
            if (b.baud == 4800) at4800.push_back(b.value);
        EXPECT_TRUE(StartsWith(at4800, expected)) << testing::PrintToString(at4800);
    }
}

// Family 7: the request phrase, the device's genuine reply, then the 9-byte
// speed frame: the fixed header, the word B2 FF and a check byte mixed over
// bytes 8 down to 2 (per byte: rotate left by one, add the constant, add the
// byte). A device with another reply gets no speed frame; a device that mixes
// with another constant does not take it. Both end with 3.
TEST_F(InlineEntryRun, Family7SendsItsCheckedSpeedFrameOnlyAfterTheGenuineReply) {
    std::string text;
    {
        std::ifstream in(ISP_TEST_SETTINGS);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    const std::string addendLine = "speed_frame_check_addend = ";
    const size_t addendAt = text.find(addendLine);
    ASSERT_NE(addendAt, std::string::npos);
    const std::string addendValue = text.substr(addendAt + addendLine.size(), 4);  // 0xNN
    const Bytes reply = *PeerReplyBytes(settings, "7");
    std::string replyHex;
    for (uint8_t b : reply) replyHex += (replyHex.empty() ? "" : " ") + std::string(1, "0123456789ABCDEF"[b >> 4]) +
                                        std::string(1, "0123456789ABCDEF"[b & 15]);
    std::string otherReply = replyHex;
    otherReply.back() = otherReply.back() == '0' ? '1' : '0';

    enum class Device { Genuine, OtherReply, OtherMix };
    for (Device kind : {Device::Genuine, Device::OtherReply, Device::OtherMix}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Fresh();
        Settings deviceSettings;
        std::string error;
        const std::string deviceText =
            kind == Device::OtherReply ? replaced("\"7\" = \"" + replyHex + "\"", "\"7\" = \"" + otherReply + "\"")
            : kind == Device::OtherMix ? replaced(addendLine + addendValue, addendLine + "0x00")
                                       : text;
        ASSERT_TRUE(deviceSettings.LoadText(deviceText, "device settings", error)) << error;
        sim::ClassicConfig c;
        c.type = 7;
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = Firmware(l, 7, "1.07", 7);
        Carry(file);
        device = sim::ClassicLoader::Make(c, deviceSettings, error);
        ASSERT_TRUE(device) << error;
        device->Load(Firmware(l, 7, "1.05", 3));
        line.Attach(*device);
        session->run.AutoMode = true;
        Run();

        Bytes at4800;
        for (const auto b : HeardBeforeLoaderQuestions())
            if (b.baud == 4800) at4800.push_back(b.value);
        Bytes expected = PhraseOf("7");
        if (kind != Device::OtherReply) {
            Bytes frame = PhraseOf("7.header");
            ASSERT_EQ(frame.size(), 6u);
            EXPECT_EQ(frame[0], 0xFF);
            frame.push_back(0xB2);
            frame.push_back(0xFF);
            uint8_t check = *PeerU8(settings, "speed_frame_check_start");
            const uint8_t constant = *PeerU8(settings, "speed_frame_check_addend");
            for (int i = 8; i >= 2; --i)
                check = static_cast<uint8_t>(static_cast<uint8_t>(check << 1 | check >> 7) + constant + frame[i - 1]);
            frame.push_back(check);
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
        ASSERT_GE(at4800.size(), expected.size());
        EXPECT_EQ(Bytes(at4800.begin(), at4800.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        if (kind == Device::Genuine) {
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_TRUE(FlashHoldsTheImage());
            continue;
        }
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_EQ(device->erases, 0);
        if (kind == Device::OtherReply) {
            EXPECT_EQ(at4800.size(), expected.size()) << "nothing after the request";
            EXPECT_EQ(Find("Request sent at 4800 bps: no genuine reply came back"), Find(kStarting) + 1) << Dump();
        } else {
            EXPECT_EQ(device->CurrentMode(), sim::ClassicLoader::Mode::Application);
            EXPECT_EQ(Find("Speed frame sent at 4800 bps: nothing came back"), Find(kStarting) + 1) << Dump();
        }
    }
}

// Family 11's terminal adapter is woken with "a" and told twice not to echo,
// with 125 ms after each command; the phrase and word follow after a preamble.
TEST_F(InlineEntryRun, TheTerminalAdapterIsPreparedBeforeThePhrase) {
    Prepare(11);
    session->run.AutoMode = true;
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    const auto bursts = Bursts();
    ASSERT_GE(bursts.size(), 5u);
    const Bytes a = {'a'}, ate0 = {'a', 't', 'e', '0', '\r'};
    // The three commands come 125 ms apart, then the preamble.
    std::vector<Bytes> commands;
    std::vector<uint64_t> at;
    for (const auto b : HeardBeforeLoaderQuestions()) {
        if (b.baud != 9600) continue;
        if (at.empty() || b.atUs - at.back() > 50000) {
            commands.emplace_back();
            at.push_back(b.atUs);
        }
        commands.back().push_back(b.value);
        at.back() = b.atUs;
    }
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(commands[0], a);
    EXPECT_EQ(commands[1], ate0);
    EXPECT_EQ(commands[2], ate0);
    EXPECT_EQ(commands[3], Bytes(7, 0xFF));
    const Bytes phrased = Phrased(PhraseOf("11"), 0xFFB2);
    ASSERT_GE(commands[4].size(), phrased.size());
    EXPECT_EQ(Bytes(commands[4].begin(), commands[4].begin() + static_cast<std::ptrdiff_t>(phrased.size())), phrased);

    // Without the commands the adapter passes nothing: the phrase alone does not reach the device.
    Fresh();
    sim::ClassicConfig c;
    Prepare(11, c);
    sim::ClassicLoader& d = *device;
    auto& link = *line.LinkOf(d);
    for (uint8_t b : Phrased(PhraseOf("11"), 0xFFB2)) d.OnByte(b, link);
    EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
}

// Family 46 takes its 18-byte phrase and word one byte per frame, 10 ms apart:
// a receiver that loses bytes which follow too closely still gets them all.
TEST_F(InlineEntryRun, ThePhrasePerByteLeavesTimeBetweenBytes) {
    Prepare(46);
    session->run.AutoMode = true;
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    Bytes sent;
    std::vector<uint64_t> times;
    for (const auto b : HeardBeforeLoaderQuestions())
        if (b.baud == 38400) {
            sent.push_back(b.value);
            times.push_back(b.atUs);
        }
    Bytes expected = PhraseOf("46");
    expected.push_back(0xF6);
    expected.push_back(0xFF);
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 10000u) << i;
}

// Families 50 and 62: the phrase, then thirty single 0xFF bytes 50 ms apart;
// the loader answers only "Start ISP mode".
TEST_F(InlineEntryRun, ThePhraseIsFollowedByThirtySingleFfBytes) {
    Prepare(62);
    session->run.AutoMode = true;
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    const auto bytes = HeardBeforeLoaderQuestions();
    const Bytes phrase = PhraseOf("62");
    ASSERT_GE(bytes.size(), phrase.size() + 30);
    for (size_t i = 0; i < phrase.size(); ++i) EXPECT_EQ(bytes[i].value, phrase[i]);
    for (size_t i = 0; i < 30; ++i) {
        const auto& b = bytes[phrase.size() + i];
        EXPECT_EQ(b.value, 0xFF) << i;
        EXPECT_EQ(b.baud, 115200u);
        // Each is handed to the port 50 ms after the one before (the first
        // after the phrase, which is still on the line for part of the drain).
        if (i == 0) continue;
        EXPECT_GE(b.atUs - bytes[phrase.size() + i - 1].atUs, 50000u) << i;
    }
}

}  // namespace
}  // namespace isp::test
