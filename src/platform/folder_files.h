#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

// Files of one folder that the program hands out to a device (the expander file
// server). Only a regular file directly inside the folder is ever read: no path,
// no symbolic link, no FIFO or device (either could block the program or reach
// outside the folder).
enum class FolderRead {
    Ok,
    NotFound,  // missing, not a plain regular file, or unreadable
    TooLarge,  // longer than the caller's limit; nothing was read
};

FolderRead ReadFolderFile(const std::string& folder, std::string_view name, size_t maxBytes,
                          std::vector<uint8_t>& out);

// The length of the longest regular file in `folder` whose name ends in
// `suffix` (letters compared without case); 0 when there is none.
uint64_t LargestFolderFile(const std::string& folder, std::string_view suffix);

}  // namespace isp
