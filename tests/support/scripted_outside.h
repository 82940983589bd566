#pragma once
#include "core/settings.h"
#include "platform/clock.h"
#include "support/fake_serial_backend.h"
#include "support/scripted_host.h"

namespace isp::test {

// The outside world a link or a session stands on in a test without a device:
// a virtual clock, a scripted host whose event pump advances it, a fake serial
// line and settings the test fills in. A fixture takes it as its first base, so
// that it exists before the link or session built over it.
struct ScriptedOutside {
    VirtualClock clock{1000};
    ScriptedHost host{&clock};
    FakeSerialBackend serial;
    Settings settings;
};

}  // namespace isp::test
