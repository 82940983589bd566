#pragma once
#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/device_registry.h"
#include "core/host.h"
#include "firmware/identification.h"
#include "firmware/working_image.h"

namespace isp {

// The catalogue of the images the program carries, filled once at start-up from
// the container and read-only afterwards (apart from the presence flags).

constexpr size_t kMaxSlots = 28;
constexpr size_t kMaxCatalogueCaptions = 28;

// One stored image. Only the payload is kept: it is all that is ever copied back
// into the working image, so memory grows with the firmware carried.
struct FirmwareSlot {
    uint16_t DeviceType = 0;  // the image's CatalogueType
    int32_t BlockLength = 0;  // payload + 4
    uint8_t BlockKind = 0;
    PayloadBytes Payload;
};

// One line of the information window and the expander update: the image caption
// without its line break plus the processor suffix, and the 4-byte tag the
// expander update reads (empty for sized blocks).
struct CatalogueCaption {
    std::string Caption;
    std::string Tag;
};

// Which device types the program carries firmware for, one flag per type.
class PresenceSet {
public:
    bool Has(uint16_t type) const { return type <= kMaxDeviceType && flags_[type]; }
    void Set(uint16_t type) { if (type <= kMaxDeviceType) flags_[type] = true; }
    void Clear(uint16_t type) { if (type <= kMaxDeviceType) flags_[type] = false; }
    bool Any(std::span<const uint16_t> types) const;
    bool All(std::span<const uint16_t> types) const;

private:
    std::bitset<kMaxDeviceType + 1> flags_;
};

struct Catalogue {
    std::vector<FirmwareSlot> Slots;  // 0..28, in container order
    PresenceSet Presence;
    std::vector<CatalogueCaption> Captions;  // sorted bytewise by caption
    // One line per block read successfully, in container order; item k carries k,
    // which the run driver hands back as CatalogueIndex.
    std::vector<ChoiceItem> FirmwareChoiceList;
    bool CatalogueBuilt = false;

    // The last slot of `type`, or null.
    const FirmwareSlot* SlotOf(uint16_t type) const;
};

// ------------------------------------------------------------------- tables

// Which types are filed and which get a slot: IsFileableType and IsStoredType
// of the device registry.

// The order from which the default image is taken: the last present type wins.
std::span<const uint16_t> DefaultTypeOrder();
// The default type of a catalogue, or 0 when none of DefaultTypeOrder is present.
uint16_t DefaultType(const PresenceSet& presence);

// A product group of the completeness check: the presence of any trigger type
// makes the group count; then every required type must be present. `anyOf`
// lists pairs (a, b): a or b must be present.
struct ProductGroup {
    std::vector<uint16_t> Trigger;
    std::vector<uint16_t> Required;
    std::vector<std::pair<uint16_t, uint16_t>> EitherOf;
    bool NotCountedWithOneSlot = false;  // group 4: a lone reader image is no set
};
const std::vector<ProductGroup>& ProductGroups();
// The control panels of group 2 that are reduced to one when the set is
// incomplete, in the order whose last present type is kept.
std::span<const uint16_t> Group2ReductionOrder();
constexpr size_t kGroup2Index = 1;

// The tag of an image: RecordAtEnd, the 4 payload bytes just before its version
// record (BlockLength - 72 .. - 69); RecordAtStart, payload bytes 11, 10, 9, 8;
// sized blocks and records too short to have those bytes, empty.
std::string CatalogueTag(std::span<const uint8_t> payload, uint8_t blockKind, int32_t blockLength);

// Adds a caption entry and keeps the entries sorted bytewise (equal captions
// keep their filing order).
void InsertCaption(std::vector<CatalogueCaption>& captions, CatalogueCaption entry);

// The text without its first line break (CR LF, or a lone CR or LF).
std::string WithoutFirstLineBreak(const std::string& text);

}  // namespace isp
