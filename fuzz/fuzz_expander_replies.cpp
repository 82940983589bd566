// What expanders answer, decoded: the loader identification and the "blocks
// needed" reply. Nothing may crash; an accepted identification keeps its 11
// bytes, and an accepted block run lies inside the image.
#include <cstdlib>
#include <string_view>

#include "link/expander_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto check = [](bool ok) {
        if (!ok) std::abort();
    };
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto id = isp::DecodeExpanderIdent(bytes)) {
        check(id->normalised.size() == isp::kExpanderIdentLength && id->loaderVersion.size() == 4);
        check(isp::DecodeExpanderIdent(id->normalised).has_value());
    }
    if (size >= 2) {
        const uint32_t total = static_cast<uint32_t>(data[0]) << 8 | data[1];
        if (auto need = isp::DecodeBlocksNeeded(bytes.substr(2), total))
            check(need->count == 0 || need->first + need->count <= total);
    }
    return 0;
}
