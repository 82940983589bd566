#pragma once
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "sim/virtual_line.h"
#include "support/link_world.h"
#include "support/scripted_host.h"
#include "support/test_settings.h"

namespace isp::test {

// What the program's link and a simulated device share in-process: the test
// settings, a virtual clock, a scripted host whose event pump advances it, and
// the virtual line between them.
struct SimLineParts {
    const Settings& settings = TestSettings();
    VirtualClock clock{5000};
    ScriptedHost host{&clock};
    sim::VirtualLine line{clock};
};

// The program's link on the program's end of the virtual line, its port chosen;
// the test attaches a device to the line.
class SimLinkWorld : protected SimLineParts, protected LinkWorld {
protected:
    SimLinkWorld() : LinkWorld(line.ProgramEnd(), clock, host, settings) { rs.PortName = sim::VirtualLine::kDefaultPath; }

    // Everything the program's receiver delivers within `ms`.
    std::string Collect(uint32_t ms = 100) {
        std::string out;
        for (uint32_t i = 0; i <= ms; ++i) {
            uint8_t b;
            while (link.ReceiveByte(b)) out.push_back(static_cast<char>(b));
            if (i < ms) clock.Advance(1);
        }
        return out;
    }
};

}  // namespace isp::test
