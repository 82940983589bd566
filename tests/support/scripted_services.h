#pragma once
#include <cstdint>
#include <string>

#include "app/shell/run_services.h"
#include "engine/context.h"
#include "engine/session.h"

namespace isp::test {

// The subsystems below the shell for tests that script the image loading and
// the run themselves (OpenFile, Programowanie): the catalogue is never read, the
// timer, the USB list and the information command do nothing, and the current
// directory stays where it is.
class ScriptedServices : public RunServices {
public:
    explicit ScriptedServices(Context& ctx) : ctx_(ctx) {}

    void ReadFiles() override {}
    void KeepAlive() override {}
    void HidChange() override {}
    void ReleaseHidDevice() override {}
    bool Carries(uint16_t type) override { return ctx_.session.firmware.Cat.Presence.Has(type); }
    void IinfoClick() override {}
    void EnterProgramFolder() override {}

protected:
    Context& ctx_;
};

}  // namespace isp::test
