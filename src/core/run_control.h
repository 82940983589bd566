#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace isp {

// Exit-code results (low byte of the exit code).
enum ExitResult : uint8_t {
    kExitNothing = 0,        // nothing was attempted
    kExitNoFirmware = 1,     // no image loaded, or the image has no device type
    kExitPortFailed = 2,     // the serial port could not be opened
    kExitNoDevice = 3,       // ended during or right after loader entry
    kExitError = 4,          // error, or an update was needed and not completed
    kExitSame = 5,           // the device already holds the same firmware
    kExitUpdated = 6,        // the device was updated
};

// Exit statuses of this program's own, outside the results above so that a
// caller never takes them for one (the values of the BSD sysexits convention).
inline constexpr uint8_t kExitUsage = 64;   // a bad command line: unknown option, invalid port word
inline constexpr uint8_t kExitConfig = 78;  // a bad settings file, or a setting the run needs is missing

// Which per-question counter AskUser uses; one per yes/no question of the run.
constexpr size_t kAnswerCounterCount = 11;

// Run-control state shared by the main window, the Program command and the run.
// Everything starts at zero.
struct RunControl {
    int32_t PortArgument = 0;
    bool PortArgumentValid = false;
    bool AutoMode = false;
    bool ExitWhenDone = false;
    bool RestoreDefaults = false;
    bool TerminateAfterRun = false;
    bool StopPressed = false;
    bool AbortFlag = false;
    uint32_t TimeoutMs = 0;
    bool LoaderEntered = false;
    uint8_t LinkSource = 0;  // 0 USB link / none, 1 COM port from the dialog, 2 serial port in place of "&USB"
    uint16_t CatalogueIndex = 0;
    int16_t ChosenSlot = 0;
    std::array<uint8_t, kAnswerCounterCount> AnswerCounters{};
    std::array<uint8_t, 13> RunTag{};  // length byte 12, then 12 random bytes
    uint32_t RegionCode = 0;
    uint16_t KeepAliveTicks = 0;
    std::string ImageSourcePath;  // non-empty while an image is loaded
    uint16_t DeviceType = 0;
    uint32_t ExitCode = 0;  // low byte: ExitResult; second byte: RegionCode

    uint8_t Result() const { return static_cast<uint8_t>(ExitCode & 0xFF); }
    void SetResult(uint8_t r) { ExitCode = (ExitCode & ~0xFFu) | r; }
    // The Stop command: every wait loop notices it on its next pass.
    void Stop() { TimeoutMs = 0; AbortFlag = true; StopPressed = true; }
};

// Options of the main window that the run reads (check boxes), kept by the
// session so that the engine never touches a widget.
struct MainOptions {
    bool ManualChoiceOffered = false;  // "&Manual firmware select" may be shown
    bool ManualSelect = false;         // CBman checked
    bool DoNotScan = false;            // CBdonotscan checked
    bool UsbLink = false;              // the chosen link is USB
};

}  // namespace isp
