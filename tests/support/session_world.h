#pragma once
#include <string>

#include "engine/context.h"
#include "engine/session.h"
#include "link/tamrs.h"
#include "platform/own_executable.h"
#include "support/scripted_outside.h"

namespace isp::test {

// A session and its context as a front end wires them, over the scripted
// outside world: the serial port component on the fake line, no USB, and a
// program file `Exe` made from `exePath` (a FileExecutable that does not exist
// carries no firmware).
template <typename Exe = FileExecutable>
class SessionWorld : protected ScriptedOutside {
protected:
    explicit SessionWorld(std::string exePath = "/nonexistent/isp")
        : rs(serial, clock, host, settings), exe(std::move(exePath)), ctx{session, host, clock, settings, rs, nullptr, exe} {}

    Session session;
    TAMRS rs;
    Exe exe;
    Context ctx;
};

}  // namespace isp::test
