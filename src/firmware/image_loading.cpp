/*
 * Loads firmware images carried in the program's own executable or in a program resource, and
 * builds the catalogue of them. Open is the common path: it reads into the shared working image,
 * identifies it, settles a device type, then registers caption and presence. ReadFiles runs Open
 * over the container blocks in turn and afterwards checks the product groups for completeness. The
 * steps pass their results through store_, run_ and window_, so their order matters. A
 * CatalogueIndex of 0 after Open tells ReadFiles to stop, and CatalogueBuilt decides whether an
 * image is also filed.
 */
#include "firmware/image_loading.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/host.h"
#include "core/run_control.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/window_state.h"
#include "firmware/container.h"
#include "firmware/container_preload.h"
#include "platform/own_executable.h"

namespace isp {

namespace {

constexpr const char* kFileReadError = "File read error";
constexpr const char* kNoSpace = "No space to load firmwares.";
constexpr const char* kDoublyDefined = "Doubly defined firmware.";
constexpr const char* kIncomplete = "Incomplete set of firmwares.";
constexpr const char* kChooseDevice = "Choose device";
constexpr const char* kChooseDeviceInfo = "Unknown firmware in file. Please choose device to continue.";

std::string Limit(std::string s) {
    if (s.size() > kMaxText) s.resize(kMaxText);
    return s;
}

std::string TrimTrailingSpaces(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Both ends of a range are included: {146, 148}, {152, 153} gives 146, 147, 148, 152, 153. The
// counter is wider than uint16_t, so a range ending at 65535 would still finish.
std::vector<uint16_t> TypeList(std::initializer_list<std::pair<uint16_t, uint16_t>> ranges) {
    std::vector<uint16_t> v;
    for (auto [a, b] : ranges)
        for (unsigned t = a; t <= b; ++t) v.push_back(static_cast<uint16_t>(t));
    return v;
}

// How the version label shows a product group whose images are present.
enum class LabelShape {
    Group,                    // group caption, CR LF, version text
    GroupWithSlots,           // with filled slots the group; else the image caption
    CaptionThenGroup,         // the image caption; with filled slots the group over it
    CaptionThenGroupNoVersion,  // the same, the group caption alone
};

// One row matches as soon as any of its types is present, so a row does not require a complete
// group.
struct LabelRow {
    std::vector<uint16_t> types;
    bool infoWithSlots;  // filled slots make the Info button visible
    LabelShape shape;
    std::string caption;
};

// The product groups of the version label, after the expanders and the slot
// rule; the first row whose types are present wins.
const std::vector<LabelRow>& LabelRows() {
    namespace g = group_caption;
    static const std::vector<LabelRow> rows = {
        {TypeList({{146, 148}, {152, 153}, {169, 175}, {241, 248}, {263, 269}}), true, LabelShape::GroupWithSlots, g::kQuandero},
        {{166, 167, 168}, false, LabelShape::GroupWithSlots, g::kValtrix2},
        {{190, 217, 286, 287, 290, 291, 294, 297, 311}, true, LabelShape::GroupWithSlots, g::kReaders},
        {{131, 154, 191}, false, LabelShape::Group, g::kTimbaPlus},
        {{135, 271, 292}, false, LabelShape::Group, g::kLanmPlus},
        {{157, 158, 256, 257}, true, LabelShape::Group, g::kG1},
        {{218, 219, 258, 259}, true, LabelShape::Group, std::string(g::kG1) + " (915 MHz)"},
        {{301, 302, 303, 304}, true, LabelShape::Group, std::string(g::kG1) + " (865 MHz)"},
        {{28, 176}, false, LabelShape::Group, g::kG2},
        {TypeList({{210, 214}, {249, 253}}), true, LabelShape::CaptionThenGroupNoVersion, g::kG3},
        {{5, 34, 99, 231}, true, LabelShape::CaptionThenGroup, g::kG4},
        {{39, 41, 100, 105, 261, 307, 308}, true, LabelShape::Group, g::kG5},
        {{26, 137, 232}, true, LabelShape::Group, g::kG6},
    };
    return rows;
}

const std::vector<uint16_t>& ExpanderTypes() {
    static const std::vector<uint16_t> t = TypeList({{193, 198}, {201, 207}});
    return t;
}

}  // namespace

// True when the marker file holds exactly the nine bytes of the configured access code. An unset
// code, a code of another length or a file that cannot be opened gives false.
bool FactoryMode(const Settings& settings) {
    const std::optional<std::string>& code = settings.FactoryAccessCode();
    if (!code || code->size() != 9) return false;
    std::FILE* f = std::fopen(settings.FactoryMarkerFile().c_str(), "rb");
    if (!f) return false;
    char buf[10];
    size_t n = std::fread(buf, 1, sizeof buf, f);  // a tenth byte means the file is too long
    std::fclose(f);
    return n == 9 && std::memcmp(buf, code->data(), 9) == 0;
}

std::vector<ChoiceItem> DeviceChoiceItems() {
    std::vector<ChoiceItem> items;
    for (unsigned t = 1; t <= 512; ++t) {
        // The caption table is asked only up to kMaxDeviceType; numbers above it, and types
        // without a caption, are left out of the list.
        const char* caption = t <= kMaxDeviceType ? TableCaption(static_cast<uint16_t>(t)) : nullptr;
        if (!caption) continue;
        items.push_back({std::string(caption) + std::string(ProcessorSuffixOf(static_cast<uint16_t>(t))),
                         static_cast<int>(t)});
    }
    // Sorting is by the shown text, and the stable sort keeps equal texts in order of their type
    // numbers.
    std::stable_sort(items.begin(), items.end(),
                     [](const ChoiceItem& a, const ChoiceItem& b) { return a.text < b.text; });
    return items;
}

std::string VersionTextOf(const VersionInfo& version) {
    std::string text = "???";
    if (version.Kind() == VersionKind::Fingerprinted) {
        // Major, point and the two minor digits; the crystal is not shown.
        text = "v" + std::string(version.Text().substr(0, 4));
    } else if (version.Kind() == VersionKind::Recorded) {
        text = "v" + std::string(version.Text());
    }
    return " " + TrimTrailingSpaces(text);
}

// Shortens "SIM300/SIM900" to "SIM300" for recorded versions that sort before "13 2012-03-01". The
// major digit is not compared.
std::string ApplyModemRule(const std::string& caption, const VersionInfo& version) {
    static constexpr std::string_view kBoth = "SIM300/SIM900";
    size_t at = caption.find(kBoth);
    if (at == std::string::npos || version.Kind() != VersionKind::Recorded) return caption;
    // Minor digits, a space and the date, from the third character of the text.
    std::string_view text = version.Text();
    // From "1.12 2012-05-01" this takes "12 2012-05-01", which sorts below the limit although its
    // date is later, because the minor digits come first. A text of two characters or fewer gives
    // an empty string, which also sorts below it.
    std::string_view since = text.size() > 2 ? text.substr(2, 13) : std::string_view{};
    if (!(since < std::string_view("13 2012-03-01"))) return caption;
    std::string out = caption;
    out.erase(at + 6, 7);  // "/SIM900"
    return out;
}

// Once locked, the label ignores further texts, including the empty one and the read error, until
// VersionLabelLocked is cleared.
void FirmwareLoader::SetLabel(const std::string& text) {
    if (!store_.Loaded.VersionLabelLocked) window_.Lver = text;
}

void FirmwareLoader::LockedLabel(const std::string& text) {
    // The text must be set before the lock, or SetLabel would refuse it. If the label is locked
    // already, the earlier text stays.
    SetLabel(text);
    store_.Loaded.VersionLabelLocked = true;
}

void FirmwareLoader::EndProgram(const char* message) {
    // The end is requested; the work in progress runs on, and any later box
    // closes at once.
    if (!app_.terminationRequested) host_.MessageBox(message, BoxKind::Info);
    // Set only after the box, because the flag is what suppresses later ones. Callers go on after
    // this call and have to check the flag themselves.
    app_.terminationRequested = true;
}

bool FirmwareLoader::ChooseDevice() {
    if (app_.terminationRequested) return false;
    int number = 0;
    // Cancelling, or a number outside 1 to kMaxDeviceType, leaves DeviceType and LastChosenType as
    // they were.
    if (!host_.ChooseItem(kChooseDevice, kChooseDeviceInfo, DeviceChoiceItems(), -1, number) || number <= 0 ||
        number > kMaxDeviceType)
        return false;
    run_.DeviceType = static_cast<uint16_t>(number);
    // Remembered beyond this image so that SettleDeviceType can reuse the choice in overwrite
    // mode.
    store_.Loaded.LastChosenType = run_.DeviceType;
    return true;
}

// Chooses the label from everything registered so far, not from the current image alone. Register
// sets the presence before this call but files the slot after it, so during the catalogue build
// the slots seen here belong to earlier images.
void FirmwareLoader::UpdateLabel(bool fromSlot) {
    const PresenceSet& present = store_.Cat.Presence;
    const LoadedImage& img = store_.Loaded;
    const bool slots = !store_.Cat.Slots.empty();

    // Expanders come before every other rule, and their label is not locked, so a later image may
    // still replace it.
    if (present.Any(ExpanderTypes())) {
        if (slots) window_.Iinfo.visible = true;
        SetLabel(group_caption::kExpanders);
        return;
    }
    if (fromSlot) {
        SetLabel(img.ImageCaption);
        return;
    }
    const std::string withVersion = "\r\n" + img.VersionText;
    for (const LabelRow& row : LabelRows()) {
        if (!present.Any(row.types)) continue;
        if (row.infoWithSlots && slots) window_.Iinfo.visible = true;
        switch (row.shape) {
        case LabelShape::Group:
            LockedLabel(row.caption + withVersion);
            break;
        case LabelShape::GroupWithSlots:
            if (slots) LockedLabel(row.caption + withVersion);
            else SetLabel(img.ImageCaption);
            break;
        case LabelShape::CaptionThenGroup:
            // The image caption is set first as the fallback without slots; with slots the locked
            // group text replaces it at once.
            SetLabel(img.ImageCaption);
            if (slots) LockedLabel(row.caption + withVersion);
            break;
        case LabelShape::CaptionThenGroupNoVersion:
            SetLabel(img.ImageCaption);
            if (slots) LockedLabel(row.caption);
            break;
        }
        // Only the first matching row counts, even when types of further groups are present.
        return;
    }
    SetLabel(img.ImageCaption);
}

// Adds the current image to the catalogue: a slot with its payload for stored types, and a caption
// entry for any image. Running out of room ends the program through EndProgram, but the remaining
// steps still run.
void FirmwareLoader::File(bool doubly) {
    Catalogue& cat = store_.Cat;
    const LoadedImage& img = store_.Loaded;
    const WorkingImage& work = store_.Image;
    const uint16_t t = img.CatalogueType;

    if (IsStoredType(t)) {
        // The block length counts four bytes more than the payload. The check keeps stored
        // payloads within the working image, into which ReadCarried later copies them.
        if (cat.Slots.size() >= kMaxSlots || int64_t(work.BlockLength) - 4 > int64_t(kWorkingImageSize)) {
            EndProgram(kNoSpace);
        } else {
            FirmwareSlot slot;
            slot.DeviceType = t;
            slot.BlockLength = work.BlockLength;
            slot.BlockKind = work.BlockKind;
            // During the read-ahead the payload already exists as a vector and is moved instead of
            // copied. The size check falls back to copying from the working image when that vector
            // does not fit this block.
            if (loadedPayload_.size() == work.PayloadLength()) slot.Payload = std::move(loadedPayload_);
            else slot.Payload.assign(work.Data(), work.Data() + work.PayloadLength());
            cat.Slots.push_back(std::move(slot));
        }
    }
    if (cat.Captions.size() >= kMaxCatalogueCaptions) {
        EndProgram(kNoSpace);
    } else {
        std::span<const uint8_t> payload(work.Data(), work.PayloadLength());
        InsertCaption(cat.Captions, {Limit(WithoutFirstLineBreak(img.ImageCaption) + img.ProcessorSuffix),
                                     CatalogueTag(payload, work.BlockKind, work.BlockLength)});
    }
    if (doubly) EndProgram(kDoublyDefined);
}

FirmwareLoader::Outcome FirmwareLoader::ReadResource(const std::string& name, int32_t size) {
    WorkingImage& work = store_.Image;
    LoadedImage& img = store_.Loaded;
    // A program resource: the loader-module image, carried beside the program.
    run_.DeviceType = 0;
    SetLabel("");
    run_.ImageSourcePath.clear();
    img.ModuleAddress = 255;
    work.BlockLength = size;
    img.SizeClass = SizeClassOf(size);
    // An unknown size fails before the resource is read, so no image of unexpected length enters
    // the working buffer.
    if (img.SizeClass == 0 || !ReadResourceImage(exe_, name, size, work)) return Outcome::Failed;
    return Outcome::Loaded;
}

// Decides between a stored slot and a container block. When `slot` stays null and the result is
// Loaded, the caller reads the block at CatalogueIndex.
FirmwareLoader::Outcome FirmwareLoader::PickSlot(int16_t requested, const FirmwareSlot*& slot) {
    WorkingImage& work = store_.Image;
    const Catalogue& cat = store_.Cat;
    uint16_t type = static_cast<uint16_t>(requested);
    // The default type applies only once the catalogue exists; while it is being built, a request
    // of 0 has to reach the container.
    if (type == 0 && cat.CatalogueBuilt) type = DefaultType(cat.Presence);
    if (type == 0) return Outcome::Loaded;  // a container block, by CatalogueIndex

    Outcome picked = Outcome::Loaded;
    // Overwrite mode, as left by the previous Open, takes the last filed slot and ignores the
    // requested type.
    if (store_.Loaded.OverwriteMode) slot = cat.Slots.empty() ? nullptr : &cat.Slots.back();
    else slot = cat.SlotOf(type);
    if (slot) {
        work.BlockLength = slot->BlockLength;
        work.BlockKind = slot->BlockKind;
    } else {
        picked = Outcome::Failed;
    }
    // This check comes last and overrides the result above: an index beyond the slots is reported
    // as NoBlock even if a slot was found.
    if (run_.CatalogueIndex > cat.Slots.size()) {
        run_.CatalogueIndex = 0;
        return Outcome::NoBlock;
    }
    return picked;
}

// Needs BlockKind and BlockLength of the new image in place, as the slot or the located block sets
// them. Clearing both types here keeps the previous image's type from standing in for one that
// Identify does not find.
bool FirmwareLoader::ForgetPreviousImage() {
    LoadedImage& img = store_.Loaded;
    const WorkingImage& work = store_.Image;
    run_.DeviceType = 0;
    img.CatalogueType = 0;
    SetLabel("");
    if (work.BlockKind != kKindSized) return true;
    // Checked before the payload is read: an unknown length is no image of ours.
    img.SizeClass = SizeClassOf(work.BlockLength);
    return img.SizeClass != 0;
}

// Fills the working image from a slot or from the container. A slot that was not found leaves
// `failure` set, so the container branch then ends in Failed, or in NoBlock if the block does not
// exist either.
FirmwareLoader::Outcome FirmwareLoader::ReadCarried(int16_t requested, const FirmwareSlot*& slot) {
    WorkingImage& work = store_.Image;
    const Outcome picked = PickSlot(requested, slot);
    if (picked == Outcome::NoBlock) return picked;
    bool failure = picked == Outcome::Failed;
    store_.Loaded.ModuleAddress = 255;

    if (slot) {
        if (!ForgetPreviousImage()) failure = true;
        // The slot's payload fits, since File refuses larger ones before storing them.
        std::copy(slot->Payload.begin(), slot->Payload.end(), work.Data());
        return failure ? Outcome::Failed : Outcome::Loaded;
    }
    // The executable stays open only while the block is read; while the
    // catalogue is built it is read ahead once for every block.
    loadedPayload_.clear();
    std::optional<ContainerReader> reader;
    if (!blocks_) reader.emplace(OpenFileSource(exe_.Path()), ContainerStartOf(settings_, exe_));
    LocateResult found = blocks_ ? blocks_->LocateBlock(run_.CatalogueIndex, work)
                                 : reader->LocateBlock(run_.CatalogueIndex, work);
    if (found == LocateResult::NotFound) {
        // The normal end of the container: the index 0 is what ends the loop in ReadFiles.
        run_.CatalogueIndex = 0;
        return Outcome::NoBlock;
    }
    if (found == LocateResult::ReadError) failure = true;
    // Runs after a read error too, so that the old device type is cleared in any case. The payload
    // is read only when nothing has failed so far.
    if (!ForgetPreviousImage()) failure = true;
    if (!failure) failure = blocks_ ? !blocks_->ReadPayload(work, loadedPayload_) : !reader->ReadPayload(work);
    return failure ? Outcome::Failed : Outcome::Loaded;
}

// Publishes what the image says about itself. Without a valid record DeviceType stays 0, as the
// read step left it, and SettleDeviceType has to find one.
void FirmwareLoader::Identify(bool fromSlot) {
    const WorkingImage& work = store_.Image;
    LoadedImage& img = store_.Loaded;
    img.FromSlot = fromSlot;
    img.Id = IdentifyImage(std::span<const uint8_t>(work.Data(), work.Size()), work.BlockKind, work.BlockLength,
                           store_.Names);
    // Only the fingerprint path knows the crystal; for other images the earlier value is kept.
    if (img.Id.Crystal24MHz) img.Crystal24MHz = *img.Id.Crystal24MHz;

    img.VersionText = VersionTextOf(img.Id.Version);
    // CatalogueType comes from the record alone. A device picked by the operator later changes
    // DeviceType but not this, so such an image is not registered under the chosen type.
    if (img.Id.Version.Kind() == VersionKind::Recorded) {
        run_.DeviceType = img.Id.ImageDeviceType;
        img.CatalogueType = img.Id.ImageDeviceType;
    }
}

// Returns false when no type is known and the choice is cancelled.
bool FirmwareLoader::SettleDeviceType() {
    LoadedImage& img = store_.Loaded;
    // A factory operator may program any image into the device chosen once.
    img.OverwriteMode = false;
    if (!app_.arguments.empty() && UpperCase(app_.arguments[0]) == "OVERWRITE" && FactoryMode()) {
        // LastChosenType is 0 before the first choice, so the first image still opens the dialog
        // and later ones reuse its answer.
        run_.DeviceType = img.LastChosenType;
        img.OverwriteMode = true;
    }
    return run_.DeviceType != 0 || ChooseDevice();
}

void FirmwareLoader::Register() {
    LoadedImage& img = store_.Loaded;
    Catalogue& cat = store_.Cat;
    // DeviceType is passed by reference: a type without table caption or record name is set to 0
    // here.
    std::string caption = DeviceCaption(run_.DeviceType, store_.Names, &img.ProcessorSuffix);
    img.ImageCaption = Limit(ApplyModemRule(caption + "\r\n" + img.VersionText, img.Id.Version));

    // Presence, also after the catalogue is built.
    bool doubly = false;
    if (IsFileableType(img.CatalogueType)) {
        // Read before Set, which would otherwise make every image look like a duplicate.
        doubly = cat.Presence.Has(img.CatalogueType);
        cat.Presence.Set(img.CatalogueType);
    }

    UpdateLabel(img.FromSlot);

    // After the build, reopening an image finds its type present, but File is skipped and no
    // duplicate is reported.
    if (!cat.CatalogueBuilt) File(doubly);
}

FirmwareLoader::Outcome FirmwareLoader::Open(const std::string& name, int32_t size, int16_t requested) {
    // Cleared first because blocks other than Sized never set a size class and would keep the
    // previous one.
    store_.Loaded.SizeClass = 0;
    store_.Image.BlockLength = 0;
    store_.Image.BlockKind = kKindSized;
    const FirmwareSlot* slot = nullptr;

    const Outcome read = name.empty() ? ReadCarried(requested, slot) : ReadResource(name, size);
    // Returns before the label is touched, since running out of blocks is not a read error.
    if (read == Outcome::NoBlock) return read;
    if (read == Outcome::Failed) {
        run_.CatalogueIndex = 0;
        SetLabel(kFileReadError);
        return Outcome::Failed;
    }

    Identify(slot != nullptr);
    // A cancelled choice skips Register: the image stays in the working buffer but is neither
    // filed nor marked present.
    if (!SettleDeviceType()) return Outcome::Cancelled;
    Register();

    if (name.empty()) run_.ImageSourcePath = exe_.Path();
    return Outcome::Loaded;
}

bool FirmwareLoader::OpenFile(const std::string& name, int32_t size, int32_t, int16_t type) {
    Outcome o = Open(name, size, type);
    host_.ApplyWindowState();
    // Only a failed read gives false; a cancelled choice and a missing block both count as true.
    return o != Outcome::Failed;
}

void FirmwareLoader::ReadFiles() {
    Catalogue& cat = store_.Cat;
    const LoadedImage& img = store_.Loaded;
    cat.FirmwareChoiceList.clear();
    run_.CatalogueIndex = 0;

    // Every block is loaded in turn: the file is read ahead once for all of
    // them, mostly already while the program started.
    const std::string path = exe_.Path();
    const int64_t start = ContainerStartOf(settings_, exe_);
    std::unique_ptr<ContainerBlocks> blocks = store_.Preload ? store_.Preload->Take(path, start) : nullptr;
    if (!blocks) blocks = std::make_unique<ContainerBlocks>(OpenFileSource(path), start);
    blocks_ = blocks.get();
    for (;;) {
        // Raised before the first read, so blocks are numbered from 1 and 0 stays free as the stop
        // value.
        run_.CatalogueIndex = WrapAdd<uint16_t>(run_.CatalogueIndex, 1);
        const uint16_t k = run_.CatalogueIndex;
        Outcome o = Open("", 0, 0);
        // Open leaves 0 here both at the end of the container and after a failed block, so a read
        // failure also ends the catalogue.
        if (run_.CatalogueIndex == 0) break;

        // A copy, because DeviceCaption may set its argument to 0.
        uint16_t ct = img.CatalogueType;
        std::string suffix;
        std::string ownCaption = DeviceCaption(ct, store_.Names, &suffix);
        // A block whose device choice was cancelled gets no image caption: it is
        // listed under its own record's caption ("???" when it names none).
        std::string caption = o == Outcome::Cancelled ? ownCaption + "\r\n" + img.VersionText : img.ImageCaption;
        cat.FirmwareChoiceList.push_back(
            {Limit(WithoutFirstLineBreak(DecimalText(k, 2) + ": " + caption + suffix)), k});

        // After a fatal catalogue error the program is ending: reading the
        // rest of a long container would only delay that.
        if (app_.terminationRequested) break;
    }
    // Later opens, such as the one for the group reduction below, must go through a reader of
    // their own instead of this function's local read-ahead.
    blocks_ = nullptr;
    loadedPayload_.clear();
    // An early exit leaves the index of the last block; 0 is the value the normal end leaves too.
    if (app_.terminationRequested) run_.CatalogueIndex = 0;

    // Has to precede the reduction below, whose OpenFile would otherwise file the kept panel a
    // second time.
    cat.CatalogueBuilt = true;
    options_.ManualChoiceOffered = cat.FirmwareChoiceList.size() > 1;

    bool incomplete = false;
    PresenceSet& present = cat.Presence;
    const auto& groups = ProductGroups();
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const ProductGroup& g = groups[gi];
        if (!present.Any(g.Trigger) || (g.NotCountedWithOneSlot && cat.Slots.size() == 1)) continue;
        // A group that counts withdraws the manual choice whether or not it is complete.
        options_.ManualChoiceOffered = false;
        bool missing = !present.All(g.Required);
        // Besides the required types, each pair needs at least one of its two members.
        for (auto [a, b] : g.EitherOf) missing = missing || (!present.Has(a) && !present.Has(b));
        if (!missing) continue;
        incomplete = true;
        if (gi == kGroup2Index) {
            // An incomplete set of the large panels is reduced to one panel: the
            // last one of the list that is present becomes the working image.
            uint16_t keep = 0;
            for (uint16_t t : Group2ReductionOrder())
                if (present.Has(t)) keep = t;
            // All panels are cleared, and Register marks the kept one present again when it is
            // reopened.
            for (uint16_t t : Group2ReductionOrder()) present.Clear(t);
            // The label locked during the build would otherwise hide the text of the kept panel.
            store_.Loaded.VersionLabelLocked = false;
            OpenFile("", 0, 0, static_cast<int16_t>(keep));
        }
    }
    // One message covers all incomplete groups, and none appears when the program is already
    // ending.
    if (incomplete && !app_.terminationRequested) host_.MessageBox(kIncomplete, BoxKind::Info);
    host_.ApplyWindowState();
}

}  // namespace isp
