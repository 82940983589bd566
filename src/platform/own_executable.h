#pragma once
#include <cstdint>
#include <string>

namespace isp {

// The program's own executable file, where the firmware container is appended.
class OwnExecutable {
public:
    virtual ~OwnExecutable() = default;
    virtual std::string Path() = 0;
    // File offset of the first byte after the program image (ELF: section header
    // table end; PE: end of the last section). 0 when the format is not recognised.
    virtual uint64_t ImageEnd() = 0;
};

// Reads the path from /proc/self/exe, or takes a given path (tests, isp-pack).
class FileExecutable final : public OwnExecutable {
public:
    FileExecutable();                          // this process
    explicit FileExecutable(std::string path);  // any file
    std::string Path() override { return path_; }
    uint64_t ImageEnd() override;

private:
    std::string path_;
};

// The end of the executable image held in `path`, as its own headers declare it:
// ELF e_shoff + e_shnum * e_shentsize, PE the end of its last section's raw data.
// 0 when the file is neither or cannot be read.
uint64_t ExecutableImageEnd(const std::string& path);

}  // namespace isp
