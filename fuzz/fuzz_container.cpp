// The container reader on arbitrary bytes: every block the program would find,
// its payload, identification and catalogue tag; and the same bytes as a
// resource image. Nothing may read outside its buffers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "firmware/catalogue.h"
#include "firmware/container.h"
#include "firmware/identification.h"
#include "firmware/working_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace isp;
    static WorkingImage image;  // 16 MiB, as in the program: allocated once
    RecordNames names;

    for (uint32_t n = 0; n <= 8; ++n) {
        ContainerReader reader(MemorySource(data, size), 0);
        LocateResult found = reader.LocateBlock(n, image);
        if (found != LocateResult::Found) break;
        if (!reader.ReadPayload(image)) continue;
        std::span<const uint8_t> all(image.Data(), image.Size());
        IdentifyImage(all, image.BlockKind, image.BlockLength, names);
        CatalogueTag(std::span<const uint8_t>(image.Data(), image.PayloadLength()), image.BlockKind,
                     image.BlockLength);
    }

    if (size >= 4) {
        int32_t total = static_cast<int32_t>(uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                             uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
        auto src = MemorySource(data + 4, size - 4);
        ReadResourceImage(src.get(), total, image);
    }
    return 0;
}
