#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace isp {

// What the bus expanders and the panel fetching expander files send, decoded.
// Everything here takes bytes from outside the program: every length and number
// is checked before it is used.

// ---- expander loader identification ----
// The 11-byte 'V' reply of an expander's loader: 'V', loader version "d.dd",
// the device type (high, low), two bytes that change from reply to reply and
// their complements. The changing bytes are set to 00 00 FF FF so that replies
// of one expander compare equal.
struct ExpanderIdent {
    std::string normalised;  // the 11 bytes with 00 00 FF FF in place of bytes 8..11
    uint16_t type = 0;       // bytes 6 and 7
    std::string loaderVersion;  // bytes 2..5
};
std::optional<ExpanderIdent> DecodeExpanderIdent(std::string_view reply);
inline constexpr size_t kExpanderIdentLength = 11;

// ---- "which blocks are still needed" ----
// The three-byte reply: the first needed block (two bytes, high first) and a
// count of consecutive blocks; a count of 0 means the expander needs nothing
// more. A run that would reach past the image's `blockTotal` blocks is refused.
struct BlocksNeeded {
    uint32_t first = 0;
    uint32_t count = 0;  // 0: done
};
std::optional<BlocksNeeded> DecodeBlocksNeeded(std::string_view reply, uint32_t blockTotal);

// ---- the expander file server ----
// A panel's request for a piece of a file: 0xFD, offset and length (most
// significant byte first) and a 32-byte name field ending at its first zero.
struct FileRequest {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string name;
};
inline constexpr size_t kFileRequestLength = 41;
inline constexpr uint8_t kFileServerCommand = 0xFD;
std::optional<FileRequest> DecodeFileRequest(std::span<const uint8_t> request);

// Whether the panel's `name` is a plain file name the server may open inside its
// folder: not empty, no '/', '\\', ':' (a drive), no NUL or other control
// character, not "." or "..", and no ".." anywhere in it.
bool IsPlainFileName(std::string_view name);

// The most data bytes one reply carries.
inline constexpr uint32_t kMaxFilePiece = 224;

// The reply to `request` for a file of `size` bytes held in `data` (`data`
// empty or `size` 0 when the file is not loaded): 0xFD, the offset, the size,
// then the piece when 1 <= length <= 224 and it lies wholly inside the file.
std::string BuildFileReply(const FileRequest& request, uint32_t size, std::span<const uint8_t> data);

uint32_t BigEndianToInt(std::string_view text);
std::string IntToBigEndian(uint32_t value);

}  // namespace isp
