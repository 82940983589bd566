#pragma once
#include <cstdint>
#include <string>

namespace isp {

struct Context;

// What the main window's commands call in the subsystems below them: the
// firmware catalogue and image loading, the programming run, the keep-alive
// step of the link, the USB device list, the information command. Subsystems
// (subsystems.h) is the program's own; the contracts below are what the shell
// relies on, and what scripted stand-ins in the shell's tests honour.
class RunServices {
public:
    virtual ~RunServices() = default;

    // Builds the catalogue of carried images, once, at start-up. Sets
    // options.ManualChoiceOffered and may show Iinfo; may request termination
    // (catalogue errors).
    virtual void ReadFiles() = 0;

    // With an empty name, size 0, offset 0 and type 0: loads the image numbered
    // run.CatalogueIndex (or the catalogue's default image) and sets
    // ImageSourcePath, DeviceType and the version label. Nothing loaded leaves
    // ImageSourcePath empty.
    virtual void OpenFile(const std::string& name, uint32_t size, uint32_t offset, uint16_t type) = 0;

    // One programming run; returns when it ends. Sets the exit code,
    // LoaderEntered, TerminateAfterRun, and may set CatalogueIndex to 0 when no
    // image with that number exists.
    virtual void Programowanie() = 0;

    // The keep-alive step of the link, on every 100 ms tick (a no-op while
    // KeepAliveTicks is 0).
    virtual void KeepAlive() = 0;

    // Rebuilds the USB device list (the handler of the device-change event).
    virtual void HidChange() = 0;

    // If a USB device is chosen, detaches the input-report handler from it and
    // forgets it.
    virtual void ReleaseHidDevice() = 0;

    // The catalogue's presence flag of `type`: the program carries its firmware.
    virtual bool Carries(uint16_t type) = 0;

    // The information command: shows what the program carries.
    virtual void IinfoClick() = 0;

    // Makes the folder of the program's own executable the current directory
    // (where the expander file server finds its files).
    virtual void EnterProgramFolder() = 0;
};

}  // namespace isp
