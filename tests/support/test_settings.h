#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "link/peer_settings.h"

namespace isp::test {

// The invented values the program and the simulator share in tests
// (data/test-settings.toml), read once.
inline const Settings& TestSettings() {
    static const Settings settings = [] {
        Settings s;
        std::string error;
        EXPECT_TRUE(s.LoadFile(ISP_TEST_SETTINGS, error)) << error;
        return s;
    }();
    return settings;
}

inline uint32_t TestScrambleAddend() { return PeerU32(TestSettings(), peer::kScrambleAddend).value_or(0); }

}  // namespace isp::test
