/*
 * Holds the fixed device type tables and the lookups that run on them and on a catalogue. Presence
 * flags are tested against type lists to pick a default image or judge a product group. The
 * remaining functions derive an image's tag and prepare and sort captions.
 */
#include "firmware/catalogue.h"

#include <algorithm>
#include <array>

namespace isp {

namespace {

// Priority rises along the table, so moving an entry can change the default: with 146 and 311
// present, DefaultType returns 311.
constexpr uint16_t kDefaultTypeOrder[] = {
    146, 147, 152, 148, 169, 171, 170, 172, 174, 175, 173, 153, 241, 243, 242, 244, 246, 248,
    245, 247, 267, 269, 266, 268, 265, 264, 263, 166, 167, 168, 131, 154, 191, 135, 271, 292,
    157, 158, 218, 219, 256, 257, 258, 259, 301, 302, 303, 304, 28,  176, 210, 211, 212, 213,
    214, 249, 250, 251, 252, 253, 99,  34,  231, 100, 308, 39,  105, 41,  261, 307, 26,  137,
    232, 159, 189, 190, 217, 225, 226, 286, 287, 290, 291, 294, 295, 296, 297, 298, 299, 311,
};

// Not the same set as the group 2 triggers: 174, 175, 242, 244 to 248 and 267 to 269 are in this
// table but do not trigger the group.
constexpr uint16_t kGroup2Reduction[] = {
    146, 147, 152, 148, 169, 171, 170, 172, 174, 175, 173, 153, 241, 243,
    242, 244, 246, 248, 245, 247, 263, 264, 265, 266, 268, 267, 269,
};

std::vector<uint16_t> Types(const TypeSet& set) {
    std::vector<uint16_t> v;
    set.ForEach([&](uint16_t t) { v.push_back(t); });
    return v;
}

}  // namespace

bool PresenceSet::Any(std::span<const uint16_t> types) const {
    return std::any_of(types.begin(), types.end(), [&](uint16_t t) { return Has(t); });
}
// An empty list gives true, which matters for groups 4 and 9, as they have no Required types.
bool PresenceSet::All(std::span<const uint16_t> types) const {
    return std::all_of(types.begin(), types.end(), [&](uint16_t t) { return Has(t); });
}

const FirmwareSlot* Catalogue::SlotOf(uint16_t type) const {
    // Searched backwards so that the last of several slots with one type wins. The returned
    // pointer can go stale when Slots changes.
    for (auto it = Slots.rbegin(); it != Slots.rend(); ++it)
        if (it->DeviceType == type) return &*it;
    return nullptr;
}

std::span<const uint16_t> DefaultTypeOrder() { return kDefaultTypeOrder; }
std::span<const uint16_t> Group2ReductionOrder() { return kGroup2Reduction; }

uint16_t DefaultType(const PresenceSet& presence) {
    uint16_t found = 0;
    for (uint16_t t : kDefaultTypeOrder)
        if (presence.Has(t)) found = t;
    return found;
}

const std::vector<ProductGroup>& ProductGroups() {
    static const std::vector<ProductGroup> groups = [] {
        std::vector<ProductGroup> g(13);
        // 1: bus expanders; type 200 is never required.
        g[0].Trigger = Types({{193, 198}, {201, 207}});
        // 199 is required but is no trigger, so alone it does not make the group count.
        g[0].Required = Types({{193, 199}, {201, 207}});
        // 2: the control panels of the large family, reduced to one when incomplete.
        g[1].Trigger = {146, 147, 148, 152, 153, 169, 170, 171, 172, 173, 241, 243, 263, 264, 265, 266};
        g[1].Required = g[1].Trigger;
        g[2].Trigger = g[2].Required = {166, 167, 168};
        // 4: readers; a single image of them is no set.
        g[3].Trigger = {190, 217, 286, 287, 290, 291, 294, 297, 311};
        g[3].NotCountedWithOneSlot = true;
        g[4].Trigger = g[4].Required = {131, 154, 191};
        g[5].Trigger = g[5].Required = {157, 158, 256, 257};
        g[6].Trigger = g[6].Required = {218, 219, 258, 259};
        g[7].Trigger = g[7].Required = {301, 302, 303, 304};
        g[8].Trigger = {28, 176};
        g[9].Trigger = g[9].Required = Types({{210, 214}, {249, 253}});
        g[10].Trigger = g[10].Required = {5, 34, 99, 231};
        // 12: keypads 105, 41 and 261 may each be replaced by the universal 307.
        g[11].Trigger = {39, 41, 100, 105, 261, 307, 308};
        g[11].Required = {39, 100, 308};
        // Type 307 satisfies all three pairs by itself; without it 105, 41 and 261 must all be
        // present.
        g[11].EitherOf = {{105, 307}, {41, 307}, {261, 307}};
        g[12].Trigger = {26, 137, 232};
        g[12].Required = {26, 232};
        return g;
    }();
    return groups;
}

std::string CatalogueTag(std::span<const uint8_t> payload, uint8_t blockKind, int32_t blockLength) {
    std::string tag;
    if (blockKind == 1) {
        // With a 1000-byte payload blockLength is 1004 and the tag is bytes 932 to 935, just ahead
        // of a 64-byte record at 936. A blockLength under 72 gives a negative start and an empty
        // tag.
        int64_t at = int64_t(blockLength) - 72;
        if (at < 0 || at + 4 > int64_t(payload.size())) return tag;
        for (int k = 0; k < 4; ++k) tag.push_back(static_cast<char>(payload[at + k]));
    } else if (blockKind == 2 && payload.size() >= 12) {
        for (int k : {11, 10, 9, 8}) tag.push_back(static_cast<char>(payload[k]));
    }
    return tag;
}

// The captions must already be sorted, since the search is binary. std::string compares chars as
// unsigned, so bytes from 0x80 up sort behind ASCII.
void InsertCaption(std::vector<CatalogueCaption>& captions, CatalogueCaption entry) {
    // Bytewise order; an entry goes behind every equal caption, as the repeated
    // adjacent swaps of a stable sort would leave it.
    auto at = std::upper_bound(captions.begin(), captions.end(), entry.Caption,
                               [](const std::string& c, const CatalogueCaption& e) { return c < e.Caption; });
    captions.insert(at, std::move(entry));
}

std::string WithoutFirstLineBreak(const std::string& text) {
    size_t at = text.find_first_of("\r\n");
    if (at == std::string::npos) return text;
    // CR LF counts as one break, while LF CR loses only its LF; later breaks stay in the text.
    size_t n = (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
    return text.substr(0, at) + text.substr(at + n);
}

}  // namespace isp
