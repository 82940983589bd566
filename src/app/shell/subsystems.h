#pragma once
#include "app/shell/run_services.h"

namespace isp {

class FirmwareLoader;

// The subsystems below the main window's commands, over one session: the
// catalogue and image loading from the container appended to the program, the
// programming run, the link's keep-alive step, the information command.
class Subsystems final : public RunServices {
public:
    explicit Subsystems(Context& ctx) : ctx_(ctx) {}

    void ReadFiles() override;
    void OpenFile(const std::string& name, uint32_t size, uint32_t offset, uint16_t type) override;
    void Programowanie() override;
    void KeepAlive() override;
    void HidChange() override;
    void ReleaseHidDevice() override;
    bool Carries(uint16_t type) override;
    void IinfoClick() override;
    void EnterProgramFolder() override;

private:
    FirmwareLoader Loader();

    Context& ctx_;
};

}  // namespace isp
