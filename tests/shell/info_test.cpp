// The Info command's text: captions with their versions in one column, and the
// firmware of the wireless devices carried inside a wireless controller's image.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "app/shell/subsystems.h"
#include "app/shell/info_text.h"
#include "app/shell/shell.h"
#include "core/settings.h"
#include "engine/context.h"
#include "engine/session.h"
#include "firmware/identification.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "support/fake_serial_backend.h"
#include "support/firmware_fixture.h"
#include "support/scripted_host.h"
#include "support/wireless_records.h"

namespace isp::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<CatalogueCaption> Captions(std::initializer_list<const char*> texts) {
    std::vector<CatalogueCaption> c;
    for (const char* t : texts) c.push_back({t, ""});
    return c;
}

std::string Trimmed(const std::string& s) { return s.substr(std::min(s.find_first_not_of(' '), s.size())); }

// A caption line without the blanks that moved its version into the column.
std::string Unaligned(const std::string& line) {
    const size_t v = line.find(" v");
    if (v == std::string::npos) return line;
    const size_t from = line.find_last_not_of(' ', v) + 1;
    return line.substr(0, from) + line.substr(v);
}

TEST(InfoText, VersionsStandInOneColumn) {
    // " v" at positions 10, 14 and 12; the caption without " v" stays as it is.
    const InfoText info = BuildInfoText(
        Captions({"Panel A-1 v1.00", "Keypad KP-20X v2.10 (W78E365)", "Reader RD-1 ???", "Module M-10 v3.05"}), {});
    EXPECT_EQ(info.text,
              "Panel A-1     v1.00\n"
              "Keypad KP-20X v2.10 (W78E365)\n"
              "Reader RD-1 ???\n"
              "Module M-10   v3.05\n");
    EXPECT_EQ(info.lines, 4);
    EXPECT_EQ(info.longest, 29u);
    EXPECT_TRUE(BuildInfoText({}, {}).text.empty());
}

TEST(InfoText, ModelLineShowsVersionAndBuildDateRightOfTheName) {
    std::vector<uint8_t> image(64, 0);
    const uint8_t record[] = {3, 1, 0x05, 0x20, 0x19, 0x03, 0x14};
    std::copy(std::begin(record), std::end(record), image.begin() + 16);
    const std::string name(WirelessModelName(3));
    const std::string line = ModelLine(image, 16, 20, 3);
    EXPECT_EQ(line, std::string(20 - name.size() - 1, ' ') + name + " v1.05 2019-03-14");
    // A name longer than the width stays whole.
    EXPECT_EQ(ModelLine(image, 16, 3, 3), name + " v1.05 2019-03-14");
    // Past the end of the image the record reads as zeros.
    EXPECT_EQ(ModelLine(image, 60, 0, kUnknownModel), "??? v0.00 0000-00-00");
}

TEST(InfoText, ModelNamesExistForTheKnownIndicesOnly) {
    std::set<int> named;
    for (int i = 0; i <= 21; ++i) named.insert(i);
    for (int i : {24, 25, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 246, 252}) named.insert(i);
    for (int i = 0; i <= 255; ++i) {
        const std::string_view name = WirelessModelName(static_cast<uint8_t>(i));
        if (named.count(i)) {
            EXPECT_GE(name.size(), 8u) << i;
            EXPECT_LE(name.size(), 11u) << i;
            EXPECT_NE(name, "???") << i;
            EXPECT_TRUE(name[0] >= 'A' && name[0] <= 'Z') << i;
        } else {
            EXPECT_EQ(name, "???") << i;
        }
    }
}

TEST(InfoText, TheWirelessControllersAreNamedInTheirCaptions) {
    EXPECT_TRUE(NamesWirelessController("Wireless controller ARVEN WC-8 v1.00"));
    EXPECT_TRUE(NamesWirelessController("Wireless controller ARVEN WC-32 US v1.00"));
    EXPECT_FALSE(NamesWirelessController("Wireless keypad ARVEN KP-8 v1.00"));
    EXPECT_FALSE(NamesWirelessController("Wireless controller ARVEN WC-80 v1.00"));
    // The caption table and the Info command agree on the two models.
    for (uint16_t type : {157, 158, 218, 219, 301, 302}) {
        uint16_t t = type;
        EXPECT_TRUE(NamesWirelessController(DeviceCaption(t, RecordNames{}) + " v1.00")) << type;
    }
}

// Checks the record lines that follow the captions: a blank line, then one line
// per entry, sorted by text without leading blanks, each version in the column of
// the captions' versions, and `expected` among them.
void ExpectRecordLines(const std::vector<std::string>& lines, size_t captions, const std::vector<std::string>& expected) {
    ASSERT_EQ(lines.size(), captions + 1 + 39);
    EXPECT_EQ(lines[captions], "");
    const size_t column = lines[0].find(" v") + 1;
    std::vector<std::string> records(lines.begin() + static_cast<long>(captions) + 1, lines.end());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].find(" v") + 1, column) << records[i];
        if (i > 0) {
            EXPECT_LE(Trimmed(records[i - 1]), Trimmed(records[i]));
        }
    }
    for (const std::string& e : expected)
        EXPECT_NE(std::find(records.begin(), records.end(), e), records.end()) << e;
}

TEST(InfoText, WirelessControllerImageAddsItsRecordsSorted) {
    std::vector<uint8_t> image(kWirelessImageLength, 0xEE);
    for (const auto& [at, bytes] : WirelessRecordPatches({5}))  // entry 5's code does not match
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
    const auto captions = Captions({"Wireless controller ARVEN WC-32 v2.00", "Wireless keypad ARVEN KP-8 v1.10"});
    const InfoText info = BuildInfoText(captions, image);
    const std::vector<std::string> lines = Lines(info.text);
    const size_t width = captions[0].Caption.find(" v") + 1;

    std::vector<std::string> expected;
    const auto places = WirelessRecordPlaces();
    for (size_t e = 0; e < places.size(); ++e) {
        std::string name = e == 5 ? "???" : std::string(WirelessModelName(places[e].modelIndex));
        std::string head = name + " ";
        if (head.size() < width) head.insert(0, width - head.size(), ' ');
        expected.push_back(head + WirelessVersionText(e));
    }
    ExpectRecordLines(lines, 2, expected);
    // The record whose code does not match sorts first, before every name.
    EXPECT_EQ(Trimmed(lines[3]), "??? " + WirelessVersionText(5));
    EXPECT_EQ(info.lines, 2 + 1 + 39);

    // A catalogue whose first caption is no wireless controller shows its captions only.
    EXPECT_EQ(Lines(BuildInfoText(Captions({"Control panel X v1.00", "Wireless controller ARVEN WC-8 v1.00"}), image)
                        .text)
                  .size(),
              2u);
}

// ---- the Info command through the shell, with the real catalogue ----

// Notes whether the window was busy while the information window showed.
class InfoHost : public ScriptedHost {
public:
    InfoHost(VirtualClock* clock, const Session& session) : ScriptedHost(clock), session_(session) {}
    void ShowInfo(const std::string& text) override {
        busyWhileShown = !session_.window.inputEnabled && !session_.window.Iinfo.enabled;
        ScriptedHost::ShowInfo(text);
    }
    bool busyWhileShown = false;

private:
    const Session& session_;
};

class InfoCommand : public ::testing::Test {
protected:
    InfoCommand()
        : dir("info"), exe(dir.File("isp")), host(&clock, session), rs(serial, clock, host, settings),
          ctx{session, host, clock, settings, rs, nullptr, exe}, services(ctx), shell(ctx, services) {
        host.onAllDisable = [this](bool stopToo) { shell.AllDisable(stopToo); };
        host.onAllEnable = [this] { shell.AllEnable(); };
        shell.FormCreate();
    }

    TempDir dir;
    BundleFile exe;
    VirtualClock clock{1000};
    Session session;
    InfoHost host;
    Settings settings;
    FakeSerialBackend serial;
    TAMRS rs;
    Context ctx;
    Subsystems services;
    Shell shell;
};

TEST_F(InfoCommand, ShowsTheControllersRecordsWhateverImageIsLoaded) {
    // The first caption names the WC-32 (type 158): its image carries the records.
    RecordSpec r;
    r.Format(5).Type(158).Version("2.00");
    ImageSpec controller;
    controller.Kind(kKindRecordAtEnd).Length(kWirelessImageLength).Record(r);
    for (auto& p : WirelessRecordPatches()) controller.Patch(p.first, p.second);
    exe.AddRecorded(157, "2.00");
    exe.Add(kKindRecordAtEnd, MakeImage(controller));
    exe.AddRecorded(256, "1.10");
    exe.AddRecorded(257, "1.03");
    exe.Save();
    shell.ProgramStart({});
    ASSERT_FALSE(shell.NoFirmware());
    EXPECT_EQ(session.run.DeviceType, 257);  // the default image is the siren's
    ASSERT_TRUE(session.window.Iinfo.visible);

    shell.FormKeyPress(9);  // Ctrl+I
    ASSERT_EQ(host.infoTexts.size(), 1u);
    const std::vector<std::string> lines = Lines(host.infoTexts[0]);
    ASSERT_GE(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Unaligned(lines[i]), session.firmware.Cat.Captions[i].Caption);
    const size_t width = lines[0].find(" v") + 1;
    std::vector<std::string> expected;
    const auto places = WirelessRecordPlaces();
    for (size_t e = 0; e < places.size(); ++e) {
        std::string head = std::string(WirelessModelName(places[e].modelIndex)) + " ";
        if (head.size() < width) head.insert(0, width - head.size(), ' ');
        expected.push_back(head + WirelessVersionText(e));
    }
    ExpectRecordLines(lines, 4, expected);
    // Busy while the window shows, idle afterwards.
    EXPECT_TRUE(host.busyWhileShown);
    EXPECT_TRUE(session.window.inputEnabled);
    EXPECT_TRUE(session.window.Iinfo.enabled);
}

}  // namespace
}  // namespace isp::test
