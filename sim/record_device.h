#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_kinds.h"
#include "sim/faults.h"
#include "sim/framed_device.h"

namespace isp {
class Settings;
}

namespace isp::sim {

// One loader ("ISP module") of a device whose firmware images carry version
// records: it keeps the data blocks written to it from address 0 upward and
// answers as firmware/record_images.h says ("W" the last 64 bytes of its data,
// "I" their CRC-32). A device has one to three of them: the main unit, and the
// units behind it reached by routing (0xE1, 0xE2).
struct RecordUnitConfig {
    uint32_t blocks = 16;           // the firmware's data blocks (128 bytes each)
    std::string loaderVersion = "1.07";
    char replyKind = 'W';           // identification reply: 'W', 'Y', 'L' or 'V'
    int model = -1;                 // the model in the reply; -1: the device's type
    uint8_t variant = 255;          // 'L' replies
    std::vector<uint8_t> region;    // loaders from 5.00: the 8 region bytes (empty: none set)
    uint32_t eraseMs = 20;          // an erase (answered "+" when it is done)
    // A long operation (the erase) is not answered: the unit is busy and silent
    // for busyMs and then answers its identification again. Never: it stays
    // silent from then on (a unit that stopped answering).
    bool answersLongByIdentification = false;
    uint32_t busyMs = 1500;
    bool neverAgain = false;
};

// How the device's application lets the program into the loader.
enum class RecordTrigger : uint8_t {
    None,          // the device is in its loader already (caught at restart)
    ResetRequest,  // the panels: 0xFE 0x00 and the guard value, a challenge, its complement
    Phrase,        // a phrase (or jump command) of [peer.phrase]
    LoaderRequest, // its USB side is asked for the loader by a special line speed
};

struct RecordDeviceConfig {
    uint16_t type = 166;
    std::vector<RecordUnitConfig> units = {RecordUnitConfig{}};
    bool startsInLoader = false;       // else its application runs
    RecordTrigger trigger = RecordTrigger::None;
    std::string phraseKey;             // Phrase: the [peer.phrase] key (default: the type)
    // The application answers "Y" (with its own, short, identification).
    bool applicationAnswers = true;
    // On the way to its loader the device leaves the bus: its port disappears
    // after goneAfterMs and comes back goneForMs later.
    bool reenumerates = false;
    uint32_t goneAfterMs = 100;
    uint32_t goneForMs = 3500;
    // The text the application sends when it jumps (some loaders are ready at
    // once), and the loader's answer to "Start ISP mode"; empty: none.
    std::string readyText;
    // The device completes its firmware itself after the restart: the blocks
    // written go to a staging area, and the restart copies them into place in
    // secondStageMs, during which it answers nothing (and, with
    // leavesBusWhileUpdating, its port is away). Then it says `doneText` on the
    // line and its loader waits.
    bool secondStage = false;
    uint32_t secondStageMs = 5000;
    bool leavesBusWhileUpdating = false;
    std::string doneText;
};

// The device of `type` as its row of the simulator's family table plays it
// (sim/families.cpp): how its application lets the program in, whether it
// leaves the bus on the way, what runs when it starts. Its loaders are units
// of `units` with the defaults above. An unknown type: a device in its loader.
RecordDeviceConfig RecordConfigFor(uint16_t type, size_t units = 1);

// A device of the record kinds on a serial line (or a USB serial port): the
// control panels of several units (CRC-32 frames with routes, identification
// polling, the guarded reset request, re-enumeration), the module behind them,
// the modules that complete their firmware by themselves, and the devices that
// come back as a new USB serial port when they jump to their loader.
class RecordDevice : public FramedDevice {
public:
    enum class Mode {
        Application,  // the firmware runs
        Leaving,      // on its way to the loader, about to leave the bus
        Gone,         // off the bus
        Loader,       // the loader serves commands
        Updating,     // completing the firmware after the restart
    };

    // nullptr with `error` when a setting the device plays is missing (named by
    // its key, never its value) or the configuration cannot be played.
    static std::unique_ptr<RecordDevice> Make(const RecordDeviceConfig& config, const Settings& settings,
                                              std::string& error, const FaultPlan& plan = {});

    // The firmware in unit `u`, as if written long ago; its blocks as they are now.
    void Load(uint32_t u, const std::vector<uint8_t>& data);
    const std::vector<uint8_t>& Flash(uint32_t u) const { return units_.at(u).flash; }
    size_t Units() const { return units_.size(); }
    RecordUnitConfig& UnitConfig(uint32_t u) { return units_.at(u).cfg; }

    Mode CurrentMode() const { return mode_; }
    // The restart after a write: the device completes its firmware (tests of
    // the second stage on its own start it here).
    void StartSecondStage(DeviceLink& link);

    // ---- what a test looks at ----
    int resetRequests = 0, resets = 0, restarts = 0, identifications = 0, erases = 0, writes = 0;
    int applicationPolls = 0, secondStages = 0;
    std::vector<std::vector<uint8_t>> eraseLists;  // the lists after each erase command, by arrival
    std::vector<int> blankCheckArguments;          // the byte after 0x95 (-1: none)

    // SimDevice
    void OnByte(uint8_t b, DeviceLink& link) override;
    void OnLineSettings(uint32_t baud, SerialBackend::Parity parity, DeviceLink& link) override;
    void OnTime(DeviceLink& link) override;
    std::optional<uint32_t> NextWakeMs() const override;

protected:
    // Power comes back: a device without another way in is caught in its loader.
    void OnPowerUp(DeviceLink& link) override;

private:
    struct Unit {
        RecordUnitConfig cfg;
        std::vector<uint8_t> flash;    // what it holds (erased: 0xFF)
        std::vector<uint8_t> staging;  // second-stage devices: what was written
        bool staged = false;           // something was erased or written since the last restart
        uint32_t busyUntil = 0;
        bool busy = false;
        bool dead = false;
    };

    RecordDevice(const RecordDeviceConfig& config, const DeviceOptions& options, const FaultPlan& plan);

    bool Serve(const Request& r, Responder& out);
    bool ServeApplication(const Request& r, Responder& out);
    bool ServeUnit(Unit& unit, const Request& r, Responder& out);
    void Answer(const Request& r, Responder& out, const std::vector<uint8_t>& data);
    std::vector<uint8_t> Identity(const Unit& unit);
    void JumpToLoader(DeviceLink& link);
    void EnterLoader();
    void At(uint32_t ms, std::function<void(DeviceLink&)> what);

    RecordDeviceConfig cfg_;
    std::vector<Unit> units_;
    std::vector<uint8_t> phrase_;
    std::vector<uint8_t> guard_;
    std::array<uint8_t, 4> challenge_{};  // what the panel answered the reset request with
    bool challenged_ = false;
    std::vector<uint8_t> tail_;
    // A write arriving byte by byte on an unframed line.
    std::vector<uint8_t> plainCommand_;
    static constexpr size_t kWriteCommandBytes = 1 + 3 + 128;
    // A device back on the bus after completing its firmware starts this long.
    static constexpr uint32_t kStartAfterReturnMs = 1500;
    static uint8_t WritePrefix(const Unit& unit);
    Mode mode_ = Mode::Application;
    FaultRandom random_;
    struct Event {
        uint32_t ms;
        std::function<void(DeviceLink&)> what;
    };
    std::vector<Event> events_;
    uint32_t nowMs_ = 0;
};

// isp-devsim's "record" device: --type=N and its options (--units, --start,
// --trigger, --link ...; see RecordOptionsHelp).
std::unique_ptr<SimDevice> MakeRecordDevice(const DeviceSpec& spec, const Settings& settings, std::string& error);
std::string_view RecordOptionsHelp();

}  // namespace isp::sim
