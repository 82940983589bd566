// The device's end of the enciphered frames against the program's, over the
// virtual line: the device reads what SecureSend wrote, and SecureReceive reads
// what the device answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_control.h"
#include "core/settings.h"
#include "firmware/secure_frames.h"
#include "link/link.h"
#include "link/peer_settings.h"
#include "link/port_options.h"
#include "link/tamrs.h"
#include "sim/secure_peer.h"
#include "sim/virtual_line.h"
#include "support/test_settings.h"
#include "support/scripted_host.h"

namespace isp::sim {
namespace {

// Answers each request with the request reversed, and keeps what it heard.
class ReversingDevice : public SimDevice {
public:
    explicit ReversingDevice(SecurePeer peer) : peer_(std::move(peer)) {}
    void OnByte(uint8_t b, DeviceLink& link) override {
        // False until a whole frame has been accepted, so a frame that does not decipher leaves
        // requests untouched and gets no answer.
        if (!peer_.OnByte(b)) return;
        requests.emplace_back(peer_.Request());
        std::string answer(peer_.Request().rbegin(), peer_.Request().rend());
        peer_.Answer(answer, link, 5);
    }
    std::vector<std::string> requests;

private:
    SecurePeer peer_;
};

class SecureExchange : public ::testing::Test {
protected:
    SecureExchange()
        : settings(test::TestSettings()),
          host(&clock),
          line(clock),
          rs(line.ProgramEnd(), clock, host, settings),
          link(state, run, port, host, clock, rs, settings, nullptr) {
        // The source, type and port name are set before RSinitbps, which is given only speed and
        // parity and so relies on the name being there.
        run.LinkSource = 1;
        run.DeviceType = 146;
        rs.PortName = VirtualLine::kDefaultPath;
        EXPECT_TRUE(rs.RSinitbps(19200, 'N'));
    }

    // Members are constructed in the order declared here, whatever the initialiser list says. The
    // clock must come before host, line and rs, and link last, since it is handed nearly all the
    // others.
    const Settings& settings;
    VirtualClock clock{5000};
    test::ScriptedHost host;
    VirtualLine line;
    TAMRS rs;
    LinkState state;
    RunControl run;
    PortOptions port;
    Link link;
};

TEST_F(SecureExchange, DeviceDeciphersTheProgramsFrameAndTheProgramItsAnswer) {
    std::string error;
    auto peer = SecurePeer::FromSettings(settings, error);
    ASSERT_TRUE(peer) << error;
    ReversingDevice device(std::move(*peer));
    line.Attach(device);
    auto key = LoadTransferKey(settings, host, run);
    ASSERT_TRUE(key);
    // A fixed seed gives the same random bytes on each run, so a failure can be repeated.
    std::minstd_rand generator(7);
    const RandomByteSource random = RandomBytesFrom(generator);

    // The explicit length 5 keeps the zero bytes; without it the string would end after FF. The
    // device returns this payload as 00 00 00 00 FF.
    for (const std::string& payload : {std::string("\xFF\0\0\0\0", 5), std::string(), std::string(40, 'q')}) {
        ASSERT_TRUE(SecureSend(link, *key, payload, random));
        EXPECT_EQ(SecureReceive(link, run, *key), std::string(payload.rbegin(), payload.rend()));
    }
    // The empty payload needs this check: its answer is an empty string, which SecureReceive also
    // returns when no answer comes. The list of requests shows that the frame did arrive.
    EXPECT_EQ(device.requests,
              (std::vector<std::string>{std::string("\xFF\0\0\0\0", 5), std::string(), std::string(40, 'q')}));
    // The device is a local and goes away before the fixture's line, so it is taken off first.
    line.Detach(device);
}

TEST_F(SecureExchange, AProgramFrameUnderAnotherKeyIsNotTaken) {
    TransferKey other{};
    other[0] = 1;
    std::string error;
    ReversingDevice device(*SecurePeer::FromSettings(settings, error));
    line.Attach(device);
    std::minstd_rand generator(7);
    // Success here says that the frame was sent, not that the device accepted it.
    ASSERT_TRUE(SecureSend(link, other, "hello", RandomBytesFrom(generator)));
    EXPECT_EQ(SecureReceive(link, run, other), "");
    EXPECT_TRUE(device.requests.empty());
    line.Detach(device);
}

TEST(SecurePeer, WithoutTheKeyNamesTheSetting) {
    Settings none;
    std::string error;
    // A default-constructed Settings holds no key. The caller gets an empty result and the reason
    // in error, whose exact wording is part of the check.
    EXPECT_FALSE(SecurePeer::FromSettings(none, error));
    EXPECT_EQ(error, "Setting [peer] transfer_key missing");
}

}  // namespace
}  // namespace isp::sim
