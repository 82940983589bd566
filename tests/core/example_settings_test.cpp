// The example settings file that is installed with the program.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "core/settings.h"

namespace isp {
namespace {

std::string Example() {
    std::ifstream f(ISP_SOURCE_DIR "/data/isp.toml.example");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ExampleSettings, LoadsAsItStandsAndHoldsNoSharedValue) {
    Settings s;
    std::string error;
    ASSERT_TRUE(s.LoadText(Example(), "isp.toml.example", error)) << error;
    EXPECT_FALSE(s.FactoryAccessCode());
    for (const char* key : {"scramble_addend", "scrambler_advance", "seed_state", "random_check_start_8004",
                            "random_check_start_10004"})
        EXPECT_FALSE(s.PeerNumber(key)) << key;
    EXPECT_FALSE(s.PeerText("transfer_key"));
}

// A user fills the file in by removing the '#' before a key: every key line
// shown is then valid as it is written.
TEST(ExampleSettings, EveryKeyLineShownIsValidOnceUncommented) {
    std::istringstream in(Example());
    const std::regex keyLine(R"(^# ("?[A-Za-z0-9_.]+"?\s*=.*)$)");
    std::string text, line;
    int keys = 0;
    for (std::smatch m; std::getline(in, line);) {
        if (std::regex_match(line, m, keyLine)) {
            line = m[1];
            ++keys;
        }
        text += line + "\n";
    }
    EXPECT_GE(keys, 10);
    Settings s;
    std::string error;
    ASSERT_TRUE(s.LoadText(text, "filled", error)) << error;
    EXPECT_EQ(s.ResolvePort("COM3"), "/dev/ttyUSB0");
    EXPECT_EQ(s.FactoryMarkerFile(), "/etc/isp/factory.cfg");
}

}  // namespace
}  // namespace isp
