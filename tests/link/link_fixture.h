#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/link_world.h"
#include "support/scripted_outside.h"

namespace isp::test {

// Invented peer values for these tests only; the expected frames below were
// worked out with them.
inline constexpr const char* kLinkTestSettings = R"(
[peer]
scramble_addend   = 0x5A3C96E1
scrambler_advance = 0x00C0FFEE
)";

inline std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

inline std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (!r.empty()) r += ' ';
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// A link over a fake serial line on a virtual clock, with a scripted host whose
// event pump advances the clock.
class LinkTest : public ::testing::Test, protected ScriptedOutside, protected LinkWorld {
protected:
    LinkTest() : LinkWorld(serial, clock, host, settings) {
        std::string error;
        EXPECT_TRUE(settings.LoadText(kLinkTestSettings, "link-test", error)) << error;
        rs.PortName = "/dev/fake0";
        EXPECT_TRUE(rs.RSinitbps(115200, 'N'));
        serial.writes.clear();
    }

    // Feeds the bytes to the line and collects everything the receiver delivers.
    std::string Feed(const std::string& bytes) {
        serial.Receive(bytes);
        std::string out;
        uint8_t b;
        for (size_t i = 0; i < bytes.size() + 4; ++i)
            if (link.ReceiveByte(b)) out.push_back(static_cast<char>(b));
        while (link.ReceiveByte(b)) out.push_back(static_cast<char>(b));
        return out;
    }

    // The device of the test: its type, and the framing the run driver chooses
    // for it (its own loader kind, the port options as they stand).
    void UseType(uint16_t type) {
        run.DeviceType = type;
        state.Framing = FramingOf(type, type, port.CBdirectRS.checked);
    }

};

}  // namespace isp::test
