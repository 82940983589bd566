// The simulated device against the program's own link layer: what the program's
// sender writes, the device decodes; what the device answers, the program's
// receiver delivers; and the acknowledged exchange runs over the virtual line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/framed_device.h"
#include "sim/virtual_line.h"
#include "support/sim_link_world.h"

namespace isp::sim {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& v) { return std::string(v.begin(), v.end()); }

// One representative device type of every frame kind.
struct KindCase {
    const char* name;
    uint16_t type;
};
const KindCase kKinds[] = {
    {"hex text", 24},       {"addressed", 199},        {"addressed, raw answers", 189},
    {"summed", 159},        {"S frame", 225},          {"S frame (other marker)", 290},
    {"CRC-32", 167},        {"unaddressed", 313},      {"VG envelope", 94},
    {"stuffed, scrambler", 2}, {"stuffed, no scrambler", 28},
};

class EngineAndDevice : public ::testing::Test, protected test::SimLinkWorld {
protected:
    EngineAndDevice() { EXPECT_TRUE(rs.RSinitbps(115200, 'N')); }
    ~EngineAndDevice() override {
        if (device) line.Detach(*device);
    }

    AckDevice& Use(uint16_t type, const FaultPlan& plan = {}) {
        if (device) line.Detach(*device);
        run.DeviceType = type;
        DeviceOptions o;
        std::string error;
        EXPECT_TRUE(OptionsForType(type, settings, o, error)) << error;
        device = std::make_unique<AckDevice>(o, plan);
        line.Attach(*device);
        line.SetFaults(plan);
        state = LinkState{};
        state.Framing = FramingOf(type, type, false);
        state.ExpectFFPrefix = true;
        state.ScramblerState = 0x31415926;
        return *device;
    }

    // Lets the line carry what is underway.
    void Settle(uint32_t ms = 50) { clock.Advance(ms); }

    std::unique_ptr<AckDevice> device;
};

// Bodies that exercise the stuffing and the frame markers of every kind.
std::vector<Bytes> Bodies() {
    Bytes longBody(200);
    for (size_t i = 0; i < longBody.size(); ++i) longBody[i] = static_cast<uint8_t>(i * 13);
    return {{'Y'}, {0x00, 0x00, 0xFF, 0xFF}, {'U', 'i', 0x00, 'i', 'X', 'S', 'V', 'G'}, longBody};
}

TEST_F(EngineAndDevice, DeviceDecodesWhatTheProgramSends) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        AckDevice& dev = Use(k.type);
        dev.afterScript = AckAnswer::Silent;
        if (dev.Options().framing.scrambler) {
            link.StartScrambler();  // the device answers the hand-shake itself
            ASSERT_FALSE(run.AbortFlag);
            ASSERT_TRUE(state.ScramblerOn);
        }
        size_t before = dev.Log().size();
        for (const Bytes& body : Bodies()) {
            link.SendCommand(Str(body), 0);
            Settle();
        }
        ASSERT_EQ(dev.Log().size(), before + Bodies().size());
        for (size_t i = 0; i < Bodies().size(); ++i) {
            const Request& r = dev.Log()[before + i];
            // The plain device takes every byte as a request of its own.
            if (dev.Options().framing.request == RequestFraming::Plain) break;
            EXPECT_EQ(r.body, Bodies()[i]) << i;
            EXPECT_EQ(r.scrambled, dev.Options().framing.scrambler);
        }
        EXPECT_EQ(dev.Reader().Rejected(), 0u);
    }
}

TEST_F(EngineAndDevice, ProgramDeliversWhatTheDeviceAnswers) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        AckDevice& dev = Use(k.type);
        dev.SetScript("+-?");
        for (const char* expected : {"+", "-", "?"}) {
            link.SendCommand("W", 0);
            EXPECT_EQ(Collect(), expected);
        }
        // Data with a command byte of its own.
        dev.AddHandler([](const Request&, Responder& out) {
            out.Data({'v', 0x00, 0xFF, 0x12}, 0x57);
            return true;
        });
        link.SendCommand("W", 0);
        EXPECT_EQ(Collect(), Str({'v', 0x00, 0xFF, 0x12}));
        if (k.type == 167 || k.type == 313) {
            EXPECT_EQ(state.LastReplyCommand, 0x57);
        }
    }
}

TEST_F(EngineAndDevice, RoutedCrc32AnswersCarryTheirUnitPrefix) {
    AckDevice& dev = Use(167);
    for (uint8_t route : {0, 1, 2}) {
        link.SendCommand("Q", route);
        EXPECT_EQ(Collect(), "+") << int(route);
        EXPECT_EQ(dev.Log().back().route, route);
        EXPECT_EQ(dev.Log().back().body, Bytes{'Q'});
    }
    // Without its 0xFF the answer is not the device's: nothing is delivered.
    dev.MutableOptions().crc32FFPrefix = false;
    link.SendCommand("Q", 0);
    EXPECT_EQ(Collect(), "");
}

TEST_F(EngineAndDevice, ExchangeCommandGetsItsPlusAfterRefusalsAndRetries) {
    AckDevice& dev = Use(2);
    link.StartScrambler();
    ASSERT_EQ(dev.Steps(), 1u);  // the hand-shake
    dev.SetScript("-?");
    uint32_t start = clock.NowMs();
    link.ExchangeCommand("P", false, 0);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_TRUE(host.questions.empty());
    // Two attempts ran out (1000 ms each); each retry restarted the scrambler first.
    uint32_t took = clock.NowMs() - start;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 2300u);
    int commands = 0, handshakes = 0;
    for (const Request& r : dev.Log()) {
        if (r.body == Bytes{'P'}) ++commands;
        if (!r.body.empty() && r.body[0] == 0xC4) ++handshakes;
    }
    EXPECT_EQ(commands, 3);
    EXPECT_EQ(handshakes, 3);
}

TEST_F(EngineAndDevice, ADelayedAnswerStillCountsWithinTheWait) {
    for (uint32_t delay : {0u, 500u, 990u}) {
        FaultPlan plan;
        plan.replyDelayMs = delay;
        AckDevice& dev = Use(313, plan);
        uint32_t start = clock.NowMs();
        link.ExchangeCommand("P", false, 0);
        EXPECT_FALSE(run.AbortFlag) << delay;
        EXPECT_EQ(dev.Steps(), 1u) << delay;
        uint32_t took = clock.NowMs() - start;
        EXPECT_GE(took, delay);
        EXPECT_LE(took, delay + 10);
    }
}

TEST_F(EngineAndDevice, ADeviceThatLosesPowerLeavesTheProgramAskingToRetry) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "powered off");
        FaultPlan plan;
        (unplug ? plan.unplugAtStep : plan.powerOffAtStep) = 2;
        AckDevice& dev = Use(313, plan);
        run = RunControl{};
        run.DeviceType = 313;
        run.LinkSource = 1;
        host.questions.clear();
        link.ExchangeCommand("A", false, 0);
        ASSERT_FALSE(run.AbortFlag);
        link.ExchangeCommand("B", false, 0);  // no answer: four attempts, then the question
        EXPECT_TRUE(run.AbortFlag);
        EXPECT_TRUE(run.StopPressed);  // "No" was the scripted answer
        ASSERT_EQ(host.questions.size(), 1u);
        EXPECT_EQ(host.questions[0], "Error - try again ?");
        EXPECT_EQ(dev.Steps(), 2u);  // nothing after the step reached the device
        EXPECT_EQ(line.Plugged(), !unplug);
        EXPECT_EQ(dev.Powered(), unplug);
        if (unplug) line.Plug();
    }
}

TEST_F(EngineAndDevice, ExchangesSurviveANoisyLine) {
    FaultPlan plan;
    plan.seed = 2024;
    plan.toDevice.corrupt = 0.01;
    plan.toProgram.corrupt = 0.01;
    plan.toDevice.insert = 0.005;
    AckDevice& dev = Use(2, plan);
    link.StartScrambler();
    host.boxAnswers.assign(10, BoxAnswer::Yes);
    for (int i = 0; i < 60; ++i) {
        Bytes body(40, static_cast<uint8_t>(i));
        body[0] = 0x83;
        link.ExchangeCommand(Str(body), false, 0);
        ASSERT_FALSE(run.AbortFlag) << i;
    }
    // The noise cost retries (a retry restarts the scrambler), never a wrong command.
    EXPECT_GT(line.ToDeviceFaultCounts().corrupted, 0u);
    EXPECT_GT(dev.Reader().Rejected(), 0u);
    for (const Request& r : dev.Log())
        if (!r.body.empty() && r.body[0] == 0x83) {
            EXPECT_EQ(r.body.size(), 40u);
        }
}

TEST_F(EngineAndDevice, DevicesOnOneBusAnswerOnlyTheirOwnAddress) {
    // Two expanders on one RS-485 line, each with its own answer.
    for (uint16_t type : {199, 159, 225}) {
        SCOPED_TRACE(type);
        AckDevice& first = Use(type);
        first.MutableOptions().busAddress = 5;
        first.SetScript("-");
        DeviceOptions o = first.Options();
        o.busAddress = 6;
        AckDevice second(o);
        line.Attach(second);
        for (uint16_t address : {6, 5, 7}) {
            state.BusAddress = address;
            link.SendCommand("I", 0);
            EXPECT_EQ(Collect(), address == 6 ? "+" : address == 5 ? "-" : "") << address;
        }
        EXPECT_EQ(first.Steps(), 1u);
        EXPECT_EQ(second.Steps(), 1u);
        line.Detach(second);
    }
}

TEST_F(EngineAndDevice, PowerComingBackRestartsTheLoaderWithoutItsScrambler) {
    AckDevice& dev = Use(2);
    link.StartScrambler();
    link.ExchangeCommand("A", false, 0);
    ASSERT_FALSE(run.AbortFlag);
    EXPECT_TRUE(dev.Reader().ScramblerOn());
    dev.PowerOff();
    dev.PowerOn(*line.LinkOf(dev));
    EXPECT_FALSE(dev.Reader().ScramblerOn());
    // The program still scrambles: the first attempt is lost, the retry starts
    // the scrambler again and gets through.
    link.ExchangeCommand("B", false, 0);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_TRUE(host.questions.empty());
    EXPECT_EQ(dev.Log().back().body, Bytes{'B'});
    EXPECT_GE(dev.Reader().Rejected(), 1u);
}

TEST_F(EngineAndDevice, GapWriteSendsTheLastByteLaterAndDropsWhatCameMeanwhile) {
    AckDevice& dev = Use(199);
    dev.afterScript = AckAnswer::Silent;
    line.LinkOf(dev)->Send({'x', 'y'}, 20);  // arrives during the gap
    link.SendFrame("Z", 200);
    Settle();
    const auto& got = line.ReceivedByDevice();
    ASSERT_EQ(got.size(), 9u);  // FF FF 00 00 02 FF 'Z' sum sum
    // Eight bytes back to back, then the last one 200 ms after they were written.
    EXPECT_LT(got[7].atUs - got[0].atUs, 1000u);
    EXPECT_NEAR(static_cast<double>(got[8].atUs - got[0].atUs), 200000.0, 1000.0);
    ASSERT_EQ(dev.Log().size(), 1u);
    EXPECT_EQ(dev.Log()[0].body, Bytes{'Z'});
    EXPECT_EQ(Collect(), "");
}

}  // namespace
}  // namespace isp::sim
