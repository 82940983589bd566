/*
 * Turns byte strings from expanders and panels into checked values, and builds the file server's
 * answer. The decoders test the length before they index, and return nullopt for input that breaks
 * the format. A file request passes from DecodeFileRequest to BuildFileReply as offset and length;
 * its name is judged separately by IsPlainFileName, since decoding accepts any characters.
 */
#include "link/expander_frames.h"

namespace isp {

std::optional<ExpanderIdent> DecodeExpanderIdent(std::string_view reply) {
    if (reply.size() != kExpanderIdentLength) return std::nullopt;
    auto at = [&](size_t oneBased) { return static_cast<uint8_t>(reply[oneBased - 1]); };
    if (at(1) != 'V' || at(3) != '.') return std::nullopt;
    // The cast back to a byte matters because ~ works on int: for 0x3C the partner must be 0xC3,
    // not 0xFFFFFFC3.
    if (at(10) != static_cast<uint8_t>(~at(8)) || at(11) != static_cast<uint8_t>(~at(9))) return std::nullopt;
    ExpanderIdent id;
    id.normalised = std::string(reply);
    id.normalised[7] = '\x00';
    id.normalised[8] = '\x00';
    id.normalised[9] = '\xFF';
    id.normalised[10] = '\xFF';
    id.type = static_cast<uint16_t>(at(6) << 8 | at(7));
    id.loaderVersion = std::string(reply.substr(1, 4));
    return id;
}

std::optional<BlocksNeeded> DecodeBlocksNeeded(std::string_view reply, uint32_t blockTotal) {
    if (reply.size() != 3) return std::nullopt;
    BlocksNeeded b;
    b.first = static_cast<uint32_t>(static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]));
    b.count = static_cast<uint8_t>(reply[2]);
    // Returned before the range check, so a finished expander may send any first block.
    if (b.count == 0) return b;
    // Both are below 2^16 + 2^8: the sum cannot wrap.
    if (b.first >= blockTotal || b.first + b.count > blockTotal) return std::nullopt;
    return b;
}

std::optional<FileRequest> DecodeFileRequest(std::span<const uint8_t> request) {
    if (request.size() != kFileRequestLength || request[0] != kFileServerCommand) return std::nullopt;
    FileRequest r;
    r.offset = BigEndianToInt(std::string_view(reinterpret_cast<const char*>(request.data()) + 1, 4));
    r.length = BigEndianToInt(std::string_view(reinterpret_cast<const char*>(request.data()) + 5, 4));
    // A name with no zero fills the whole field, indices 9 to 40, and is taken at 32 characters.
    for (size_t i = 9; i < kFileRequestLength && request[i] != 0; ++i) r.name.push_back(static_cast<char>(request[i]));
    return r;
}

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::string BuildFileReply(const FileRequest& request, uint32_t size, std::span<const uint8_t> data) {
    std::string out;
    out.push_back(static_cast<char>(kFileServerCommand));
    out += IntToBigEndian(request.offset);
    out += IntToBigEndian(size);
    const uint64_t end = uint64_t{request.offset} + request.length;  // no wrap in 64 bits
    // Otherwise the reply stays at its 9 header bytes. With size 1200, offset 1000 and length 224,
    // end is 1224, so no data follows.
    if (request.length >= 1 && request.length <= kMaxFilePiece && request.offset < size && end <= size &&
        end <= data.size())
        out.append(reinterpret_cast<const char*>(data.data()) + request.offset, request.length);
    return out;
}

uint32_t BigEndianToInt(std::string_view text) {
    uint32_t v = 0;
    // Missing bytes count as zeros on the right: 12 34 alone gives 0x12340000.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0u);
    return v;
}

std::string IntToBigEndian(uint32_t value) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i) {
        s[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return s;
}

}  // namespace isp
