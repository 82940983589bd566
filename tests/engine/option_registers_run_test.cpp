// Whole runs against simulated processors with option registers, one or more
// per group: registers as the firmware needs them are left alone; registers
// that differ make a device with the same firmware new, and are written
// (group 1 only once its read-out protection is removed); a protected device
// is unprotected, or protected, and restarted where its processor needs it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/size_classes.h"
#include "engine/run_fixture.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The option bytes every file of these tests asks for.
constexpr std::array<uint8_t, 7> kFileOptions = {0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes kBlockInOrder = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};

class OptionRun : public RunFixture {
protected:
    // The file for a device of class `cls` carrying version `version`, with the
    // option bytes above after its version record.
    Bytes File(uint32_t cls, const std::string& version, uint32_t seed) {
        Bytes f = sim::MakeClassicFirmware(*sim::LoaderLayoutFor(cls), 13, version, 255, seed);
        std::copy(kFileOptions.begin(), kFileOptions.end(), f.begin() + (cls - 11));
        return f;
    }
    // A type 13 device of class `cls` holding `inDevice`; the program carries
    // `file`.
    sim::ClassicLoader& Prepare(uint32_t cls, const sim::OptionRegisterConfig& o, const Bytes& inDevice,
                                const std::string& loaderVersion = "1.07") {
        sim::ClassicConfig c;
        c.type = 13;
        c.sizeClass = cls;
        c.loaderVersion = loaderVersion;
        c.options = o;
        line.SetCapture(false);
        sim::ClassicLoader& d = Attach(c, inDevice);
        d.SetLogging(false);
        FullAuto();
        return d;
    }
    // The blocks the program writes hold the file.
    bool WrittenBlocksHold(const Bytes& image) const {
        const WriteLayout& w = WriteLayoutFor(session->firmware.Image.BlockLength);
        for (uint32_t q = w.firstBlock; q < w.blocks; ++q)
            for (size_t i = 0; i < 128; ++i) {
                const size_t at = 128 * size_t{q} + i;
                if (device->flash[at] != (at < image.size() ? image[at] : 0xFF)) return false;
            }
        return true;
    }
    bool Contains(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int Count(const std::string& begin) const {
        int n = 0;
        for (const auto& l : Lines()) n += l.rfind(begin, 0) == 0;
        return n;
    }
    // The status words of the first "Option registers" line and of the empty
    // lines that follow it, in order.
    std::string WordsOfRegisterLines() const {
        const auto lines = Lines();
        std::string words;
        for (int i = Find("Option registers"); i >= 0 && i < static_cast<int>(lines.size()); ++i) {
            const std::string& l = lines[i];
            if (i != Find("Option registers") && !l.empty() && l[0] != ' ') break;
            const size_t end = l.find_last_not_of(' ');
            if (end == std::string::npos) continue;
            const size_t begin = l.find_last_of(' ', end);
            if (begin == std::string::npos) continue;
            words += (words.empty() ? "" : " ") + l.substr(begin + 1, end - begin);
        }
        return words;
    }
    static Bytes Options(std::array<uint8_t, 7> v) { return Bytes(v.begin(), v.end()); }
};

std::string Hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", v);
    return t;
}

// The registers of each group as the firmware needs them: the device is found
// "the same" and nothing is written to it.
TEST_F(OptionRun, RegistersInOrderAreLeftAlone) {
    struct Case {
        uint32_t cls;
        const char* loader;
        std::function<void(sim::OptionRegisterConfig&)> set;
    };
    const Case cases[] = {
        {0x886B, "1.07", [](auto& o) { o.optionBytes = Options(kFileOptions); }},
        // The smallest processors compare five of their seven pairs.
        {0x194B, "1.07", [](auto& o) {
             auto v = kFileOptions;
             v[5] = 0x00;
             v[6] = 0xEE;
             o.optionBytes = Options(v);
         }},
        {0x844B, "1.07", [](auto& o) { o.optionBytes = Options(kFileOptions); }},
        {0xD6C4, "2.01", [](auto& o) { o.registers = {0x01, 0xF8, 0xF8}; }},
        // A loader before 2.00 answers two bytes: 01 FC stands for 01 F8 FC.
        {0x3FF44, "1.03", [](auto& o) { o.registers = {0x01, 0xF8, 0xFC}; }},
        {0x3FFC8, "1.07", [](auto& o) { o.optionBlock = kBlockInOrder; }},
        {0xE80C4, "1.07", [](auto& o) { o.protectionFlag = true; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(Hex(k.cls));
        TearDown();
        SetUp();
        const Bytes file = File(k.cls, "1.07", 7);
        Carry(file);
        sim::OptionRegisterConfig o;
        k.set(o);
        sim::ClassicLoader& d = Prepare(k.cls, o, file, k.loader);
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
        EXPECT_TRUE(LineEndsWith("Option registers", "ok")) << Dump();
        const sim::LoaderOptions& r = d.Registers();
        EXPECT_EQ(r.unlocks + r.unprotects + r.optionWrites + r.registerWrites + r.optionBlockWrites + r.protects, 0);
        EXPECT_EQ(d.erases, 0);
    }
}

// The same firmware with registers that differ is not "the same": the device
// needs an update, its registers are written (removing a read-out protection
// first, restarting the processor where the group needs it) and the firmware
// is written after them.
TEST_F(OptionRun, OtherRegistersMakeTheSameFirmwareNewAndAreWritten) {
    struct Case {
        const char* name;
        uint32_t cls;
        const char* loader;
        std::function<void(sim::OptionRegisterConfig&)> set;
        std::function<void(const sim::LoaderOptions&)> after;
        // Flash written in this run: writing the option block restarts the
        // processor, and the loader entered again finds the blocks the same.
        bool flashWritten;
    };
    auto ownOptions = [](const sim::LoaderOptions& r) {
        EXPECT_FALSE(r.readProtected);
        EXPECT_EQ(Options(r.optionBytes), Options(kFileOptions));
        EXPECT_EQ(r.unprotects, 1);
        EXPECT_EQ(r.optionWrites, 1);
    };
    const Case cases[] = {
        {"paired, protected", 0x886B, "1.07",
         [](auto& o) {
             o.readProtected = true;
             o.optionBytes = {0x40, 0x00, 0x22, 0x33, 0x44, 0x55, 0x67};
         },
         ownOptions, true},
        {"plain, protected", 0x844B, "1.07",
         [](auto& o) {
             o.readProtected = true;
             o.optionBytes = {0x3F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00};
         },
         ownOptions, true},
        {"three registers", 0xD6C4, "2.01", [](auto& o) { o.registers = {0x00, 0xF8, 0x00}; },
         [](const sim::LoaderOptions& r) {
             EXPECT_EQ(Bytes(r.registers.begin(), r.registers.end()), (Bytes{0x01, 0xF8, 0xF8}));
             EXPECT_EQ(r.registerWrites, 2);
         },
         true},
        {"three registers, old loader", 0x3FF44, "1.03", [](auto& o) { o.registers = {0x01, 0xF8, 0xF8}; },
         [](const sim::LoaderOptions& r) {
             EXPECT_EQ(Bytes(r.registers.begin(), r.registers.end()), (Bytes{0x01, 0xF8, 0xFC}));
             EXPECT_EQ(r.registerWrites, 1);
         },
         true},
        {"option block", 0x3FFC8, "1.07", [](auto& o) { o.optionBlock = Bytes(6, 0xFF); },
         [](const sim::LoaderOptions& r) {
             EXPECT_EQ(Bytes(r.optionBlock.begin(), r.optionBlock.end()), kBlockInOrder);
             EXPECT_EQ(r.optionBlockWrites, 1);
         },
         false},
        {"protection flag", 0xE80C4, "1.07", [](auto& o) { o.protectionFlag = false; },
         [](const sim::LoaderOptions& r) {
             EXPECT_TRUE(r.protectionFlag);
             EXPECT_EQ(r.protects, 1);
         },
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        const Bytes file = File(k.cls, "1.07", 7);
        Carry(file);
        sim::OptionRegisterConfig o;
        k.set(o);
        sim::ClassicLoader& d = Prepare(k.cls, o, file, k.loader);
        Run();
        // The blocks are the same; the registers' check in the update decision
        // says otherwise.
        EXPECT_TRUE(LineEndsWith("Comparing", "the same")) << Dump();
        EXPECT_TRUE(LineEndsWith("Option registers", "need update")) << Dump();
        EXPECT_EQ(Find("Verifying") >= 0, k.flashWritten) << Dump();
        EXPECT_EQ(Result(), k.flashWritten ? kExitUpdated : kExitSame) << Dump();
        EXPECT_TRUE(Contains("firmware successfully updated")) << Dump();
        k.after(d.Registers());

        // Now in order: the next run finds the device the same.
        d.Load(file);
        Run();
        EXPECT_EQ(Result(), kExitSame) << Dump();
        EXPECT_TRUE(LineEndsWith("Option registers", "ok")) << Dump();
    }
}

// Group 1 in detail: the protection is removed and the registers read again
// before anything is written; a first register above the file's restarts the
// processor and programming starts again from the link; one at or below it is
// read back at once.
TEST_F(OptionRun, ReadOutProtectionIsRemovedThenTheRegistersAreReadAgain) {
    struct Case {
        const char* name;
        bool readProtected;
        uint8_t first;     // the device's first register
        bool otherwise;    // the other registers differ from the file's
        int writes;        // option writes expected
        bool restart;      // the restart message and a second transport stage
        const char* words; // status words of the registers' lines, in order
    };
    const Case cases[] = {
        {"protected, registers already right", true, 0x40, false, 0, false, "protected ok"},
        {"protected, first register above the file's", true, 0x41, true, 1, true, "protected written"},
        {"protected, first register below the file's", true, 0x3F, true, 1, false, "protected written ok"},
        // Registers of a device that was never protected cannot be written:
        // the line says so and the firmware is written all the same.
        {"not protected, registers differ", false, 0x40, true, 0, false, "ERROR"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        const Bytes file = File(0x886B, "1.07", 7);
        Carry(file);
        sim::OptionRegisterConfig o;
        o.readProtected = k.readProtected;
        auto v = kFileOptions;
        v[0] = k.first;
        if (k.otherwise) v[3] = 0x99;
        o.optionBytes = Options(v);
        sim::ClassicLoader& d = Prepare(0x886B, o, File(0x886B, "1.05", 3));
        Run();
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
        EXPECT_TRUE(WrittenBlocksHold(file));
        const sim::LoaderOptions& r = d.Registers();
        EXPECT_EQ(r.optionWrites, k.writes);
        EXPECT_EQ(r.unprotects, k.readProtected ? 1 : 0);
        EXPECT_FALSE(r.readProtected);
        if (k.readProtected) { EXPECT_EQ(Options(r.optionBytes), Options(kFileOptions)); }

        EXPECT_EQ(WordsOfRegisterLines(), k.words) << Dump();
        EXPECT_EQ(Count("Option registers"), k.restart ? 2 : 1) << Dump();
        EXPECT_GT(Find("Erasing"), Find("Option registers")) << Dump();
    }
}

}  // namespace
}  // namespace isp::test
