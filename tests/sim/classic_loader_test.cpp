// The simulated classic loader against the program's own link layer on the
// virtual line: the application's entry phrase, the loader's announcement,
// ready text, identification, version record, block checks, erase, blank
// check, write, speed change, restart and power, and its flash layouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "firmware/identification.h"
#include "firmware/image_gen.h"
#include "link/peer_settings.h"
#include "sim/classic_loader.h"
#include "sim/virtual_line.h"
#include "support/sim_link_world.h"

namespace isp::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Built from iterators, not from a C string, so zero bytes inside a reply or block are kept.
std::string Str(const Bytes& v) { return std::string(v.begin(), v.end()); }

// Adds the characters as unsigned bytes and wraps at 256. For "W1.07" followed by a byte 1 the sum
// passes 0xFF once and ends at 0x1E.
uint8_t Sum(const std::string& s) {
    uint8_t x = 0;
    for (char c : s) x = static_cast<uint8_t>(x + static_cast<uint8_t>(c));
    return x;
}

class ClassicLoaderTest : public ::testing::Test, protected test::SimLinkWorld {
protected:
    // The body runs before the device member is destroyed, so the line lets go of the loader while
    // it still exists.
    ~ClassicLoaderTest() override {
        if (device) line.Detach(*device);
    }

    // Replaces the device under test and starts from a fresh link state. The old device is
    // detached before the assignment destroys it, so a reference from an earlier Use or Ready is
    // dead after the next call. The same fault plan goes to both the loader and the line.
    ClassicLoader& Use(ClassicConfig c, const FaultPlan& plan = {}) {
        if (device) line.Detach(*device);
        std::string error;
        device = ClassicLoader::Make(c, settings, error, plan);
        EXPECT_TRUE(device) << error;
        line.Attach(*device);
        line.SetFaults(plan);
        // The program side must expect the same type as the simulated device, so both take it from
        // the one configuration.
        run.DeviceType = c.type;
        state = LinkState{};
        return *device;
    }

    // The phrase entry of the program: preamble, phrase, speed word, at the
    // phrase speed; what came back.
    std::string SendPhrase(const std::string& key, uint16_t word, uint32_t baud) {
        EXPECT_TRUE(link.SetSpeed(baud, 'N'));
        auto phrase = PeerPhraseBytes(settings, key);
        EXPECT_TRUE(phrase);
        link.SendFrame(std::string(8, '\xFF'), 200);
        std::string frame(phrase->begin(), phrase->end());
        // The speed word follows the phrase low byte first: 0xFFB2 is sent as B2, FF.
        frame.push_back(static_cast<char>(word & 0xFF));
        frame.push_back(static_cast<char>(word >> 8));
        link.SendFrame(frame, 0);
        return Collect(300);
    }

    // Entry of a type-1 device, ready text, scrambler: the loader serves commands.
    ClassicLoader& Ready(ClassicConfig c = {}) {
        ClassicLoader& d = Use(c);
        EXPECT_EQ(SendPhrase(std::to_string(c.type), 0xFFB2, 4800), "?");
        link.SendFrame("Start ISP mode\r\n", 0);
        // The ready text is taken off the line before the scrambler starts, so tests using Ready
        // begin with no entry bytes left to mix into their first reply.
        EXPECT_EQ(Collect(100), d.Layout().readyText);
        link.StartScrambler();
        EXPECT_FALSE(run.AbortFlag);
        return d;
    }

    // Sends a command and collects what comes back within `ms` after the
    // command has reached the device.
    std::string Ask(const std::string& body, uint32_t ms = 200) {
        link.SendCommand(body, 0);
        // Sending takes line time of its own: a 131-byte write body at 4800 baud needs over 218 ms
        // for its data bits alone, more than the default wait. Hence the loop runs in 1 ms steps
        // until the command is out, keeping anything that arrives meanwhile, and only then does
        // `ms` begin.
        std::string out;
        while (line.InFlightToDevice() > 0) out += Collect(1);
        return out + Collect(ms);
    }
    std::string Ask(const Bytes& body, uint32_t ms = 200) { return Ask(Str(body), ms); }

    // The random check block of the 32 KiB family, right or with a wrong last byte.
    std::string RandomCheck(bool right = true) {
        // The start value of the sum comes from the peer settings; the check byte is that value
        // plus bytes 1 to 7, modulo 256. With the fixed bytes used here this is the start value
        // plus 28.
        auto start = PeerU8(settings, peer::kRandomCheckStart8004);
        Bytes b = {'(', 1, 2, 3, 4, 5, 6, 7, 0};
        uint8_t sum = *start;
        for (int i = 1; i <= 7; ++i) sum = static_cast<uint8_t>(sum + b[i]);
        b[8] = static_cast<uint8_t>(sum + (right ? 0 : 1));
        std::string first = Ask(b);
        Bytes t = {'T'};
        // The second command returns the complement of the eight bytes after '(', check byte
        // included: 1 becomes 0xFE.
        for (int i = 1; i <= 8; ++i) t.push_back(static_cast<uint8_t>(~b[i]));
        // Both answers are joined, so "++" means each step was accepted. The 'T' command is sent
        // even after a refused first step, which is how "--" can come back.
        return first + Ask(t);
    }

    // Builds a write command: prefix, byte address of block q low byte first, then the data. Block
    // 5 lies at 640 = 0x0280 and gives 80, 02. The address has 16 bits, so q must stay below 512.
    Bytes WriteBody(uint32_t q, const Bytes& data, uint8_t prefix = '#') {
        Bytes b(3 + data.size());
        b[0] = prefix;
        b[1] = static_cast<uint8_t>(128 * q);
        b[2] = static_cast<uint8_t>((128 * q) >> 8);
        std::copy(data.begin(), data.end(), b.begin() + 3);
        return b;
    }

    // Owned here, while the line is only attached to it; empty until the first Use.
    std::unique_ptr<ClassicLoader> device;
};

// ---------------------------------------------------------------- entry

struct FamilyCase {
    // Serves both as the device type and, as decimal text, as the key of the phrase.
    uint16_t kind;
    uint16_t word;
    uint32_t phraseBaud;
};
// Type 13 pairs 0xFFD9 with 19200, which fits a 750000 loader clock; at 375000 the same word would
// mean 9600.
const FamilyCase kFamilies[] = {
    {1, 0xFFB2, 4800}, {58, 0xFFB2, 4800}, {9, 0xFFB2, 4800}, {13, 0xFFD9, 19200}, {66, 0xFFF6, 38400},
};

TEST_F(ClassicLoaderTest, EachFamilyJumpsToItsLoaderOnItsPhraseAndAnnouncesItself) {
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.kind);
        ClassicConfig c;
        c.type = f.kind;
        ClassicLoader& d = Use(c);
        EXPECT_EQ(SendPhrase(std::to_string(f.kind), f.word, f.phraseBaud), "?");
        EXPECT_EQ(d.CurrentMode(), ClassicLoader::Mode::Announced);
        EXPECT_EQ(d.DeviceBaud(), f.phraseBaud) << "the word gives the speed the program listens at";
        // Nothing is served before the ready text.
        EXPECT_EQ(Ask("Y"), "");
        link.SendFrame("Start ISP mode\r\n", 0);
        EXPECT_EQ(Collect(), "ISP ready");
        // Only the version prefix is compared, because model and check bytes follow it. The
        // scrambler is never started in this test, and the command is answered all the same.
        EXPECT_EQ(Ask("Y").substr(0, 5), "W1.07");
    }
}

TEST_F(ClassicLoaderTest, TheApplicationIgnoresOtherPhrasesAndFrames) {
    ClassicLoader& d = Use({});
    EXPECT_EQ(SendPhrase("58", 0xFFB2, 4800), "") << "type 58's phrase differs in its last character";
    EXPECT_EQ(SendPhrase("1", 0xFFB2, 9600), "") << "at the wrong speed the phrase arrives garbled";
    // The start text has no effect without an accepted phrase before it: the device stays in its
    // application and leaves the later command unanswered.
    link.SendFrame("Start ISP mode\r\n", 0);
    EXPECT_EQ(Ask("Y"), "");
    EXPECT_EQ(d.CurrentMode(), ClassicLoader::Mode::Application);
}

// The expected speeds fit clock / (0x10000 - word), moved to a nearby standard rate. 0xFFB2 leaves
// 78, and 375000 / 78 is about 4808, so 4800; 0xFF00 leaves 256 and gives about 1465, which stays
// as it is.
TEST_F(ClassicLoaderTest, SpeedWordsFollowTheLoaderCrystal) {
    EXPECT_EQ(SpeedOfWord(0xFFB2, 375000), 4800u);
    EXPECT_EQ(SpeedOfWord(0xFFF6, 375000), 38400u);
    EXPECT_EQ(SpeedOfWord(0xFFD9, 375000), 9600u);
    EXPECT_EQ(SpeedOfWord(0xFFD9, 750000), 19200u);
    EXPECT_EQ(SpeedOfWord(0xFFF3, 375000), 28800u);
    EXPECT_EQ(SpeedOfWord(0xFF00, 375000), 1465u) << "no standard rate: nobody matches it";
}

// ---------------------------------------------------------------- identification

TEST_F(ClassicLoaderTest, IdentificationRepliesOfEveryKind) {
    struct Case {
        char kind;
        std::string head;  // the reply without its check
    };
    const Case cases[] = {
        {'v', "v1.07"},
        {'W', std::string("W1.07") + char(1)},
        {'Y', std::string("Y1.07") + char(0x01) + char(0x2C)},
        {'L', std::string("L1.07") + char(0x01) + char(0x2C) + char(4)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        ClassicConfig c;
        c.replyKind = k.kind;
        // The 'W' reply has a single byte for the model, so it gets 1. The two-byte kinds get 300,
        // seen as 0x01, 0x2C, high byte first; 'v' carries no model.
        c.model = k.kind == 'W' ? 1 : 300;
        c.variant = 4;
        Ready(c);
        std::string r = Ask("Y");
        ASSERT_EQ(r.size(), k.head.size() + 1);
        EXPECT_EQ(r.substr(0, k.head.size()), k.head);
        EXPECT_EQ(static_cast<uint8_t>(r.back()), Sum(k.head));
    }
    ClassicConfig v;
    v.replyKind = 'V';
    v.model = 300;
    Ready(v);
    std::string a = Ask("Y"), b = Ask("Y");
    // Eleven bytes: five of kind and version, two of model, two changing bytes, then the
    // complements of those two.
    ASSERT_EQ(a.size(), 11u);
    ASSERT_EQ(b.size(), 11u);
    EXPECT_EQ(a.substr(0, 7), std::string("V1.07") + char(0x01) + char(0x2C));
    for (const std::string& r : {a, b}) {
        EXPECT_EQ(static_cast<uint8_t>(r[9]), static_cast<uint8_t>(~r[7]));
        EXPECT_EQ(static_cast<uint8_t>(r[10]), static_cast<uint8_t>(~r[8]));
    }
    EXPECT_NE(a.substr(7), b.substr(7)) << "the proving bytes change from reply to reply";

    ClassicConfig old;
    old.replyKind = 'o';
    old.loaderVersion = "1.03";
    Ready(old);
    // This kind drops the kind letter and the dot. The check is still the plain sum: 0x31 + 0x30 +
    // 0x33 = 0x94.
    EXPECT_EQ(Ask("Y"), std::string("103") + char(0x94));
}

TEST_F(ClassicLoaderTest, DamagedIdentificationRepliesAreCountedOff) {
    ClassicConfig c;
    // Ready sends no identification request, so both damaged replies are still due when the first
    // Ask below runs.
    c.badIdentReplies = 2;
    Ready(c);
    std::string good = std::string("W1.07") + char(1);
    EXPECT_NE(static_cast<uint8_t>(Ask("Y").back()), Sum(good));
    EXPECT_NE(static_cast<uint8_t>(Ask("Y").back()), Sum(good));
    EXPECT_EQ(static_cast<uint8_t>(Ask("Y").back()), Sum(good));
}

// ---------------------------------------------------------------- version and checks

TEST_F(ClassicLoaderTest, VersionRecordFromLoader106AndFingerprintOfTheLastBlock) {
    RecordSpec r;
    r.Format(5).Type(1).Version("1.05");
    Bytes image = MakeImage(ImageSpec().Class(0x8004).Record(r).Seed(9));
    ClassicLoader& d = Ready();
    d.Load(image);
    std::string w = Ask("W");
    ASSERT_EQ(w.size(), 65u);
    EXPECT_EQ(w.substr(0, 64), Str(Bytes(image.end() - 64, image.end())));
    // The record's check starts from 13, unlike the identification replies, whose sum starts from
    // zero.
    EXPECT_EQ(static_cast<uint8_t>(w[64]), static_cast<uint8_t>(13 + Sum(w.substr(0, 64))));

    // 0xFF80 names the last block of a 32 KiB flash: its check is the build's fingerprint.
    std::string fp = Ask(std::string("L\x80\xFF", 3));
    ASSERT_EQ(fp.size(), 4u);
    // The last 128 bytes of the image, the same block the command addressed. The reply carries the
    // fingerprint high byte first, then its complement.
    const uint16_t fingerprint = ImageFingerprint({image.data() + image.size() - 128, 128});
    EXPECT_EQ(static_cast<uint8_t>(fp[0]), fingerprint >> 8);
    EXPECT_EQ(static_cast<uint8_t>(fp[1]), fingerprint & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(fp[2]), static_cast<uint8_t>(~fp[0]));

    ClassicConfig old;
    old.loaderVersion = "1.05";
    // Replaces the loader, so `d` must not be used from here on.
    Ready(old).Load(image);
    EXPECT_EQ(Ask("W", 1300), "") << "older loaders keep no record";
}

// ---------------------------------------------------------------- flash

TEST_F(ClassicLoaderTest, EraseAndWriteOnlyAfterTheRandomCheckBlock) {
    ClassicLoader& d = Ready();
    // A fill other than 0xFF, so that the erase further down is visible in the flash.
    d.Load(Bytes(32768, 0x11));
    // A known command that is not yet allowed is refused with "-", not met with silence.
    EXPECT_EQ(Ask("k"), "-");
    EXPECT_EQ(Ask(WriteBody(0, Bytes(128, 0))), "-");
    EXPECT_EQ(RandomCheck(false), "--") << "a block not of this family, then no block to complement";
    EXPECT_EQ(Ask("k"), "-");
    EXPECT_EQ(RandomCheck(true), "++");
    EXPECT_TRUE(d.randomCheckPassed);
    EXPECT_EQ(Ask("k"), "+");
    EXPECT_EQ(d.erases, 1);
    EXPECT_EQ(Str(Bytes(d.flash.begin(), d.flash.begin() + 4)), "\xFF\xFF\xFF\xFF");

    // Loaders before 1.03 know no random check.
    ClassicConfig old;
    old.loaderVersion = "1.02";
    Ready(old);
    EXPECT_EQ(Ask("k"), "+");
}

TEST_F(ClassicLoaderTest, BlankCheckStreamsProgressThenTheVerdict) {
    for (uint32_t cls : {0x8004u, 0x10004u}) {
        SCOPED_TRACE(cls);
        ClassicConfig c;
        c.sizeClass = cls;
        c.blankRefusals = 1;
        ClassicLoader& d = Ready(c);
        // One dot stands for 256 bytes: 32768 / 256 = 128 and 65536 / 256 = 256.
        const std::string dots(cls == 0x8004 ? 128 : 256, '.');
        // The longer wait is needed for the dots: 256 characters at 4800 baud take over 400 ms.
        EXPECT_EQ(Ask("\x95", 800), dots + "-") << "the loader's own fault: refused once";
        EXPECT_EQ(Ask("\x95", 800), dots + "+");
        // One cleared bit near the start is enough to fail the check, yet the full run of dots
        // still comes before the verdict.
        d.flash[1000] = 0x7F;
        EXPECT_EQ(Ask("\x95", 800), dots + "-");
        // The refused check counts as well as the two real ones.
        EXPECT_EQ(d.blankChecks, 3);
    }
}

TEST_F(ClassicLoaderTest, WrittenBlocksAnswerTheirRollingCheck) {
    ClassicLoader& d = Ready();
    RandomCheck();
    Bytes data(128);
    // Multiplying by the odd number 7 gives 128 different values, so a shifted or swapped byte
    // would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(Ask(WriteBody(5, data)), "+");
    EXPECT_EQ(Bytes(d.flash.begin() + 640, d.flash.begin() + 768), data);
    EXPECT_EQ(Ask(std::string("L\x80\x02", 3)), Str(RollingBlockCheck(data.data())));
    // Block 0 was never written, so its check must equal that of 128 bytes of 0xFF.
    EXPECT_EQ(Ask(std::string("L\x00\x00", 3)), Str(RollingBlockCheck(Bytes(128, 0xFF).data())));

    // Flash bits only fall: a block written again over other data is wrong.
    Bytes other(128, 0xF0);
    EXPECT_EQ(Ask(WriteBody(5, other)), "+");
    // The old byte is 1 and the new one 0xF0, so the AND leaves 0, though the write was answered
    // with "+".
    EXPECT_EQ(d.flash[640], static_cast<uint8_t>(data[0] & 0xF0));

    // The loader's own fault: the write lands with a bit changed.
    d.MutableConfig().corruptWrites = 1;
    // A "+" says only that the write was carried out, not that the flash holds the data; that
    // takes a comparison or a block check.
    EXPECT_EQ(Ask(WriteBody(6, data)), "+");
    EXPECT_NE(Bytes(d.flash.begin() + 768, d.flash.begin() + 896), data);
    EXPECT_EQ(d.writes, 3);
}

TEST_F(ClassicLoaderTest, Loader500UsesItsOwnErasePrefixAndRegion) {
    ClassicConfig c;
    c.loaderVersion = "5.01";
    c.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
    ClassicLoader& d = Ready(c);
    RandomCheck();
    EXPECT_EQ(Ask("k"), "") << "'k' is not a command of this loader";
    EXPECT_EQ(Ask("\x8B"), "+");
    // The usual '#' prefix gets silence here, as an unknown command, where a forbidden write would
    // get "-". With 0x83 the same body is accepted.
    EXPECT_EQ(Ask(WriteBody(1, Bytes(128, 0x22))), "");
    EXPECT_EQ(Ask(WriteBody(1, Bytes(128, 0x22), 0x83)), "+");
    EXPECT_EQ(d.flash[128], 0x22);
    // The length is given because the region bytes contain zeros: 3 letters, 8 region bytes and 1
    // closing byte make 12.
    EXPECT_EQ(Ask("\xDD"), std::string("REG\x01\0\0\0\0\0\0\0\xAA", 12));
}

TEST_F(ClassicLoaderTest, LoaderTimingValuesAreKept) {
    ClassicConfig c;
    c.sizeClass = 0x10004;
    ClassicLoader& d = Ready(c);
    // The value travels low byte first as 0xC180 and is kept as its distance from 0x10000: 65536 -
    // 49536 = 16000.
    EXPECT_EQ(Ask(std::string("\x8A\x80\xC1", 3)), "+");
    ASSERT_EQ(d.timings.size(), 1u);
    EXPECT_EQ(d.timings[0], 16000);
}

// ---------------------------------------------------------------- speed, restart, power

TEST_F(ClassicLoaderTest, SpeedChangeAnswersAtTheOldSpeedThenMoves) {
    ClassicLoader& d = Ready();
    // The word 0xFFF6 means 38400. The "+" can be read because the program's side of the link is
    // still at 4800.
    EXPECT_EQ(Ask(std::string(":\xF6\xFF", 3)), "+");
    EXPECT_EQ(d.DeviceBaud(), 38400u);
    EXPECT_EQ(Ask("Y"), "") << "still at 4800 the program is not understood";
    // The program must follow to the new speed, and the scrambler is started again after the move.
    link.SetSpeed(38400, 'N');
    link.StartScrambler();
    EXPECT_EQ(Ask("Y").substr(0, 5), "W1.07");
}

TEST_F(ClassicLoaderTest, RestartStartsTheApplicationWhichTakesItsPhraseAgain) {
    int saved = 0;
    ClassicLoader& d = Ready();
    d.onRestart = [&] { ++saved; };
    EXPECT_EQ(Ask("\xF4"), "+");
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(d.CurrentMode(), ClassicLoader::Mode::Application);
    EXPECT_EQ(Ask("Y"), "");
    // No power cycle is needed: the restarted application accepts the phrase at its original
    // speed.
    EXPECT_EQ(SendPhrase("1", 0xFFB2, 4800), "?");
}

TEST_F(ClassicLoaderTest, PowerComesBackWithTheModemLinesAndTheLoaderAnnouncesItself) {
    ClassicLoader& d = Ready();
    RandomCheck();
    // The erase matters for what follows: with no application left, the loader has nothing to
    // start after power returns.
    ASSERT_EQ(Ask("k"), "+");
    d.PowerDown();
    EXPECT_EQ(Ask("Y"), "");
    link.SetSpeed(9600, 'N');  // opening the port raises DTR and RTS
    EXPECT_TRUE(d.Powered());
    EXPECT_EQ(Collect(100), "?");
    // Its application was erased: the loader stays and says so again.
    EXPECT_EQ(Collect(1100), "?");
    link.SendFrame("Start ISP mode\r\n", 0);
    EXPECT_EQ(Collect(), "ISP ready");
    link.StartScrambler();
    EXPECT_EQ(Ask("Y").substr(0, 5), "W1.07");
    EXPECT_FALSE(d.randomCheckPassed) << "a new session proves itself again";
}

TEST_F(ClassicLoaderTest, AfterPowerUpAnIntactApplicationStartsWhenNobodyAsks) {
    ClassicLoader& d = Use({});
    d.Load(Bytes(32768, 0x33));
    // Set before the power cycle, so that the link already listens at the speed of the
    // announcement when it comes.
    link.SetSpeed(9600, 'N');
    d.PowerCycle(*line.LinkOf(d));
    EXPECT_EQ(Collect(100), "?");
    // The wait is longer than the 1100 ms in which an erased device repeats its "?", so silence
    // here shows that the loader has handed over.
    EXPECT_EQ(Collect(1500), "");
    EXPECT_EQ(d.CurrentMode(), ClassicLoader::Mode::Application);
    EXPECT_EQ(SendPhrase("1", 0xFFB2, 4800), "?");
}

TEST_F(ClassicLoaderTest, PowerIsLostAtTheGivenWrite) {
    ClassicConfig c;
    // Writes are counted from 1: blocks 0 and 1 are answered, the third write gets no reply and is
    // not added to `writes`.
    c.powerOffAtWrite = 3;
    ClassicLoader& d = Ready(c);
    RandomCheck();
    EXPECT_EQ(Ask(WriteBody(0, Bytes(128, 1))), "+");
    EXPECT_EQ(Ask(WriteBody(1, Bytes(128, 1))), "+");
    EXPECT_EQ(Ask(WriteBody(2, Bytes(128, 1))), "");
    EXPECT_FALSE(d.Powered());
    EXPECT_EQ(d.writes, 2);
}

// ---------------------------------------------------------------- layouts

TEST_F(ClassicLoaderTest, LayoutAddressesNameTheirBlocksBothWays) {
    const uint32_t classes[] = {0x8004,  0x10004, 0x7004,  0xE004,   0x1E004, 0x80004, 0x63C8,
                                0x3DE44, 0x17ECA8, 0x1354B4, 0x194B,  0x214B,  0x886B,  0x2188B};
    for (uint32_t cls : classes) {
        SCOPED_TRACE(cls);
        const LoaderLayout* l = LoaderLayoutFor(cls);
        ASSERT_NE(l, nullptr);
        // The size class is the flash size plus 4: 0x8004 stands for 0x8000 bytes.
        EXPECT_EQ(l->flashBytes, cls - 4);
        // First, middle and last block, so that an error at either end of an address range shows.
        for (uint32_t q : {l->firstBlock, l->Blocks() / 2, l->Blocks() - 1}) {
            uint32_t back = 0;
            ASSERT_TRUE(l->BlockOfAddress(l->AddressOfBlock(q), back)) << q;
            EXPECT_EQ(back, q);
        }
    }
    // Addresses need not be block offsets: 1024 * 128 would be 0x20000, but this layout places the
    // block at 0x4000.
    EXPECT_EQ(LoaderLayoutFor(0x2188B)->AddressOfBlock(1024), 0x4000u);
    EXPECT_EQ(LoaderLayoutFor(0x7004)->AddressOfBlock(0), 0x8000u);
    EXPECT_EQ(LoaderLayoutFor(0x143E44), nullptr) << "its second unit is reached only by routed frames";
    EXPECT_EQ(LoaderLayoutFor(0x1234), nullptr);
    uint32_t q = 0;
    // 0x7F80 is one block under the 0x8000 where this flash begins.
    EXPECT_FALSE(LoaderLayoutFor(0x7004)->BlockOfAddress(0x7F80, q)) << "below the flash";
}

TEST_F(ClassicLoaderTest, TableLayoutsAnswerWhatTheFirmwareTableHolds) {
    // A firmware of the 0x63C8 family: its table at 0x6080 holds the check of
    // every block; the loader computes the same over what its flash holds.
    const LoaderLayout& l = *LoaderLayoutFor(0x63C8);
    Bytes image = MakeClassicFirmware(l, 1, "1.07");
    ASSERT_EQ(image.size(), l.flashBytes);
    ClassicConfig c;
    c.sizeClass = 0x63C8;
    ClassicLoader& d = Use(c);
    // The entry is written out step by step instead of calling Ready, so that the firmware is in
    // the flash before the phrase is sent.
    d.Load(image);
    EXPECT_EQ(d.FlashImage(), image) << "a flash file is as long as the firmware";
    ASSERT_EQ(SendPhrase("1", 0xFFB2, 4800), "?");
    link.SendFrame("Start ISP mode\r\n", 0);
    ASSERT_EQ(Collect(), "ISP ready");
    link.StartScrambler();
    // Blocks 0 to 191 cover 0x0000 to 0x5FFF, so the table at 0x6080 is not part of the data
    // checked.
    for (uint32_t q : {0u, 17u, 191u}) {
        // This family takes a three-byte address, high byte first: block 17 lies at 0x880 and is
        // sent as 00, 08, 80.
        std::string r = Ask(std::string{'L', 0, static_cast<char>((128 * q) >> 8), static_cast<char>(128 * q)});
        ASSERT_EQ(r.size(), 4u);
        // Four bytes per block: the entry of block 17 is at 0x6080 + 68 = 0x60C4. The table holds
        // them in the reverse order of the reply, hence the swap below.
        const uint8_t* t = image.data() + 0x6080 + 4 * q;
        EXPECT_EQ(Str(Bytes{t[3], t[2], t[1], t[0]}), r) << q;
    }
}

}  // namespace
}  // namespace isp::sim
