#pragma once
#include "core/run_control.h"
#include "link/link.h"
#include "link/link_state.h"
#include "link/port_options.h"
#include "link/tamrs.h"

namespace isp::test {

// The device link as the engine holds it, over a serial line, clock, host and
// settings the test provides: the serial port component, the link state, run
// control, the port dialog's options and the Link over them. A serial port
// counts as chosen (LinkSource 1). A fixture takes it as a base after the base
// that owns what it is built over.
class LinkWorld {
protected:
    LinkWorld(SerialBackend& serial, Clock& clock, Host& host, const Settings& settings, HidBackend* hid = nullptr)
        : rs(serial, clock, host, settings), link(state, run, port, host, clock, rs, settings, hid) {
        run.LinkSource = 1;
    }

    TAMRS rs;
    LinkState state;
    RunControl run;
    PortOptions port;
    Link link;
};

}  // namespace isp::test
