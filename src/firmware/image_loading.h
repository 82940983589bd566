#pragma once
#include <cstdint>
#include <string>

#include "firmware/catalogue.h"
#include "firmware/container.h"
#include "firmware/identification.h"
#include "firmware/working_image.h"

namespace isp {

class Host;
class OwnExecutable;
class Settings;
struct RunControl;
struct MainOptions;
struct WindowState;
struct AppState;

// What the last load found out about the image in the working image.
struct LoadedImage {
    // The type under which the image is filed: the one its own record names, not
    // changed by the device choice or by OVERWRITE.
    uint16_t CatalogueType = 0;
    uint16_t LastChosenType = 0;  // last pick of the device choice
    bool OverwriteMode = false;
    Identity Id;                  // version, record device type, language
    bool Crystal24MHz = false;    // 32 and 64 KiB builds: a 24 MHz crystal
    ImageSizeClass SizeClass = 0; // class of a sized image, 0 for record kinds
    std::string VersionText;      // " v1.23 2012-03-01" or " ???"
    std::string ImageCaption;     // device caption, CR LF, VersionText
    std::string ProcessorSuffix;  // of the caption, shown after it
    bool VersionLabelLocked = false;  // the version label keeps its group caption
    uint8_t ModuleAddress = 255;      // the run's module address; 255 = automatic
    bool FromSlot = false;            // the last load came from a catalogue slot
};

class ContainerPreload;

// Everything of the firmware store a session owns.
struct FirmwareStore {
    WorkingImage Image;
    LoadedImage Loaded;
    Catalogue Cat;
    RecordNames Names;  // set by every record parse; stands in for unknown captions
    // The container being read while the program starts, which the catalogue
    // takes over; owned by the program's main, none in tests.
    ContainerPreload* Preload = nullptr;
};

// The group captions of the version label: one name for a product group whose
// images the program carries together.
namespace group_caption {
inline constexpr const char* kExpanders = "VALTRIX expanders (RS-485)";
inline constexpr const char* kQuandero = "QUANDERO";
inline constexpr const char* kValtrix2 = "VALTRIX 2";
inline constexpr const char* kReaders = "Readers";
inline constexpr const char* kTimbaPlus = "TIMBA Plus";
inline constexpr const char* kLanmPlus = "LANM-1 Plus";
inline constexpr const char* kG1 = "ARVEN";   // wireless controllers and keypads
inline constexpr const char* kG2 = "HESTA";   // control panel and keypad
inline constexpr const char* kG3 = "MERAN";   // radio monitoring receivers
inline constexpr const char* kG4 = "BRENNA";  // control panels, keypads, communicators
inline constexpr const char* kG5 = "SOLVIK";  // control panels and keypads
inline constexpr const char* kG6 = "DORELL";  // control panel, keypad, Ethernet module
}  // namespace group_caption

// The factory mode: the marker file named by the settings holds exactly the 9
// bytes of the factory access code. No access code in the settings means no
// factory mode. Read afresh at every query.
bool FactoryMode(const Settings& settings);

// Puts firmware images into the working image and keeps the catalogue. One per
// use; it holds only references to the session's state and the outside world.
class FirmwareLoader {
public:
    FirmwareLoader(FirmwareStore& store, RunControl& run, MainOptions& options, WindowState& window,
                   AppState& app, Host& host, const Settings& settings, OwnExecutable& exe)
        : store_(store), run_(run), options_(options), window_(window), app_(app), host_(host),
          settings_(settings), exe_(exe) {}

    // Loads an image: the resource `name` of total size `size` when a name is
    // given; else the catalogue slot of `type` (the default type when 0 and the
    // catalogue is built); else container block run.CatalogueIndex. Identifies
    // it, asks for the device when the image names none, sets the caption, the
    // version label and the catalogue. False only when the load failed ("File
    // read error"); a block that does not exist, a type requested while
    // CatalogueIndex exceeds the slot count and a cancelled device choice return
    // true, and the caller looks at ImageSourcePath and DeviceType.
    bool OpenFile(const std::string& name, int32_t size, int32_t unused, int16_t type);

    // Reads every container block in turn, files the images, builds the choice
    // list and checks the product groups. May request the end of the program.
    void ReadFiles();

    bool FactoryMode() const { return isp::FactoryMode(settings_); }

private:
    enum class Outcome { Loaded, Failed, NoBlock, Cancelled };
    Outcome Open(const std::string& name, int32_t size, int16_t type);
    // ---- the steps of Open ----
    // Reads the resource `name` of `size` bytes into the working image.
    Outcome ReadResource(const std::string& name, int32_t size);
    // Reads a carried image: from the catalogue slot of `requested` (or of the
    // default type) once the catalogue is built, else container block
    // run.CatalogueIndex. `slot` is the slot it came from, if any.
    Outcome ReadCarried(int16_t requested, const FirmwareSlot*& slot);
    // The slot of `requested`, with its length and kind in the working image.
    Outcome PickSlot(int16_t requested, const FirmwareSlot*& slot);
    // Forgets the device type and label of the previous image; false when a
    // sized image has a length of no known size class.
    bool ForgetPreviousImage();
    // Version, record device type and crystal of the image in the working image.
    void Identify(bool fromSlot);
    // OVERWRITE in factory mode keeps the device chosen last; an image that
    // names no device asks for one. False when that choice was cancelled.
    bool SettleDeviceType();
    // Caption, presence, version label, and the catalogue while it is built.
    void Register();
    bool ChooseDevice();
    void SetLabel(const std::string& text);
    void LockedLabel(const std::string& text);
    void UpdateLabel(bool fromSlot);
    void File(bool doubly);
    void EndProgram(const char* message);

    // While ReadFiles runs: the container read ahead, and the payload of the
    // block just loaded, which File() keeps in its slot without another copy.
    ContainerBlocks* blocks_ = nullptr;
    PayloadBytes loadedPayload_;

    FirmwareStore& store_;
    RunControl& run_;
    MainOptions& options_;
    WindowState& window_;
    AppState& app_;
    Host& host_;
    const Settings& settings_;
    OwnExecutable& exe_;
};

// The device-choice list: every type with a caption of its own, caption and
// processor suffix, sorted as the drop-down list shows them.
std::vector<ChoiceItem> DeviceChoiceItems();

// The version text of an image: " v" and the version of a recorded image, " v"
// and the four version characters of a fingerprinted build, else " ???".
std::string VersionTextOf(const VersionInfo& version);

// The modem rule: an old firmware of the dual-modem communicator drives only the
// older modem, so its caption names only that one.
std::string ApplyModemRule(const std::string& caption, const VersionInfo& version);

}  // namespace isp
