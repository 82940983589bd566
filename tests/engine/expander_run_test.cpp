// Bus expanders against a simulated RS-485 bus (sim/expander_bus.h) on the
// virtual line and clock: the scan finds what the bus holds, the check list,
// group programming with failing expanders, the report's exit code, Stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/expander_state.h"
#include "engine/run_fixture.h"
#include "firmware/record_images.h"
#include "sim/expander_bus.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kSummedExpander = 159;
const std::string kCarried = "1.07";
constexpr uint32_t kCarriedSeed = 7;
constexpr uint16_t kAddressed = 194;

class ExpanderRun : public RunFixture {
protected:
    void TearDown() override {
        line.Detach(*bus);
        RunFixture::TearDown();
    }

    // The program carries firmware `version` for the summed-frame expanders.
    void CarryExpanderFirmware(const std::string& version, uint16_t type = kSummedExpander) {
        CarryFile(sim::MakeExpanderFirmware(type, version, kCarriedSeed), type);
    }
    void CarryFile(const Bytes& image, uint16_t type) {
        file = image;
        exe->Add(kKindRecordAtEnd, file);
        exe->Save();
        FirmwareLoader loader(session->firmware, session->run, session->options, session->window, session->app,
                              host, settings, *exe);
        loader.ReadFiles();
        session->run.CatalogueIndex = 1;
        loader.OpenFile("", 0, 0, 0);
        ASSERT_EQ(session->run.DeviceType, type);
        line.Attach(*bus);
    }
    sim::SimExpander& Expander(uint16_t address, const std::string& version, sim::ExpanderFaults faults = {},
                               uint16_t type = kSummedExpander) {
        sim::SimExpanderConfig c;
        c.address = address;
        c.type = type;
        // An expander of the carried version holds exactly the carried firmware.
        c.firmware = sim::MakeExpanderFirmware(type, version, version == kCarried ? kCarriedSeed : 3u + address);
        c.faults = faults;
        return bus->Add(c);
    }
    // An addressed expander: its record closes its data blocks, where its
    // loader reads it (32 blocks, as the carried firmware).
    sim::SimExpander& AddressedExpander(uint16_t address, const std::string& version,
                                        sim::ExpanderFaults faults = {}) {
        sim::SimExpanderConfig c;
        c.address = address;
        c.type = kAddressed;
        c.firmware = AddressedFirmware(version, 3u + address);
        c.faults = faults;
        return bus->Add(c);
    }
    static Bytes AddressedFirmware(const std::string& version, uint32_t seed) {
        return MakeRecordFirmware(kAddressed, version, 32, seed, 1);
    }
    // The addresses of the check list.
    std::set<int> Listed() const {
        std::set<int> s;
        for (const CheckItem& it : session->expanders.Choice) s.insert(it.number);
        return s;
    }
    const CheckItem* Item(int address) const {
        for (const CheckItem& it : session->expanders.Choice)
            if (it.number == address) return &it;
        return nullptr;
    }
    uint32_t ResultOf(uint16_t address) const { return session->expanders.Table[address].Result; }
    // The message box that holds `text`, or empty.
    std::string Box(const std::string& text) const {
        for (const auto& q : host.questions)
            if (q.find(text) != std::string::npos) return q;
        return {};
    }

    // The lines containing these texts come in this order.
    bool InOrderOfLines(const std::vector<std::string>& texts) const {
        auto lines = Lines();
        size_t at = 0;
        for (const auto& t : texts) {
            while (at < lines.size() && lines[at].find(t) == std::string::npos) ++at;
            if (at == lines.size()) return false;
        }
        return true;
    }

    // A bus of its own for every run of a table.
    void NewBus(uint16_t type = kSummedExpander) {
        TearDown();
        bus = std::make_unique<sim::ExpanderBus>(type);
        SetUp();
    }

    std::unique_ptr<sim::ExpanderBus> bus = std::make_unique<sim::ExpanderBus>();
    Bytes file;
};

// ------------------------------------------------------------------- scans

TEST_F(ExpanderRun, TheScanListsExactlyTheExpandersOnTheBus) {
    std::vector<uint16_t> thirty, full;
    for (uint16_t a = 0; a < 30; ++a) thirty.push_back(static_cast<uint16_t>(a * 8 + 3));
    for (uint16_t a = 0; a < 127; ++a) full.push_back(static_cast<uint16_t>(a * 2 + 1));
    // A summed frame carries one address byte: 0 and 1023 are the ends of the
    // scan, 254 the highest address a reply can come from (a reply from 255
    // would begin with three 0xFF, which the receiver takes for line noise).
    const std::vector<std::vector<uint16_t>> buses = {{5}, {0}, {1023}, {0, 254}, {1, 2}, thirty, full};
    for (const auto& addresses : buses) {
        SCOPED_TRACE(addresses.size());
        NewBus();
        for (uint16_t a : addresses) Expander(a, "1.05");
        CarryExpanderFirmware("1.07");
        Run();  // not automatic: the check list is shown and cancelled
        EXPECT_EQ(Listed(), std::set<int>(addresses.begin(), addresses.end())) << Dump();
        ASSERT_FALSE(host.questions.empty());
        EXPECT_EQ(host.questions.back(), "Choose which ones you want to update");
        for (uint16_t a : addresses) {
            const CheckItem* it = Item(a);
            ASSERT_NE(it, nullptr);
            EXPECT_TRUE(it->enabled && it->checked) << it->text;
        }
        // Cancelled: nothing was written.
        for (auto& e : bus->Expanders()) EXPECT_EQ(e->erases + e->prepares, 0);
        EXPECT_EQ(Result(), kExitNoDevice);
    }
}

TEST_F(ExpanderRun, AnEmptyBusEndsAsStoppedWithNoOneFound) {
    CarryExpanderFirmware("1.07");
    Run();
    EXPECT_EQ(Find("Identification"), 1) << Dump();
    EXPECT_NE(Box("No one was found."), "");
    EXPECT_TRUE(session->run.StopPressed);
    EXPECT_EQ(Result(), kExitNoDevice);
    // Ten levels, the two halves of the first asked three times each.
    EXPECT_EQ(bus->log.size(), 6u);
}

TEST_F(ExpanderRun, TheCheckListShowsVersionsConflictsAndUnknownTypes) {
    Expander(3, "1.05");
    Expander(7, "1.05");
    Expander(7, "1.06");  // two expanders at one address: their answers collide
    Expander(9, "1.07");  // already holds the carried firmware
    Expander(12, "1.05", {}, 300);  // a type of no expander family
    CarryExpanderFirmware("1.07");
    Run();
    EXPECT_GT(bus->collisions, 0);
    ASSERT_EQ(Listed(), (std::set<int>{3, 7, 9, 12})) << Dump();
    const CheckItem* three = Item(3);
    const CheckItem* conflict = Item(7);
    const CheckItem* same = Item(9);
    const CheckItem* unknown = Item(12);
    EXPECT_EQ(three->text.substr(0, 8), "0x0003 (");
    EXPECT_NE(three->text.find("):  v1.05"), std::string::npos) << three->text;
    EXPECT_TRUE(three->enabled && three->checked);
    EXPECT_EQ(conflict->text, "0x0007 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)");
    EXPECT_FALSE(conflict->enabled || conflict->checked);
    EXPECT_TRUE(same->enabled);
    EXPECT_FALSE(same->checked) << "up to date: not ticked";
    EXPECT_EQ(unknown->text, "0x000C (UNKNOWN TYPE 300)");
    EXPECT_FALSE(unknown->enabled || unknown->checked);
    // Every "): " in the same column.
    EXPECT_EQ(three->text.find("): "), same->text.find("): "));
}

// ------------------------------------------------------- group programming

TEST_F(ExpanderRun, AMixedBusIsUpdatedAndTheFailuresAreReported) {
    sim::ExpanderFaults repeats, silent;
    repeats.repeatsBlock = true;
    silent.silentAfterPrepare = true;
    sim::SimExpander& good = Expander(3, "1.05");
    sim::SimExpander& looping = Expander(5, "1.05", repeats);
    sim::SimExpander& dead = Expander(9, "1.05", silent);
    sim::SimExpander& other = Expander(17, "1.05");
    sim::SimExpander& current = Expander(20, "1.07");
    CarryExpanderFirmware("1.07");
    host.checkAnswers.push_back({3, 5, 9});  // 17 is left unticked
    Run();

    EXPECT_TRUE(good.BlocksHold(file));
    EXPECT_EQ(ResultOf(3), kExitUpdated);
    EXPECT_EQ(ResultOf(5), kExitError);
    EXPECT_EQ(ResultOf(9), kExitError);
    EXPECT_EQ(good.restarts, 1);
    // Unticked and up-to-date expanders are never prepared, erased or written.
    for (sim::SimExpander* e : {&other, &current}) {
        EXPECT_EQ(e->prepares + e->erases + e->blockWrites, 0);
        EXPECT_EQ(e->Flash(), e->Config().firmware);
    }
    EXPECT_EQ(ResultOf(17), 0u);
    EXPECT_EQ(dead.blockWrites, 0) << "silent since its preparation";
    // The looping expander was given up on within the bound.
    EXPECT_LT(looping.blocksNeededQueries, 40);
    EXPECT_LT(endMs - startMs, 10u * 60 * 1000) << "the run ends within the bounds";

    const std::string errors = Box("error, not updated");
    const std::string info = Box(" - updated");
    EXPECT_NE(errors.find("0x0005: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("0x0009: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("0x0003"), std::string::npos);
    EXPECT_EQ(info.rfind("0x0003: ", 0), 0u) << info;
    EXPECT_EQ(info.substr(info.size() - 12), " - updated\r\n");
    EXPECT_EQ(Result(), kExitError);
    EXPECT_TRUE(InOrderOfLines({"Identification", "Reading versions", "Preparing", "Erasing", "Writing to memory",
                                "Restarting", "Verifying"}))
        << Dump();
}

TEST_F(ExpanderRun, TheExitCodeSaysSameUpdatedOrFailed) {
    struct Case {
        std::vector<std::string> versions;  // one expander each, at 1, 2, ...
        sim::ExpanderFaults lastFaults;
        uint8_t exit;
    };
    sim::ExpanderFaults verifyFails;
    verifyFails.failsVerify = true;
    sim::ExpanderFaults beyond;
    beyond.asksBeyondImage = true;
    const Case cases[] = {
        {{"1.07", "1.07"}, {}, kExitSame},
        {{"1.07", "1.05"}, {}, kExitUpdated},
        {{"1.05", "1.05"}, {}, kExitUpdated},
        {{"1.05", "1.05"}, verifyFails, kExitError},
        {{"1.05", "1.05"}, beyond, kExitError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.exit));
        NewBus();
        for (size_t i = 0; i < c.versions.size(); ++i)
            Expander(static_cast<uint16_t>(i + 1), c.versions[i], i + 1 == c.versions.size() ? c.lastFaults
                                                                                             : sim::ExpanderFaults{});
        CarryExpanderFirmware("1.07");
        FullAuto();
        Run();
        EXPECT_EQ(Result(), c.exit) << Dump();
        EXPECT_TRUE(host.questions.empty() || host.questions.back() != "Choose which ones you want to update");
        // The first expander always comes out holding the carried firmware.
        EXPECT_TRUE(bus->Expanders().front()->BlocksHold(file));
    }
}

TEST_F(ExpanderRun, StopEndsGroupProgrammingAtOnce) {
    Expander(3, "1.05");
    sim::ExpanderFaults silent;
    silent.silentAfterPrepare = true;
    Expander(4, "1.05", silent);
    CarryExpanderFirmware("1.07");
    FullAuto();
    // Stop while the program waits for the dead expander.
    host.onPump = [this] {
        int asked = 0;
        for (const auto& r : bus->log) asked += r.address == 4 && r.body == Bytes{0xF2};
        if (asked >= 3 && stopAt == 0) {
            stopAt = clock.NowMs();
            session->run.Stop();
        }
    };
    Run();
    ASSERT_NE(stopAt, 0u) << Dump();
    ASSERT_FALSE(host.allDisables.empty());
    EXPECT_FALSE(host.allDisables.back()) << "Stop stays enabled through an automatic run";
    EXPECT_LT(endMs - stopAt, 1000u);
    EXPECT_NE(Result(), kExitUpdated);
    EXPECT_EQ(Box("updated"), "");
    EXPECT_EQ(bus->At(3)->restarts, 0) << "nothing more is sent after Stop";
}

// S-frame expanders: a free address for the broadcasts is found first, then
// the range 0..126 is split wherever an expander answered.
TEST_F(ExpanderRun, TheRangeScanListsExactlyTheSFrameExpanders) {
    constexpr uint16_t kSFrameExpander = 190;
    std::vector<uint16_t> thirty, full;
    for (uint16_t a = 0; a < 30; ++a) thirty.push_back(static_cast<uint16_t>(a * 4 + 1));
    for (uint16_t a = 0; a <= 126; ++a) full.push_back(a);
    const std::vector<std::vector<uint16_t>> buses = {{5}, {0}, {126}, {0, 126}, {64, 65}, thirty, full};
    for (const auto& addresses : buses) {
        SCOPED_TRACE(addresses.size());
        NewBus(kSFrameExpander);
        for (uint16_t a : addresses) Expander(a, "1.05", {}, kSFrameExpander);
        CarryExpanderFirmware("1.07", kSFrameExpander);
        Run();
        EXPECT_EQ(Listed(), std::set<int>(addresses.begin(), addresses.end())) << Dump();
        for (uint16_t a : addresses) {
            const CheckItem* it = Item(a);
            ASSERT_NE(it, nullptr);
            EXPECT_TRUE(it->enabled && it->checked) << it->text;
        }
        // The broadcasts go to the highest address nobody answers, bit 15 set.
        uint16_t free = 126;
        while (free > 0 && std::count(addresses.begin(), addresses.end(), free)) --free;
        EXPECT_EQ(session->expanders.BroadcastAddress, free | 0x8000);
    }
}

TEST_F(ExpanderRun, SFrameExpandersAreUpdatedInAGroup) {
    constexpr uint16_t kSFrameExpander = 190;
    NewBus(kSFrameExpander);
    sim::ExpanderFaults verifyFails, repeats;
    verifyFails.failsVerify = true;
    repeats.repeatsBlock = true;
    sim::SimExpander& a = Expander(3, "1.05", {}, kSFrameExpander);
    sim::SimExpander& b = Expander(126, "1.05", {}, kSFrameExpander);
    Expander(40, "1.05", verifyFails, kSFrameExpander);
    Expander(41, "1.05", repeats, kSFrameExpander);
    sim::SimExpander& same = Expander(50, kCarried, {}, kSFrameExpander);
    CarryExpanderFirmware(kCarried, kSFrameExpander);
    FullAuto();
    Run();
    EXPECT_TRUE(a.BlocksHold(file) && b.BlocksHold(file)) << Dump();
    EXPECT_EQ(ResultOf(3), kExitUpdated);
    EXPECT_EQ(ResultOf(126), kExitUpdated);
    EXPECT_EQ(ResultOf(40), kExitError);
    EXPECT_EQ(ResultOf(41), kExitError);
    EXPECT_EQ(same.erases + same.blockWrites, 0);
    EXPECT_EQ(a.restarts, 1);
    EXPECT_EQ(Result(), kExitError);
}

// The lone S-frame module at 127: never scanned, its firmware compared by
// version and check value, written when new and verified like a device's.
TEST_F(ExpanderRun, TheLoneModuleIsLeftAloneWhenTheSameAndUpdatedWhenNew) {
    constexpr uint16_t kModule = 225;
    struct Case {
        std::string version;
        uint8_t exit;
        const char* last;  // the run's last line
    };
    const Case cases[] = {{kCarried, kExitSame, "the same"}, {"1.05", kExitUpdated, "firmware successfully updated"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NewBus(kModule);
        sim::SimExpander& module = Expander(127, c.version, {}, kModule);
        CarryExpanderFirmware(kCarried, kModule);
        FullAuto();
        Run();
        EXPECT_EQ(Result(), c.exit) << Dump();
        EXPECT_TRUE(module.BlocksHold(file));
        EXPECT_NE(Lines().back().find(c.last), std::string::npos) << Dump();
        EXPECT_EQ(Find("Identification"), -1) << "never scanned";
        EXPECT_TRUE(InOrderOfLines({"ISP module version", "Firmware version in hardware", "Firmware version in file",
                                    "Comparing"}))
            << Dump();
        if (c.exit == kExitSame) {
            EXPECT_EQ(module.erases + module.blockWrites, 0);
        } else {
            EXPECT_EQ(module.prepares, 0) << "the module is not prepared";
            EXPECT_EQ(module.restarts, 1);
            EXPECT_TRUE(InOrderOfLines({"Comparing", "Erasing", "Writing to memory", "Restarting", "Verifying"}))
                << Dump();
        }
    }
}

TEST_F(ExpanderRun, ALoneModuleThatFailsItsCheckEndsWith4) {
    constexpr uint16_t kModule = 225;
    NewBus(kModule);
    sim::ExpanderFaults verifyFails;
    verifyFails.failsVerify = true;
    Expander(127, "1.05", verifyFails, kModule);
    CarryExpanderFirmware(kCarried, kModule);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_EQ(ResultOf(127), kExitError);
    EXPECT_TRUE(LineEndsWith("Verifying", "ERROR")) << Dump();
    EXPECT_EQ(Find("firmware successfully updated"), -1);
}

// Addressed expanders: every one answers the first mask scan; after the start
// of ISP mode by broadcast those in their loader answer the second. One whose
// firmware missed the start is restarted and told on its own address.
TEST_F(ExpanderRun, TheTwoStageScanListsTheAddressedExpanders) {
    sim::ExpanderFaults missesStart;
    missesStart.missesBroadcastStart = true;
    struct Case {
        std::vector<uint16_t> addresses;
        int missing;  // the address whose firmware misses the broadcast start; -1 none
    };
    const Case cases[] = {{{5}, -1}, {{0, 1023}, -1}, {{3, 9, 700}, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addresses.size());
        NewBus(kAddressed);
        for (uint16_t a : c.addresses) AddressedExpander(a, "1.05", a == c.missing ? missesStart : sim::ExpanderFaults{});
        CarryFile(AddressedFirmware(kCarried, kCarriedSeed), kAddressed);
        FullAuto();
        Run();
        EXPECT_EQ(Listed(), std::set<int>(c.addresses.begin(), c.addresses.end())) << Dump();
        for (uint16_t a : c.addresses) {
            const CheckItem* it = Item(a);
            ASSERT_NE(it, nullptr);
            EXPECT_TRUE(it->enabled && it->checked) << it->text;
            EXPECT_NE(it->text.find(" v1.05"), std::string::npos) << it->text;
        }
        EXPECT_TRUE(InOrderOfLines({"Identification 1/2", "Starting ISP mode", "Identification 2/2",
                                    "Reading versions"}))
            << Dump();
        for (auto& e : bus->Expanders()) EXPECT_TRUE(e->BlocksHold(file)) << e->Config().address;
        EXPECT_EQ(Result(), kExitUpdated) << Dump();
    }
}

// Addressed expanders are updated one ordinary pass per ticked address, each
// entered by its own address; a second run finds each of them the same.
TEST_F(ExpanderRun, EveryTickedAddressGetsItsPassAndASecondRunFindsThemTheSame) {
    NewBus(kAddressed);
    const std::vector<uint16_t> addresses = {2, 40, 1023};
    for (uint16_t a : addresses) AddressedExpander(a, "1.05");
    CarryFile(AddressedFirmware(kCarried, kCarriedSeed), kAddressed);
    FullAuto();
    Run();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
    for (uint16_t a : addresses) {
        SCOPED_TRACE(a);
        sim::SimExpander& e = *bus->At(a);
        EXPECT_TRUE(e.BlocksHold(file));
        EXPECT_EQ(e.erases, 1);
        EXPECT_EQ(e.restarts, 1);
        EXPECT_EQ(ResultOf(a), kExitUpdated);
    }
    // Each pass names its expander, then runs as a device's does.
    const int second = Find("0x0028: ");
    ASSERT_GT(second, 0) << Dump();
    EXPECT_TRUE(InOrderOfLines({"Identification 2/2", "0x0002: ", "ISP module version", "Firmware version in hardware",
                                "Erasing", "Programming", "Verifying", "Restarting", "0x0028: ", "Programming",
                                "0x03FF: ", "Programming", "Restarting"}))
        << Dump();
    EXPECT_EQ(Find("0x0003: "), -1);

    Run();
    EXPECT_EQ(Result(), kExitSame) << Dump();
    for (uint16_t a : addresses) {
        EXPECT_EQ(bus->At(a)->erases, 1) << "not written again";
        EXPECT_EQ(ResultOf(a), kExitSame);
    }
}

TEST_F(ExpanderRun, AnAddressWhoseWriteFailsLeavesTheOthersUpdated) {
    NewBus(kAddressed);
    sim::ExpanderFaults verifyFails;
    verifyFails.failsVerify = true;
    AddressedExpander(3, "1.05");
    sim::SimExpander& failing = AddressedExpander(5, "1.05", verifyFails);
    AddressedExpander(9, "1.05");
    sim::SimExpander& unticked = AddressedExpander(12, "1.05");
    CarryFile(AddressedFirmware(kCarried, kCarriedSeed), kAddressed);
    host.checkAnswers.push_back({3, 5, 9});
    // Several expanders enabled: the update question offers Yes to All.
    host.boxAnswers.push_back(BoxAnswer::YesToAll);
    Run();
    EXPECT_EQ(Result(), kExitError) << Dump();
    EXPECT_TRUE(bus->At(3)->BlocksHold(file));
    EXPECT_TRUE(bus->At(9)->BlocksHold(file));
    EXPECT_EQ(ResultOf(3), kExitUpdated);
    EXPECT_EQ(ResultOf(9), kExitUpdated);
    EXPECT_EQ(ResultOf(5), kExitError);
    EXPECT_GT(failing.blockWrites, 0);
    EXPECT_EQ(unticked.erases + unticked.blockWrites, 0);
    EXPECT_EQ(ResultOf(12), 0u);

    const auto continues = std::count(host.questions.begin(), host.questions.end(), "Continue ?");
    EXPECT_EQ(continues, 1) << "Yes to All answers the others";
    EXPECT_EQ(std::count(host.kinds.begin(), host.kinds.end(), BoxKind::ConfirmAll), 1);
    EXPECT_EQ(std::count(host.kinds.begin(), host.kinds.end(), BoxKind::Confirm), 0);
    const std::string errors = Box("error, not updated");
    EXPECT_EQ(errors.find("0x0005: "), 0u) << errors;
    const std::string info = Box(" - updated");
    EXPECT_NE(info.find("0x0003: "), std::string::npos) << info;
    EXPECT_NE(info.find("0x0009: "), std::string::npos) << info;
}

TEST_F(ExpanderRun, StopEndsThePassesOfTheAddressedExpanders) {
    NewBus(kAddressed);
    for (uint16_t a : {3, 5, 9}) AddressedExpander(a, "1.05");
    CarryFile(AddressedFirmware(kCarried, kCarriedSeed), kAddressed);
    FullAuto();
    // Stop as the second expander's pass identifies its loader.
    bool stopEnabled = false;
    host.onPump = [&] {
        if (stopAt == 0 && bus->At(5)->identifications > 3) {
            stopAt = clock.NowMs();
            stopEnabled = !host.allDisables.empty() && !host.allDisables.back();
            session->run.Stop();
        }
    };
    Run();
    ASSERT_NE(stopAt, 0u) << Dump();
    EXPECT_TRUE(stopEnabled) << "the first expander's write kept Stop back only while it wrote";
    EXPECT_LT(endMs - stopAt, 1000u);
    EXPECT_TRUE(bus->At(3)->BlocksHold(file));
    EXPECT_EQ(bus->At(5)->erases + bus->At(9)->erases, 0);
    EXPECT_NE(Result(), kExitUpdated);
    EXPECT_EQ(Box("updated"), "");
}

}  // namespace
}  // namespace isp::test
