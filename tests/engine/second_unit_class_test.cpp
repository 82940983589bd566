// The flash of size class 0x143E44 lies in two units: the main one takes
// blocks 0 to 1984, the unit behind 0xE1 the blocks from 1985 on at address 0
// upward, and answers the checks of blocks 1984 and on at 128 (q - 1984). A
// command for it travels in the body of a command to the main unit: 0xE1 and a
// whole stuffed frame. A whole run in-process against a device of two such
// units (reached through the polled entry of type 179, whose stuffed frames
// are not scrambled): the image is written and verified unit by unit, and the
// second unit restarts before the main one.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "firmware/container_format.h"
#include "link/checks.h"
#include "core/size_classes.h"
#include "sim/framed_device.h"
#include "sim/loader_options.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kClass = 0x143E44;
constexpr uint32_t kMainBlocks = 1985, kAllBlocks = 10050;
constexpr uint32_t kFirstCheckBehind = 1984, kCheckedBlocks = 10048;
constexpr uint32_t kTableAt = 0x13A100;
constexpr uint16_t kType = 179;

uint32_t BlockCheck(const uint8_t* block) { return Crc32Mpeg2(block, 128); }

// An image of the class whose check table holds, for every block compared, the
// check of what the device keeps at the address the block is asked at.
Bytes TwoUnitImage(const std::string& version) {
    Bytes image = MakeImage(ImageSpec().Class(kClass).Record(RecordSpec().Format(5).Type(kType).Version(version)).Seed(7));
    for (uint32_t q = 0; q < kCheckedBlocks; ++q) {
        const uint32_t held = q < kFirstCheckBehind ? q : q + 1;
        const uint32_t v = BlockCheck(image.data() + 128 * size_t{held});
        for (int i = 0; i < 4; ++i) image[kTableAt + 4 * size_t{q} + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return image;
}

class TwoUnitDevice final : public sim::FramedDevice {
public:
    TwoUnitDevice(const sim::DeviceOptions& o, std::string record)
        : FramedDevice(o),
          inner_(sim::RequestFraming::Stuffed),
          record_(std::move(record)),
          options_(SizeClassRow(kClass), "1.07", sim::OptionRegisterConfig{}, {}, nullptr) {
        units[0].assign(size_t{kMainBlocks} * 128, 0xFF);
        units[1].assign(size_t{kAllBlocks - kMainBlocks} * 128, 0xFF);
        AddHandler([this](const sim::Request& r, sim::Responder& out) {
            if (!r.body.empty() && r.body[0] == 0xE1) {
                // The main unit hands the inner frame to the unit behind it.
                for (size_t i = 1; i < r.body.size(); ++i) inner_.Feed(r.body[i]);
                sim::Request in;
                while (inner_.Take(in)) Serve(1, in, out);
            } else {
                Serve(0, r, out);
            }
            return true;
        });
    }

    Bytes units[2];
    std::set<uint32_t> checkedBehind;  // addresses asked of the second unit
    std::vector<int> restarts;         // the units in the order they restarted

private:
    void Serve(int unit, const sim::Request& r, sim::Responder& out) {
        const Bytes& b = r.body;
        if (b.empty()) return;
        // The main unit's option block, as its loader shows it.
        sim::LoaderOptions::Effect effect = sim::LoaderOptions::Effect::None;
        if (unit == 0 && options_.Serve(r, out, effect)) return;
        Bytes& flash = units[unit];
        auto addressOf = [&] { return uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; };
        if (b[0] == 'Y') {
            Bytes w = {'W', '1', '.', '0', '7', kType};
            uint8_t sum = 0;
            for (uint8_t x : w) sum = static_cast<uint8_t>(sum + x);
            w.push_back(sum);
            out.Raw(w);
        } else if (b[0] == 'W' && unit == 0) {
            Bytes w(record_.begin(), record_.end());
            uint8_t sum = 13;
            for (uint8_t x : w) sum = static_cast<uint8_t>(sum + x);
            w.push_back(sum);
            out.Raw(w);
        } else if (b[0] == 'L' && b.size() == 4) {
            const uint32_t a = addressOf();
            if (unit == 1) checkedBehind.insert(a);
            if (a + 128 > flash.size()) return;
            const uint32_t v = BlockCheck(flash.data() + a);
            out.Raw({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v)});
        } else if (b[0] == 'k') {
            // The main unit erases the flash of both.
            for (Bytes& f : units) std::fill(f.begin(), f.end(), 0xFF);
            out.Ack();
        } else if (b[0] == 0x95) {
            Bytes dots(128, '.');
            dots.push_back('+');
            out.Raw(dots);
        } else if (b[0] == '#' && b.size() == 4 + 128) {
            const uint32_t a = addressOf();
            if (a + 128 > flash.size()) {
                out.Refuse();
                return;
            }
            for (size_t i = 0; i < 128; ++i) flash[a + i] &= b[4 + i];
            out.Ack();
        } else if (b[0] == 0xF4) {
            restarts.push_back(unit);
            out.Ack();
        } else {
            out.Ack();
        }
    }

    sim::RequestReader inner_;
    std::string record_;
    sim::LoaderOptions options_;
};

class SecondUnitRun : public RunFixture {
protected:
    void TearDown() override {
        if (two) line.Detach(*two);
        RunFixture::TearDown();
    }
    std::unique_ptr<TwoUnitDevice> two;
};

TEST_F(SecondUnitRun, TheBlocksFrom1985AreWrittenToTheUnitBehindTheMainOne) {
    const Bytes image = TwoUnitImage("1.07");
    Carry(image);
    ASSERT_EQ(session->run.DeviceType, kType);
    sim::DeviceOptions o;
    std::string error;
    ASSERT_TRUE(sim::OptionsForType(kType, settings, o, error)) << error;
    two = std::make_unique<TwoUnitDevice>(o, MakeVersionRecord(RecordSpec().Format(5).Type(kType).Version("1.05")));
    two->SetLogging(false);
    line.Attach(*two);
    line.SetCapture(false);
    FullAuto();
    Run();

    EXPECT_TRUE(std::equal(two->units[0].begin(), two->units[0].end(), image.begin())) << Dump();
    EXPECT_TRUE(std::equal(two->units[1].begin(), two->units[1].end(), image.begin() + 128 * kMainBlocks));
    // Verified: every block from 1984 on asked behind the main unit, from address 0.
    EXPECT_TRUE(LineEndsWith("Programming", "ok")) << Dump();
    EXPECT_EQ(Find("ERROR", Find("Verifying")), -1) << Dump();
    ASSERT_EQ(two->checkedBehind.size(), kCheckedBlocks - kFirstCheckBehind);
    EXPECT_EQ(*two->checkedBehind.begin(), 0u);
    EXPECT_EQ(*two->checkedBehind.rbegin(), 128u * (kCheckedBlocks - 1 - kFirstCheckBehind));
    EXPECT_EQ(two->restarts, (std::vector<int>{1, 0})) << "the unit behind first";
    // Its option block is as the loader writes it: the update is complete.
    EXPECT_TRUE(LineEndsWith("Option registers", "ok")) << Dump();
    EXPECT_EQ(Result(), kExitUpdated) << Dump();
}

}  // namespace
}  // namespace isp::test
