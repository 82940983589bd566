// Whole programming runs in-process against the simulated devices of the entry
// families that try several line settings or bus addresses: the cycling phrase
// families (with and without the attempt byte), the modules found by their card
// address, the production testers and the table phrase families. Each run goes
// from the entry through identification, writing and verifying to the restart,
// once by the phrase and once with the loader caught as the device is switched
// on. A device that completes its firmware by itself after the restart is
// watched until it is done and then entered once more.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "firmware/container_writer.h"
#include "sim/entry_sides.h"
#include "link/peer_settings.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Parity = SerialBackend::Parity;

class EntryFamiliesRun : public RunFixture {
protected:
    // A device of `c` holding version `inDevice`, the program carrying `inFile`.
    sim::ClassicLoader& Prepare(const sim::ClassicConfig& c, const std::string& inDevice = "1.05",
                                const std::string& inFile = "1.07") {
        const sim::LoaderLayout& l = *sim::LoaderLayoutFor(c.sizeClass);
        file = sim::MakeClassicFirmware(l, c.type, inFile, 255, 7);
        Carry(file);
        return Attach(c, sim::MakeClassicFirmware(l, c.type, inDevice, 255, 3));
    }

    int FindText(const std::string& text, int at = 0) const {
        auto lines = Lines();
        for (int i = at; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return -1;
    }

    // The user switches the device off and on `afterMs` into the next run.
    void PowerCycleDuringRun(sim::ClassicLoader& d, uint32_t afterMs = 2500) {
        const uint32_t at = clock.NowMs() + afterMs;
        cycled = false;
        host.onPump = [this, &d, at] {
            if (!cycled && clock.NowMs() >= at) {
                cycled = true;
                d.PowerCycle(*line.LinkOf(d));
            }
        };
    }

    // A run that would wait for ever (a loader caught at restart that never
    // announces itself) is stopped after ten minutes of virtual time, so that a
    // fault shows as a failure and not as a hung test.
    void Run() {
        const uint32_t limit = clock.NowMs() + 600000;
        std::function<void()> inner = host.onPump;
        host.onPump = [this, inner, limit] {
            if (inner) inner();
            if (static_cast<int32_t>(clock.NowMs() - limit) > 0) session->run.Stop();
        };
        RunFixture::Run();
        host.onPump = inner;
    }

    // The runs of an unattended station: no questions; the program stays.
    void Unattended() { session->run.AutoMode = true; }

    // The bytes the device heard framed at `baud` (and `parity`), in order.
    Bytes HeardAt(uint32_t baud, Parity parity = Parity::None) const {
        Bytes out;
        for (const auto b : HeardBeforeLoaderQuestions())
            if (b.baud == baud && b.parity == parity) out.push_back(b.value);
        return out;
    }
    // The speeds the device heard bytes at, one entry per change of speed.
    std::vector<uint32_t> SpeedsHeard() const {
        std::vector<uint32_t> out;
        for (const auto b : HeardBeforeLoaderQuestions())
            if (out.empty() || out.back() != b.baud) out.push_back(b.baud);
        return out;
    }
    Bytes Phrase(uint16_t kind) const {
        std::string error;
        auto p = PeerPhraseBytes(settings, std::to_string(kind), &error);
        EXPECT_TRUE(p) << error;
        return p ? *p : Bytes{};
    }
    // How often `needle` occurs in `hay`, and where each occurrence ends.
    static std::vector<size_t> Occurrences(const Bytes& hay, const Bytes& needle) {
        std::vector<size_t> ends;
        if (needle.empty()) return ends;
        for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
            if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i)))
                ends.push_back(i + needle.size());
        return ends;
    }

    Bytes file;
    bool cycled = false;
};

// One device of each family row: how its application was installed (speed,
// parity, card address), whether its device completes the firmware by itself
// after the restart (the second stage the program watches), and whether it is
// only ever caught at restart.
struct Case {
    uint16_t kind;
    uint32_t appBaud = 0;  // 0: the family's usual
    char parity = 0;
    uint8_t cardAddress = 0;
    bool secondStage = false;
    bool restartOnly = false;  // the device is only ever caught at restart
};

const Case kCases[] = {
    // cycling phrase: the application at each of its speeds
    {.kind = 12, .appBaud = 19200}, {.kind = 25, .appBaud = 9600}, {.kind = 27, .appBaud = 4800},
    {.kind = 33}, {.kind = 36, .appBaud = 9600}, {.kind = 40}, {.kind = 61, .appBaud = 4800},
    // cycling phrase with the attempt byte
    {.kind = 29, .appBaud = 19200, .secondStage = true}, {.kind = 30, .appBaud = 9600, .secondStage = true},
    {.kind = 37, .appBaud = 4800, .secondStage = true}, {.kind = 42, .secondStage = true},
    // modules on a shared bus
    {.kind = 14, .cardAddress = 3}, {.kind = 15, .cardAddress = 0}, {.kind = 16, .cardAddress = 15},
    {.kind = 20, .cardAddress = 7}, {.kind = 59, .cardAddress = 1}, {.kind = 60, .cardAddress = 2},
    {.kind = 227, .cardAddress = 4, .secondStage = true},
    // production testers
    {.kind = 17}, {.kind = 31}, {.kind = 32},
    // table phrase
    {.kind = 21}, {.kind = 22}, {.kind = 23}, {.kind = 35}, {.kind = 49, .appBaud = 4800},
    {.kind = 49, .appBaud = 19200}, {.kind = 52}, {.kind = 65}, {.kind = 92, .appBaud = 19200},
    {.kind = 92, .appBaud = 4800}, {.kind = 102, .secondStage = true, .restartOnly = true}, {.kind = 103}, {.kind = 123, .secondStage = true, .restartOnly = true},
    {.kind = 127},
};

bool IsAddressScan(uint16_t kind) {
    for (uint16_t k : {14, 15, 16, 20, 59, 60, 227})
        if (k == kind) return true;
    return false;
}

TEST_F(EntryFamiliesRun, EveryFamilyIsWrittenByPhraseAndAtRestart) {
    for (const Case& k : kCases) {
        for (bool restart : {false, true}) {
            if (k.restartOnly && !restart) continue;
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " at " << k.appBaud
                                            << (restart ? " caught at restart" : " by phrase"));
            TearDown();
            SetUp();
            sim::ClassicConfig c;
            c.type = k.kind;
            c.phraseBaud = k.appBaud;
            c.applicationParity = k.parity;
            c.cardAddress = k.cardAddress;
            // Type 40's loaders below 1.09 want their loader module first.
            c.loaderVersion = "1.09";
            sim::ClassicLoader& d = Prepare(c);
            Unattended();
            if (IsAddressScan(k.kind)) host.choiceAnswers = {255};
            if (restart) {
                session->port.CBrst.checked = true;
                PowerCycleDuringRun(d);
            }
            Run();
            if (restart) { EXPECT_TRUE(cycled); }
            EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin())) << Dump();
            EXPECT_GE(FindText("ISP module version"), 0) << Dump();
            if (k.secondStage) {
                // The program waits for the device to finish; a loader that then
                // waits for it is entered again and restarted once more.
                EXPECT_GE(FindText("Waiting for end of programming"), 0) << Dump();
                EXPECT_EQ(d.restarts, k.restartOnly ? 1 : 2) << Dump();
                EXPECT_EQ(Result(), kExitUpdated) << Dump();
                if (!k.restartOnly) { EXPECT_GE(FindText("firmware successfully updated"), 0) << Dump(); }
                continue;
            }
            EXPECT_EQ(d.restarts, 1) << Dump();
            ASSERT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_GE(FindText("firmware successfully updated"), 0) << Dump();
            // The card address the scan found, on the line of the ready text.
            if (IsAddressScan(k.kind) && k.kind != 59 && k.kind != 60 && !restart) {
                EXPECT_GE(FindText("ok #" + std::to_string(k.cardAddress)), 0) << Dump();
            }

            // The same firmware again: compared, not written.
            if (restart) PowerCycleDuringRun(d);
            if (IsAddressScan(k.kind)) host.choiceAnswers = {255};
            Run();
            EXPECT_EQ(Result(), kExitSame) << Dump();
            EXPECT_EQ(FindText("Erasing"), -1) << Dump();
        }
    }
}

// ------------------------------------------------------------ cycling phrase

// Without the attempt byte each attempt carries its speed's word and the
// program listens at the same speed; six attempts, two rounds of 19200, 9600 and
// 4800, and then the ready wait fails: exit 3.
TEST_F(EntryFamiliesRun, CyclingAttemptsWithoutAnAnswerEndWithNoDevice) {
    sim::ClassicConfig c;
    c.type = 12;
    c.phraseBaud = 38400;  // a speed the program never tries
    Prepare(c);
    Unattended();
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_EQ(FindText("ISP module version"), -1);
    const Bytes phrase = Phrase(12);
    const uint32_t speeds[] = {19200, 9600, 4800};
    const uint16_t words[] = {0x9832, 0x3066, 0x9832};
    for (int i = 0; i < 3; ++i) {
        Bytes framed = phrase;
        framed.push_back(static_cast<uint8_t>(words[i] & 0xFF));
        framed.push_back(static_cast<uint8_t>(words[i] >> 8));
        EXPECT_EQ(Occurrences(HeardAt(speeds[i]), framed).size(), 2u) << speeds[i];
    }
    // The phrase speeds in order (the ready text request follows at the last).
    const std::vector<uint32_t> order = SpeedsHeard();
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + 6),
              (std::vector<uint32_t>{19200, 9600, 4800, 19200, 9600, 4800}));
}

// With the attempt byte the phrase carries n (0, 3, 3, 0, 12, 12) instead of a
// word, its last byte n·20 ms behind the rest; after an n other than 0 the
// program listens at 19200 for 150·n + 500 ms.
TEST_F(EntryFamiliesRun, CyclingAttemptBytesAndTheirTimes) {
    sim::ClassicConfig c;
    c.type = 29;
    c.phraseBaud = 38400;
    Prepare(c);
    Unattended();
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    const Bytes phrase = Phrase(29);
    const auto heard = HeardBeforeLoaderQuestions();
    Bytes all;
    for (const auto& b : heard) all.push_back(b.value);
    struct Attempt {
        uint32_t baud;
        uint8_t n;
    };
    const Attempt expected[] = {{19200, 0}, {9600, 3}, {4800, 3}, {19200, 0}, {9600, 12}, {4800, 12}};
    const std::vector<size_t> ends = Occurrences(all, phrase);
    ASSERT_EQ(ends.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const size_t at = ends[i];  // the attempt byte
        ASSERT_LT(at, heard.size());
        EXPECT_EQ(heard[at].value, expected[i].n);
        EXPECT_EQ(heard[at].baud, expected[i].baud);
        // The last byte of the frame leaves n·20 ms after the rest was handed
        // to the port: that long after the phrase's first byte (which itself
        // took a byte time to arrive, on a clock counting milliseconds).
        if (expected[i].n != 0) {
            const uint64_t sinceFirstUs = heard[at].atUs - heard[at - phrase.size()].atUs;
            EXPECT_GE(sinceFirstUs, uint64_t{20000} * expected[i].n - 3000);
            EXPECT_LT(sinceFirstUs, uint64_t{20000} * expected[i].n + 5000);
        }
        // The program listens for 150·n + 500 ms before the next attempt's
        // preamble: the wait ends when less than 100 ms are left, and the
        // timer's first step may count up to 100 ms spent before it.
        if (i + 1 < 6) {
            const size_t nextStart = ends[i + 1] - phrase.size() - 8;
            const uint64_t waitUs = heard[nextStart].atUs - heard[at].atUs;
            const uint64_t waitMs = 150u * expected[i].n + 500;
            EXPECT_GE(waitUs, (waitMs - 200) * 1000) << waitMs;
            EXPECT_LT(waitUs, (waitMs + 500) * 1000) << waitMs;
        }
    }
}

// ------------------------------------------------------------ address scan

// With "auto" every address from 0 is prompted in turn until the module
// answers; a module that reports something is acknowledged with its address and
// "!" and the scan goes on.
TEST_F(EntryFamiliesRun, AddressScanPromptsEachAddressAndAcknowledgesReports) {
    sim::ClassicConfig c;
    c.type = 14;
    c.cardAddress = 5;
    c.busReport = "alarm";
    sim::ClassicLoader& d = Prepare(c);
    Unattended();
    host.choiceAnswers = {255};
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
    EXPECT_GE(FindText("ok #5"), 0) << Dump();
    const Bytes bus = HeardAt(4800, Parity::Even);
    for (uint8_t a = 0; a <= 5; ++a) {
        SCOPED_TRACE(int{a});
        EXPECT_EQ(Occurrences(bus, {a, 'I', 'S', 'P'}).size(), 1u);
    }
    EXPECT_TRUE(Occurrences(bus, {6, 'I', 'S', 'P'}).empty());
    EXPECT_EQ(Occurrences(bus, {5, '!'}).size(), 1u) << "the report is acknowledged once";
    EXPECT_TRUE(HeardAt(4800, Parity::None).empty()) << "the bus is only spoken to with even parity";
}

// A stored card address is the only one prompted; a module at another address
// never answers: once the address stayed silent the ready wait fails, exit 3,
// without anyone pressing Stop.
TEST_F(EntryFamiliesRun, AddressScanWithAStoredAddressPromptsOnlyIt) {
    for (uint8_t at : {uint8_t{9}, uint8_t{2}}) {
        SCOPED_TRACE(int{at});
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = 20;
        c.cardAddress = at;
        Prepare(c);
        Unattended();
        host.choiceAnswers = {9};
        Run();
        const Bytes bus = HeardAt(4800, Parity::Even);
        EXPECT_GE(Occurrences(bus, {9, 'I', 'S', 'S'}).size(), 1u);
        for (uint8_t a = 0; a <= 15; ++a)
            if (a != 9) { EXPECT_TRUE(Occurrences(bus, {a, 'I', 'S', 'S'}).empty()) << int{a}; }
        if (at == 9) {
            EXPECT_EQ(Result(), kExitUpdated) << Dump();
            EXPECT_GE(FindText("ok #9"), 0) << Dump();
        } else {
            EXPECT_EQ(Result(), kExitNoDevice) << Dump();
            EXPECT_EQ(FindText("ISP module version"), -1);
            EXPECT_FALSE(session->run.StopPressed);
            EXPECT_LT(endMs - startMs, 10000u);
        }
    }
}

// Type 15 answers its own tag; the program alternates it with the alternate
// tag at each address.
TEST_F(EntryFamiliesRun, AddressScanAlternatesTheTwoTags) {
    sim::ClassicConfig c;
    c.type = 15;
    c.cardAddress = 2;
    Prepare(c);
    Unattended();
    host.choiceAnswers = {255};
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    const Bytes bus = HeardAt(4800, Parity::Even);
    for (uint8_t a = 0; a <= 1; ++a) {
        EXPECT_EQ(Occurrences(bus, {a, 'I', 'S', 'J'}).size(), 1u) << int{a};
        EXPECT_EQ(Occurrences(bus, {a, 'I', 'S', 'P'}).size(), 1u) << int{a};
    }
    EXPECT_EQ(Occurrences(bus, {2, 'I', 'S', 'J'}).size(), 1u);
}

// ------------------------------------------------------------ table phrase

// Type 92's application listens with even parity at 4800: the first attempt
// (19200) draws nothing, the second gets in. After each phrase the program
// reopens its port without parity, where the loader answers; the simulated line
// throws away any byte framed with the other parity.
TEST_F(EntryFamiliesRun, TablePhraseWithParityReopensWithoutIt) {
    sim::ClassicConfig c;
    c.type = 92;
    c.phraseBaud = 4800;
    sim::ClassicLoader& d = Prepare(c);
    Unattended();
    Run();
    ASSERT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin()));
    Bytes first = Phrase(92), second = Phrase(92);
    first.insert(first.end(), {0xC9, 0x00});
    second.insert(second.end(), {0xDB, 0x00});
    EXPECT_EQ(Occurrences(HeardAt(19200, Parity::Even), first).size(), 1u);
    EXPECT_EQ(Occurrences(HeardAt(4800, Parity::Even), second).size(), 1u);
    EXPECT_FALSE(HeardAt(4800, Parity::None).empty()) << "the loader is spoken to without parity";
    EXPECT_GE(FindText("Setting up RS 19200 bps"), 0) << Dump();
}

// A program that kept the parity would lose the loader's '?': with the device
// listening with odd parity nothing of the phrase gets through, the attempts
// end and the run ends with 3.
TEST_F(EntryFamiliesRun, TablePhraseWithTheWrongParityFindsNoDevice) {
    sim::ClassicConfig c;
    c.type = 92;
    c.phraseBaud = 19200;
    c.applicationParity = 'O';
    sim::ClassicLoader& d = Prepare(c);
    Unattended();
    Run();
    EXPECT_EQ(Result(), kExitNoDevice) << Dump();
    EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
    EXPECT_EQ(FindText("ISP module version"), -1);
}

// A wrong phrase draws no '?' in any family: exit 3.
TEST_F(EntryFamiliesRun, AWrongPhraseFindsNoDevice) {
    for (uint16_t kind : {25, 37, 17, 35}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        sim::ClassicConfig c;
        c.type = kind;
        c.phrase = Bytes(16, 'x');
        sim::ClassicLoader& d = Prepare(c);
        Unattended();
        Run();
        EXPECT_EQ(Result(), kExitNoDevice) << Dump();
        EXPECT_EQ(d.CurrentMode(), sim::ClassicLoader::Mode::Application);
    }
}

// ------------------------------------------------------------ loader module

// Type 40 with a loader older than 1.09: the loader module the program carries
// beside itself is written first and started by the restart command; it
// installs the new loader, which the program catches as it starts, and the
// firmware follows in the same run.
TEST_F(EntryFamiliesRun, AnOldLoaderOfType40GetsTheLoaderModuleFirst) {
    sim::ClassicConfig c;
    c.type = 40;
    c.loaderVersion = "1.07";
    sim::ClassicLoader& d = Prepare(c);
    const Bytes module = sim::MakeLoaderModuleImage(40, "1.09", 255);
    dir.Write("ISPMODULE.data", BuildResourceImage(module.data(), module.size()));
    Unattended();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    EXPECT_EQ(d.Config().loaderVersion, "1.09");
    EXPECT_TRUE(std::equal(file.begin(), file.end(), d.flash.begin())) << Dump();
    EXPECT_EQ(d.restarts, 2) << "once into the module, once into the firmware";
}

// Without the module beside the program nothing is written: the device is sent
// back to its firmware and the run ends with an error.
TEST_F(EntryFamiliesRun, WithoutTheLoaderModuleNothingIsWritten) {
    sim::ClassicConfig c;
    c.type = 40;
    c.loaderVersion = "1.07";
    sim::ClassicLoader& d = Prepare(c);
    const Bytes before = d.flash;
    Unattended();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(d.writes, 0);
    EXPECT_EQ(d.flash, before);
    EXPECT_EQ(d.restarts, 1);
    EXPECT_EQ(d.Config().loaderVersion, "1.07");
}

}  // namespace
}  // namespace isp::test
