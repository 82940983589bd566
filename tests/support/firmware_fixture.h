#pragma once
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/container_format.h"
#include "firmware/container_writer.h"
#include "firmware/image_gen.h"
#include "platform/own_executable.h"

namespace isp::test {

// A directory of its own for one test, removed afterwards.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("isp-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string p = File(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::string Write(const std::string& name, const std::string& text) const {
        return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

private:
    std::filesystem::path path_;
};

// A program file made of a few "program" bytes followed by a container; its
// image ends where the program bytes end, as an ELF header would declare it.
class BundleFile final : public OwnExecutable {
public:
    explicit BundleFile(std::string path, size_t programBytes = 64)
        : path_(std::move(path)), bytes_(programBytes, 0x90), imageEnd_(programBytes) {}

    std::string Path() override { return path_; }
    uint64_t ImageEnd() override { return imageEnd_; }

    // Appends one block; returns its 1-based number.
    int Add(uint8_t kind, const std::vector<uint8_t>& payload) {
        auto block = BuildBlock(kind, payload);
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        return ++blocks_;
    }
    // An image whose record names `type` and `version` (RecordAtEnd unless a
    // kind is given), `length` payload bytes.
    int AddRecorded(uint16_t type, const std::string& version = "1.00", uint8_t kind = kKindRecordAtEnd,
                    size_t length = 512, uint32_t seed = 0) {
        RecordSpec r;
        r.Format(5).Type(type).Version(version);
        ImageSpec s;
        s.Kind(kind).Length(length).Record(r).Seed(seed ? seed : type);
        return Add(kind, MakeImage(s));
    }
    void AppendRaw(const std::vector<uint8_t>& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
    std::vector<uint8_t>& Bytes() { return bytes_; }
    // Writes the file; call after the last Add.
    void Save() const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    uint64_t imageEnd_;
    int blocks_ = 0;
};

}  // namespace isp::test
