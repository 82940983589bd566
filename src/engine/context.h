#pragma once

namespace isp {

struct Session;
class Host;
class Clock;
class Settings;
class TAMRS;
class HidBackend;
class OwnExecutable;

// What a run works with besides its state: the front end's host, the clock, the
// settings, the serial port component and the USB backend, and the program's own
// file. Created by the front end; the engine holds it by reference.
struct Context {
    Session& session;
    Host& host;
    Clock& clock;
    const Settings& settings;
    TAMRS& rs;
    HidBackend* hid;       // none where USB is not available
    OwnExecutable& exe;
};

}  // namespace isp
