#pragma once

namespace isp {

// One check box of the port dialog as the run sees it.
struct CheckOption {
    bool checked = false;
    bool visible = true;
    // Ticked and on show: several options count only then.
    bool On() const { return checked && visible; }
};

// The options of the port dialog. They belong to the session, not to a widget:
// the dialog shows and edits them, the run reads them, and they keep their
// state from one run to the next.
struct PortOptions {
    CheckOption CBslow;               // "&Slow mode": the run's slow variants
    CheckOption CBrst;                // "&Restart": catch the loader while the device restarts
    CheckOption CBrs485;              // "Us&e RS-485": the link runs over an RS-485 converter
    CheckOption CBdirectRS{false, false};  // "&Direct connection": no converter envelope
    CheckOption CBlogging{false, false};   // "Lo&gging": always hidden and unchecked
    CheckOption CBnoencryption{false, false};       // "No encry&ption": always hidden and unchecked
    CheckOption CBvaltrix2expanders{false, false};  // "&VALTRIX 2 expanders": serve expander files
};

}  // namespace isp
