/*
 * Appends firmware images as blocks behind an executable and lists the blocks of such a file.
 * BuildBundle assembles the output in memory: it cuts the base to its program length, lets
 * KindForImage settle the kind of each image, and writes only once every image has passed, so a
 * bad input leaves the output path untouched. ListBundle walks a bundle block by block and mimics
 * the loader, including its stop at the first bad block.
 */
#include "firmware/bundle.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/container_format.h"
#include "firmware/container_writer.h"
#include "firmware/identification.h"
#include "firmware/image_loading.h"
#include "platform/own_executable.h"

namespace isp {

namespace {

// A RecordAtStart image keeps its version record at this payload offset, behind
// a 64-byte table.
constexpr int64_t kRecordAtStartOffset = 64;

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        error = path + ": read error";
        return false;
    }
    return true;
}

bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    // A failed open, write or flush leaves its mark on the stream, so this one test covers them
    // all. It has to follow close, which flushes the last buffered bytes.
    if (!f) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        error = path + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace

const char* KindName(uint8_t kind) {
    switch (kind) {
    case kKindSized: return "Sized";
    case kKindRecordAtEnd: return "RecordAtEnd";
    case kKindRecordAtStart: return "RecordAtStart";
    default: return "?";
    }
}

std::optional<uint8_t> KindForImage(size_t payloadLength, std::optional<uint8_t> requested, std::string& error) {
    if (payloadLength > kWorkingImageSize) {
        error = std::to_string(payloadLength) + " bytes is more than a block may carry (16 MiB, " +
                std::to_string(kWorkingImageSize) + " bytes)";
        return std::nullopt;
    }
    // A block length counts 4 bytes more than the payload, hence the sum. The limit test above
    // keeps the cast in range.
    const bool sizeClass = SizeClassOf(static_cast<int64_t>(payloadLength) + 4) != 0;
    if (!requested) return sizeClass ? kKindSized : kKindRecordAtEnd;
    if (*requested == kKindSized && !sizeClass) {
        error = std::to_string(payloadLength) + " bytes is no known image size: the program would refuse it as Sized";
        return std::nullopt;
    }
    return requested;
}

uint8_t RecordKindOf(std::span<const uint8_t> payload) {
    auto recorded = [&](int64_t offset) {
        RecordNames names;
        return ParseVersionRecord(ExtractRecord(payload, offset), names).Version.Kind() == VersionKind::Recorded;
    };
    const int64_t atEnd = static_cast<int64_t>(payload.size()) - static_cast<int64_t>(kVersionRecordSize);
    // The end is probed first and wins when both places hold a record. With 64-byte records, a
    // 1000-byte payload is probed at 936, then at 64.
    if (!recorded(atEnd) && recorded(kRecordAtStartOffset)) return kKindRecordAtStart;
    return kKindRecordAtEnd;
}

bool BuildBundle(const std::string& base, const std::string& out, const std::vector<PackImage>& images,
                 PackReport& report, std::string& error) {
    std::error_code ec;
    // Compares file identity rather than spelling, so a link to the base is caught too. An output
    // that does not exist yet gives false with ec set, and the build goes on.
    if (std::filesystem::equivalent(base, out, ec)) {
        error = out + ": would overwrite the base";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWhole(base, bytes, error)) return false;
    const uint64_t imageEnd = ExecutableImageEnd(base);
    report = PackReport{};
    report.knownFormat = imageEnd != 0;
    report.programBytes = ProgramLength(bytes, imageEnd);
    // Must be taken before the resize, while bytes still has the full length of the base.
    report.droppedBytes = bytes.size() - report.programBytes;
    bytes.resize(report.programBytes);

    for (const PackImage& img : images) {
        std::vector<uint8_t> payload;
        if (!ReadWhole(img.path, payload, error)) return false;
        std::string why;
        std::optional<uint8_t> requested = img.kind;
        // Only an image with no requested kind and no size class is searched for a record. One
        // over the limit skips the search, and KindForImage rejects it.
        if (!requested && SizeClassOf(static_cast<int64_t>(payload.size()) + 4) == 0 &&
            payload.size() <= kWorkingImageSize)
            requested = RecordKindOf(payload);
        std::optional<uint8_t> kind = KindForImage(payload.size(), requested, why);
        if (!kind) {
            error = img.path + ": " + why;
            return false;
        }
        std::vector<uint8_t> block = BuildBlock(*kind, payload);
        bytes.insert(bytes.end(), block.begin(), block.end());
        report.blocks.push_back({img.path, *kind, payload.size()});
    }
    if (!WriteWhole(out, bytes, error)) return false;
    // The bundle is a program like its base.
    auto perms = std::filesystem::status(base, ec).permissions();
    // Best effort: the bundle is already complete, so failing to copy the mode does not fail the
    // build.
    if (!ec) std::filesystem::permissions(out, perms, ec);
    return true;
}

bool BuildResource(const std::string& image, const std::string& out, std::string& error) {
    std::vector<uint8_t> payload;
    if (!ReadWhole(image, payload, error)) return false;
    if (payload.size() > kWorkingImageSize) {
        error = image + ": more than 16 MiB";
        return false;
    }
    return WriteWhole(out, BuildResourceImage(payload.data(), payload.size()), error);
}

std::vector<BlockListing> ListBundle(const std::string& path, int64_t start, std::string& error) {
    std::vector<BlockListing> list;
    if (!OpenFileSource(path)) {
        error = path + ": cannot be read";
        return list;
    }
    WorkingImage image;
    RecordNames names;
    bool stopped = false;  // the program stops at the first block it cannot load
    for (uint32_t n = 1;; ++n) {
        ContainerReader reader(OpenFileSource(path), start);
        LocateResult found = reader.LocateBlock(n, image);
        if (found == LocateResult::NotFound) break;
        if (found == LocateResult::ReadError) {
            error = "block " + std::to_string(n) + ": the length of block " + std::to_string(n - 1) +
                    " cannot be followed";
            break;
        }
        BlockListing b;
        b.number = n;
        b.offset = reader.Position();
        b.kind = image.BlockKind;
        b.blockLength = image.BlockLength;
        // BlockLength already includes the 4 extra bytes, so nothing is added here, unlike in
        // KindForImage.
        b.sizeClassKnown = image.BlockKind != kKindSized || SizeClassOf(image.BlockLength) != 0;
        b.neverRead = stopped;
        // After a stop, or for a sized block of unknown class, the payload is not read at all. If
        // block 2 of 3 fails its check, block 2 has checkHolds and neverRead both false, while
        // block 3 is still listed, with neverRead true.
        b.checkHolds = !stopped && b.sizeClassKnown && reader.ReadPayload(image);
        stopped = stopped || !b.checkHolds;
        b.versionText = " ???";
        b.caption = "???";
        if (b.checkHolds && b.sizeClassKnown) {
            Identity id = IdentifyImage(std::span<const uint8_t>(image.Data(), image.Size()), image.BlockKind,
                                        image.BlockLength, names);
            b.versionText = VersionTextOf(id.Version);
            // Without a recorded version the type stays 0, and the caption is looked up for 0.
            if (id.Version.Kind() == VersionKind::Recorded) b.deviceType = id.ImageDeviceType;
            uint16_t t = b.deviceType;
            b.caption = DeviceCaption(t, names);
        }
        list.push_back(std::move(b));
    }
    return list;
}

}  // namespace isp
