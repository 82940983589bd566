#include "app/shell/info_text.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "firmware/identification.h"
#include "firmware/image_loading.h"

namespace isp {

namespace {

// The controller firmware keeps one record per wireless device family it can
// update over the air. The first 21 lie 0x7020 bytes apart from 0x64830; the
// later ones were placed wherever the image had room. Entries 37 and 38 are two
// further models that share their code with 25 and 35 but sit elsewhere.
constexpr std::array<EmbeddedRecordPlace, kEmbeddedRecordCount> MakePlaces() {
    std::array<EmbeddedRecordPlace, kEmbeddedRecordCount> p{};
    for (uint8_t e = 0; e <= 20; ++e) p[e] = {0x64830u + 0x7020u * e, e, e};
    const EmbeddedRecordPlace later[] = {
        {0xFFAD0, 21, 21},   {0x10CB30, 24, 24}, {0x11AB50, 25, 25}, {0x121B90, 27, 27}, {0x128BB0, 28, 28},
        {0x12FBD0, 29, 29},  {0x136BF0, 30, 30}, {0x13DC10, 31, 31}, {0x144C30, 32, 32}, {0x14BC50, 33, 33},
        {0x152C70, 34, 34},  {0x159C90, 35, 35}, {0x160CB0, 36, 36}, {0x167CD0, 37, 37}, {0x175CF0, 38, 38},
        {0x17CD30, 40, 40},  {0x4E3F0, 28, 252}, {0x5D810, 38, 246},
    };
    for (size_t i = 0; i < std::size(later); ++i) p[21 + i] = later[i];
    return p;
}
constexpr std::array<EmbeddedRecordPlace, kEmbeddedRecordCount> kPlaces = MakePlaces();

struct ModelName {
    uint8_t index;
    std::string_view name;
};
// The wireless devices of the ARVEN family by model index.
constexpr ModelName kModelNames[] = {
    {0, "AMD-100 MC"},   {1, "AMD-101 MC"},   {2, "AMD-102 MC"},  {3, "APD-100 PIR"}, {4, "APD-101 PIR"},
    {5, "APD-102 PIR"},  {6, "AGD-100 GB"},   {7, "ASD-100 SM"},  {8, "ASD-110 HT"},  {9, "AFD-100 FL"},
    {10, "ARX-100 RX"},  {11, "ASP-100 SR"},  {12, "ASP-105 SR"}, {13, "APT-4 RC"},   {14, "APT-8 RC"},
    {15, "ATD-100 TM"},  {16, "ARP-100 RP"},  {17, "ASW-100 SW"}, {18, "AOD-200 OD"}, {19, "AVD-100 VB"},
    {20, "AMD-103 MC"},  {21, "ACD-110 CO"},  {24, "AGD-110 GB"}, {25, "APD-200 PIR"}, {27, "AKP-8 KP"},
    {28, "ASP-205 SR"},  {29, "AOD-210 OD"},  {30, "APD-103 PIR"}, {31, "AMD-104 MC"}, {32, "ASW-110 SW"},
    {33, "ATD-110 TM"},  {34, "ARP-110 RP"},  {35, "APD-250 PIR"}, {36, "ASD-120 SM"}, {37, "AFD-110 FL"},
    {38, "ASP-305 SR"},  {40, "AXB-100 BT"},  {246, "ASP-315 SR"}, {252, "ASP-215 SR"},
};

// The wireless controllers of the ARVEN family (every regional build names the
// same two models in its caption).
constexpr std::string_view kControllerModels[] = {"ARVEN WC-8", "ARVEN WC-32"};

// The controller model `caption` names, or empty.
std::string_view ControllerNamedBy(std::string_view caption) {
    for (std::string_view m : kControllerModels) {
        for (size_t at = caption.find(m); at != std::string_view::npos; at = caption.find(m, at + 1)) {
            const size_t end = at + m.size();
            if (end == caption.size() || caption[end] == ' ') return m;
        }
    }
    return {};
}

uint8_t ImageByte(std::span<const uint8_t> image, size_t at) { return at < image.size() ? image[at] : 0; }

// Position of the first " v", counted from 1 as the column where the version
// starts; 0 when there is none.
size_t VersionPosition(std::string_view caption) {
    const size_t at = caption.find(" v");
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view WithoutLeadingBlanks(std::string_view s) {
    const size_t at = s.find_first_not_of(' ');
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

}  // namespace

std::span<const EmbeddedRecordPlace, kEmbeddedRecordCount> EmbeddedRecordPlaces() { return kPlaces; }

std::string_view WirelessModelName(uint8_t modelIndex) {
    for (const ModelName& m : kModelNames)
        if (m.index == modelIndex) return m.name;
    return "???";
}

std::span<const std::string_view> WirelessControllerModels() { return kControllerModels; }

bool NamesWirelessController(std::string_view caption) { return !ControllerNamedBy(caption).empty(); }

std::string ModelLine(std::span<const uint8_t> image, uint32_t offset, size_t width, uint8_t modelIndex) {
    std::string s = std::string(WirelessModelName(modelIndex)) + " ";
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    auto at = [&](size_t k) { return ImageByte(image, static_cast<size_t>(offset) + k); };
    s += 'v';
    s += static_cast<char>(at(1) + '0');
    s += '.' + HexDigits(at(2), 2) + ' ' + HexDigits(at(3), 2) + HexDigits(at(4), 2) + '-' + HexDigits(at(5), 2) +
         '-' + HexDigits(at(6), 2);
    return s;
}

InfoText BuildInfoText(const std::vector<CatalogueCaption>& captions, std::span<const uint8_t> controllerImage) {
    InfoText info;
    auto add = [&info](const std::string& line) {
        info.text += line;
        info.text += '\n';
        ++info.lines;
        info.longest = std::max(info.longest, line.size());
    };

    size_t width = 0;
    for (const CatalogueCaption& c : captions) width = std::max(width, VersionPosition(c.Caption));
    for (const CatalogueCaption& c : captions) {
        const size_t p = VersionPosition(c.Caption);
        if (p == 0) {
            add(c.Caption);
            continue;
        }
        add(c.Caption.substr(0, p - 1) + std::string(width - p, ' ') + c.Caption.substr(p - 1));
    }

    if (captions.empty() || !NamesWirelessController(captions.front().Caption)) return info;
    add("");
    std::vector<std::string> records;
    for (const EmbeddedRecordPlace& r : kPlaces) {
        const bool known = ImageByte(controllerImage, r.offset) == r.expectedCode;
        records.push_back(ModelLine(controllerImage, r.offset, width, known ? r.modelIndex : kUnknownModel));
    }
    // Sorted by model name; the lines keep their order where the texts are equal.
    std::stable_sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        return WithoutLeadingBlanks(a) < WithoutLeadingBlanks(b);
    });
    for (const std::string& line : records) add(line);
    return info;
}

InfoText BuildInfoText(const FirmwareStore& store) {
    const std::vector<CatalogueCaption>& captions = store.Cat.Captions;
    std::span<const uint8_t> image(store.Image.Data(), store.Image.Size());
    if (!captions.empty()) {
        const std::string_view model = ControllerNamedBy(captions.front().Caption);
        if (!model.empty()) {
            // The records belong to the controller's own image: the working image
            // holds whichever image was loaded last (the default is not a
            // controller), and beyond its payload only what an earlier load left.
            for (const FirmwareSlot& slot : store.Cat.Slots) {
                uint16_t type = slot.DeviceType;
                if (ControllerNamedBy(DeviceCaption(type, RecordNames{})) == model) {
                    image = slot.Payload;
                    break;
                }
            }
        }
    }
    return BuildInfoText(captions, image);
}

}  // namespace isp
