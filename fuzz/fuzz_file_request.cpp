// The file server's request decoder, its name check and its reply builder fed
// arbitrary requests: nothing may crash, a refused name never passes, and a
// reply never carries bytes from outside the file.
#include <cstdlib>
#include <string>
#include <vector>

#include "link/expander_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto check = [](bool ok) {
        if (!ok) std::abort();
    };
    const auto r = isp::DecodeFileRequest(std::span<const uint8_t>(data, size));
    if (!r) return 0;
    check(size == isp::kFileRequestLength && r->name.size() <= 32);
    if (isp::IsPlainFileName(r->name)) {
        check(r->name.find('/') == std::string::npos && r->name.find('\\') == std::string::npos);
        check(r->name.find("..") == std::string::npos && r->name.find('\0') == std::string::npos);
    }
    // A file as long as the request's own bytes say.
    const uint32_t length = static_cast<uint32_t>(data[size - 1]) * 3;
    std::vector<uint8_t> file(length, 0xA5);
    const std::string reply = isp::BuildFileReply(*r, length, file);
    check(reply.size() == 9 || reply.size() == 9 + r->length);
    if (reply.size() > 9) check(uint64_t{r->offset} + r->length <= length && r->length <= isp::kMaxFilePiece);
    return 0;
}
