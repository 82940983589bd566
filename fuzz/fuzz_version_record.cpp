// Version records come from image files and from device replies alike; no byte
// pattern may crash the parser, read outside its input, or yield a result that
// breaks the invariants the rest of the program relies on.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "firmware/identification.h"

using namespace isp;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckIdentity(const Identity& id) {
    Check(id.Version.Bytes.size() >= 2 && id.Version.Bytes.size() <= 255);
    Check(!id.Version.Text().empty());
    if (id.Version.Kind() != VersionKind::Recorded) {
        Check(id.ImageDeviceType == 0);
        Check(id.LanguageCode == kNoLanguage);
    } else {
        Check(id.Version.TypeLow() == (id.ImageDeviceType & 0xFF));
        const char first = id.Version.Text()[0];
        Check(first >= '0' && first <= '9');
    }
    const char last = id.Version.Bytes.back();
    Check(last != ' ' && last != '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    RecordNames names;

    // The input as it is (any length), then as a 64-byte record (cut or padded),
    // so that most inputs reach the format branches.
    CheckIdentity(ParseVersionRecord(input, names));
    std::string record(input.substr(0, kVersionRecordSize));
    record.resize(kVersionRecordSize, '\0');
    const Identity id = ParseVersionRecord(record, names);
    CheckIdentity(id);
    Check(names.RecordDeviceName.size() <= 32 && names.RecordNameSuffix.size() <= 32);

    uint16_t type = id.ImageDeviceType;
    const std::string caption = DeviceCaption(type, names);
    Check(!caption.empty());
    Check(type == 0 ? caption == "???" : type == id.ImageDeviceType);

    // Whole-image identification with a kind and length taken from the input:
    // lengths that do not fit the buffer must never be read.
    if (size >= 5) {
        int32_t length;
        std::memcpy(&length, data + 1, sizeof length);
        const std::span<const uint8_t> image(data + 5, size - 5);
        CheckIdentity(IdentifyImage(image, static_cast<uint8_t>(data[0] % 4), length, names));
        if (size >= 5 + 128) {
            // The same bytes as an old 32 or 64 KiB image's tail.
            CheckIdentity(LookupFingerprint(record, ImageFingerprint(image.first(128)), names));
        }
    }
    return 0;
}
