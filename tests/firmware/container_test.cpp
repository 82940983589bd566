#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <unistd.h>

#include "firmware/container.h"
#include "firmware/container_format.h"
#include "firmware/container_preload.h"
#include "firmware/container_writer.h"
#include "platform/own_executable.h"

namespace isp {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A file image in memory: some program bytes, then blocks appended by the tests.
struct Bundle {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(100, 0x90);
    int64_t start = 100;
    WorkingImage image;

    void Add(uint8_t kind, const std::vector<uint8_t>& payload) { Append(bytes, BuildBlock(kind, payload)); }
    ContainerReader Reader() { return ContainerReader(MemorySource(bytes.data(), bytes.size()), start); }
    LocateResult Locate(uint32_t n) { return Reader().LocateBlock(n, image); }
    // Locate and read block n in one load, as OpenFile does.
    bool Load(uint32_t n) {
        ContainerReader r = Reader();
        return r.LocateBlock(n, image) == LocateResult::Found && r.ReadPayload(image);
    }
};

TEST(PayloadScrambler, RoundTripsAndChecksTheClearBytes) {
    auto clear = Bytes(1000, 3);
    uint32_t check = 0;
    auto stored = ScramblePayload(clear.data(), clear.size(), check);
    EXPECT_NE(stored, clear);
    auto back = stored;
    EXPECT_TRUE(DescramblePayload(back.data(), back.size(), check));
    EXPECT_EQ(back, clear);
}

TEST(PayloadScrambler, OneChangedStoredByteChangesItsByteTheKeyStreamAndTheCheck) {
    auto clear = Bytes(64, 9);
    uint32_t check = 0;
    auto stored = ScramblePayload(clear.data(), clear.size(), check);
    stored[10] ^= 0x01;
    auto back = stored;
    EXPECT_FALSE(DescramblePayload(back.data(), back.size(), check));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, clear.begin()));
    EXPECT_NE(back[10], clear[10]);
    int changedLater = 0;
    for (size_t i = 11; i < back.size(); ++i) changedLater += back[i] != clear[i];
    // The key stream depends on the stored byte and the check: most later clear
    // bytes come out different too.
    EXPECT_GT(changedLater, 26);
}

TEST(PayloadScrambler, BlocksDescrambledSideBySideComeOutAsOneAtATime) {
    // Lengths that make the lanes end at different bytes (every remainder of a
    // division by eight), an empty payload, and more blocks than run side by
    // side, so that lanes finish and take further blocks: short ones among
    // long ones, and many of like length, where the chains that run faster
    // finish first and take the blocks still waiting. In each set the checks
    // of blocks 4 and 16 are wrong.
    std::vector<std::vector<size_t>> sets = {
        {1000, 1, 0, 4097, 333, 1000, 64, 2, 3, 4, 5, 6, 7, 8, 4096, 4095, 4094, 17, 18, 19, 20, 700, 701, 702, 703,
         1234, 9999, 5},
        {}};
    for (size_t j = 0; j < 30; ++j) sets[1].push_back(1000 + 13 * j);
    for (const std::vector<size_t>& lengths : sets) {
        SCOPED_TRACE(lengths.size());
        std::vector<std::vector<uint8_t>> stored, clear;
        std::vector<uint32_t> checks;
        for (size_t j = 0; j < lengths.size(); ++j) {
            clear.push_back(Bytes(lengths[j], static_cast<uint8_t>(j)));
            uint32_t check = 0;
            stored.push_back(ScramblePayload(clear.back().data(), clear.back().size(), check));
            checks.push_back(j == 4 || j == 16 ? check + 1 : check);
        }
        for (DescrambleLanes lanes :
             {DescrambleLanes::Widest, DescrambleLanes::Vectors256, DescrambleLanes::PlainRegisters}) {
            SCOPED_TRACE(lanes == DescrambleLanes::Widest       ? "the widest vector lanes the processor has"
                         : lanes == DescrambleLanes::Vectors256 ? "256-bit vector lanes where the processor has them"
                                                                : "three chains in plain registers");
            std::vector<std::vector<uint8_t>> out(lengths.size());
            std::vector<DescrambleJob> jobs;
            for (size_t j = 0; j < lengths.size(); ++j) {
                out[j].resize(lengths[j]);
                jobs.push_back({stored[j].data(), out[j].data(), lengths[j], checks[j]});
            }
            DescramblePayloads(jobs, lanes);
            for (size_t j = 0; j < lengths.size(); ++j) {
                SCOPED_TRACE(j);
                EXPECT_EQ(out[j], clear[j]);
                EXPECT_EQ(jobs[j].ok, j != 4 && j != 16);
            }
        }
    }
}

// The catalogue's read-ahead finds, reads and refuses every block as the reader
// of one load does, and leaves the working image as such a load leaves it.
TEST(ContainerBlocks, LoadEveryBlockAsSeparateLoadsWould) {
    Bundle b;
    for (int k = 0; k < 6; ++k) b.Add(static_cast<uint8_t>(k % 3), Bytes(200 + 1000 * k, static_cast<uint8_t>(k)));
    b.Add(kKindRecordAtEnd, {});
    b.Add(kKindSized, Bytes(10, 9));
    b.bytes[b.bytes.size() - 1] ^= 0x40;  // the last block's check is wrong
    WorkingImage image;
    ContainerBlocks blocks(MemorySource(b.bytes.data(), b.bytes.size()), b.start);
    for (uint32_t n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        ContainerReader reader = b.Reader();
        const LocateResult want = reader.LocateBlock(n, b.image);
        EXPECT_EQ(blocks.LocateBlock(n, image), want);
        EXPECT_EQ(image.BlockLength, b.image.BlockLength);
        EXPECT_EQ(image.BlockKind, b.image.BlockKind);
        if (want != LocateResult::Found) continue;
        const bool read = reader.ReadPayload(b.image);
        PayloadBytes kept;
        EXPECT_EQ(blocks.ReadPayload(image, kept), read);
        EXPECT_EQ(read, n != 8);
        if (!read) continue;
        EXPECT_EQ(kept.size(), b.image.PayloadLength());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), b.image.Data()));
        EXPECT_TRUE(std::equal(image.Data(), image.Data() + kept.size(), b.image.Data()));
    }
}

TEST(ContainerReader, ReadsEveryKindInOrder) {
    Bundle b;
    auto p1 = Bytes(300, 1), p2 = Bytes(70, 2), p3 = Bytes(5000, 3);
    b.Add(kKindSized, p1);
    b.Add(kKindRecordAtEnd, p2);
    b.Add(kKindRecordAtStart, p3);
    const std::vector<uint8_t>* payloads[] = {&p1, &p2, &p3};
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(b.Load(n));
        EXPECT_EQ(b.image.BlockKind, n - 1);
        EXPECT_EQ(b.image.BlockLength, static_cast<int32_t>(payloads[n - 1]->size() + 4));
        EXPECT_EQ(0, std::memcmp(b.image.Data(), payloads[n - 1]->data(), payloads[n - 1]->size()));
    }
    EXPECT_EQ(b.Locate(4), LocateResult::NotFound);
    EXPECT_EQ(b.Locate(60000), LocateResult::NotFound);
}

TEST(ContainerReader, BlockZeroSearchesNothing) {
    Bundle b;
    b.Add(kKindSized, Bytes(10, 1));
    b.image.BlockLength = 77;
    ContainerReader r = b.Reader();
    EXPECT_EQ(r.LocateBlock(0, b.image), LocateResult::Found);
    EXPECT_EQ(b.image.BlockLength, 0);
    EXPECT_FALSE(r.ReadPayload(b.image));  // length 0 is below 4
}

TEST(ContainerReader, EmptyPayloadOfRecordKindsHasTheCheckStartValue) {
    for (uint8_t kind : {kKindRecordAtEnd, kKindRecordAtStart}) {
        Bundle b;
        b.Add(kind, {});
        ASSERT_EQ(LoadLe32(b.bytes.data() + b.bytes.size() - 4), kPayloadCheckStart);
        EXPECT_TRUE(b.Load(1));
        EXPECT_EQ(b.image.BlockLength, 4);
        EXPECT_EQ(b.image.BlockKind, kind);
    }
}

TEST(ContainerReader, NeverSearchesInsidePayloads) {
    // Block 1's stored bytes hold a complete marker and length of their own; the
    // search for block 2 starts behind block 1 and must not see them.
    std::vector<uint8_t> stored(64, 0x11);
    std::memcpy(stored.data() + 8, kBlockMarkers[kKindRecordAtEnd].data(), kMarkerSize);
    StoreLe32(stored.data() + 24, 8);
    std::vector<uint8_t> clear = stored;
    DescramblePayload(clear.data(), clear.size(), 0);  // the clear bytes that scramble to `stored`
    Bundle b;
    b.Add(kKindSized, clear);
    ASSERT_EQ(0, std::memcmp(b.bytes.data() + b.start + 20, stored.data(), stored.size()));
    b.Add(kKindRecordAtStart, Bytes(90, 5));
    ASSERT_TRUE(b.Load(2));
    EXPECT_EQ(b.image.BlockKind, kKindRecordAtStart);
    EXPECT_EQ(b.image.BlockLength, 94);
}

TEST(ContainerReader, FindsABlockBehindGarbageAndSkipsAMarkerOfLengthZero) {
    Bundle b;
    b.Add(kKindSized, Bytes(40, 1));
    Append(b.bytes, Bytes(333, 0x40));  // garbage between blocks
    Append(b.bytes, std::vector<uint8_t>(kBlockMarkers[kKindSized].begin(), kBlockMarkers[kKindSized].end()));
    Append(b.bytes, {0, 0, 0, 0});  // a marker whose length is 0 does not end the search
    Append(b.bytes, Bytes(5, 0x33));
    b.Add(kKindRecordAtEnd, Bytes(80, 2));
    ASSERT_TRUE(b.Load(2));
    EXPECT_EQ(b.image.BlockKind, kKindRecordAtEnd);
    EXPECT_EQ(b.image.BlockLength, 84);
    EXPECT_EQ(b.Locate(3), LocateResult::NotFound);
}

TEST(ContainerReader, SearchStartsAtTheContainerStart) {
    Bundle b;
    b.Add(kKindSized, Bytes(40, 1));
    b.Add(kKindRecordAtEnd, Bytes(40, 2));
    b.start = 101;  // inside block 1's marker: block 2 becomes the first
    ASSERT_TRUE(b.Load(1));
    EXPECT_EQ(b.image.BlockKind, kKindRecordAtEnd);
    b.start = static_cast<int64_t>(b.bytes.size()) + 10;
    EXPECT_EQ(b.Locate(1), LocateResult::NotFound);
    b.start = -1;
    EXPECT_EQ(b.Locate(1), LocateResult::ReadError);
}

// The search stops when fewer than 9 bytes remain behind the current position:
// a marker whose last byte lies in the last 8 bytes of the file is never found.
TEST(ContainerReader, MarkerNearTheEndOfTheFile) {
    struct Case {
        size_t bytesAfterMarker;
        bool found;
    } cases[] = {{8, true}, {7, false}, {4, false}, {0, false}, {20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesAfterMarker);
        Bundle b;
        Append(b.bytes, std::vector<uint8_t>(kBlockMarkers[kKindRecordAtEnd].begin(), kBlockMarkers[kKindRecordAtEnd].end()));
        std::vector<uint8_t> tail(c.bytesAfterMarker, 0);
        if (tail.size() >= 4) StoreLe32(tail.data(), 4);
        Append(b.bytes, tail);
        EXPECT_EQ(b.Locate(1), c.found ? LocateResult::Found : LocateResult::NotFound);
    }
}

TEST(ContainerReader, DamagedLengthsFailWithoutReadingOutsideTheBuffers) {
    struct Case {
        const char* what;
        uint32_t length;
        LocateResult next;  // what the search for the following block gives
    } cases[] = {
        {"beyond the end of the file", 5000, LocateResult::NotFound},
        {"above 16 MiB", 0x01000005, LocateResult::NotFound},
        {"largest", 0x7FFFFFFF, LocateResult::NotFound},
        {"below 4", 3, LocateResult::NotFound},
        {"negative", 0xFFFFFFFB, LocateResult::ReadError},
        {"most negative", 0x80000000, LocateResult::ReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bundle b;
        b.Add(kKindRecordAtEnd, Bytes(100, 1));
        StoreLe32(b.bytes.data() + b.start + kMarkerSize, c.length);
        EXPECT_FALSE(b.Load(1));
        EXPECT_EQ(b.image.BlockLength, static_cast<int32_t>(c.length));
        EXPECT_EQ(b.Locate(2), c.next);
    }
}

TEST(ContainerReader, PayloadOfExactlySixteenMiBFits) {
    Bundle b;
    std::vector<uint8_t> big(kWorkingImageSize, 0x5A);
    b.Add(kKindRecordAtEnd, big);
    ASSERT_TRUE(b.Load(1));
    EXPECT_EQ(b.image.Data()[kWorkingImageSize - 1], 0x5A);
}

TEST(ContainerReader, TruncatedFiles) {
    Bundle whole;
    whole.Add(kKindSized, Bytes(200, 1));
    // Cut inside the check, the payload, the length field and the marker.
    for (size_t keep : {size_t(3), size_t(17), size_t(150), size_t(219), size_t(222), size_t(223)}) {
        SCOPED_TRACE(keep);
        Bundle b;
        b.bytes = whole.bytes;
        b.bytes.resize(b.bytes.size() - (whole.bytes.size() - 100 - keep));
        EXPECT_FALSE(b.Load(1));
    }
}

// A file whose reads fail from `failAt` on, short of its end, as a disk error
// or a file cut while it is read would make them.
class FailingSource final : public ByteSource {
public:
    FailingSource(std::vector<uint8_t> bytes, int64_t failAt) : bytes_(std::move(bytes)), failAt_(failAt) {}
    int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
    size_t ReadAt(int64_t offset, uint8_t* dst, size_t n) override {
        if (offset < 0 || offset >= failAt_) return 0;
        size_t k = std::min<size_t>(n, static_cast<size_t>(failAt_ - offset));
        std::memcpy(dst, bytes_.data() + offset, k);
        return k;
    }

private:
    std::vector<uint8_t> bytes_;
    int64_t failAt_;
};

TEST(ContainerReader, AReadErrorWhileSearchingIsNoMissingBlock) {
    Bundle b;
    b.Add(kKindRecordAtEnd, Bytes(100, 1));
    Append(b.bytes, std::vector<uint8_t>(10000, 0x55));  // a gap the search reads through
    b.Add(kKindRecordAtEnd, Bytes(100, 2));
    const int64_t block2 = static_cast<int64_t>(b.bytes.size() - (100 + 4 + kBlockHeaderSize));
    struct Case {
        const char* where;
        int64_t failAt;
    } cases[] = {
        {"in the gap", b.start + 5000},
        {"in the marker", block2 + 8},
        {"in the length field", block2 + static_cast<int64_t>(kMarkerSize) + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        WorkingImage image;
        ContainerReader r(std::make_unique<FailingSource>(b.bytes, c.failAt), b.start);
        EXPECT_EQ(r.LocateBlock(2, image), LocateResult::ReadError);
    }
    // Read to its end, the same file has its second block.
    EXPECT_EQ(b.Locate(2), LocateResult::Found);
}

TEST(ContainerReader, AFileThatCannotBeOpenedIsAReadError) {
    WorkingImage image;
    ContainerReader r(OpenFileSource("/nonexistent/isp/file"), 0);
    EXPECT_EQ(r.LocateBlock(1, image), LocateResult::ReadError);
    EXPECT_FALSE(r.ReadPayload(image));
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("isp-container-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }
    std::filesystem::path dir_;
};

using ContainerFile = TempDir;

TEST_F(ContainerFile, ReadsBlocksAppendedToAFile) {
    Bundle b;
    b.Add(kKindSized, Bytes(6471, 4));
    b.Add(kKindRecordAtStart, Bytes(1000, 5));
    std::string path = Write("bundle", b.bytes);
    WorkingImage image;
    ContainerReader r(OpenFileSource(path), 100);
    ASSERT_EQ(r.LocateBlock(2, image), LocateResult::Found);
    EXPECT_EQ(r.Position(), 100 + 20 + 6475 + 20);
    ASSERT_TRUE(r.ReadPayload(image));
    EXPECT_EQ(image.Data()[999], Bytes(1000, 5)[999]);
}

// The container read while the program starts is handed over once, and only
// for the file and start the catalogue asks for; its loads are those of a
// reader of the same file.
TEST_F(ContainerFile, ReadWhileStartingIsHandedOverForItsOwnFileAndStartOnly) {
    Bundle b;
    b.Add(kKindSized, Bytes(6471, 4));
    b.Add(kKindRecordAtStart, Bytes(1000, 5));
    b.Add(kKindRecordAtEnd, Bytes(300, 6));
    b.bytes[b.bytes.size() - 1] ^= 0x40;  // the last block's check is wrong
    const std::string path = Write("bundle", b.bytes);

    ContainerPreload preload(path, uint64_t{100});
    EXPECT_EQ(preload.Take(path + "x", 100), nullptr);
    EXPECT_EQ(preload.Take(path, 101), nullptr);
    std::unique_ptr<ContainerBlocks> blocks = preload.Take(path, 100);
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(preload.Take(path, 100), nullptr);

    WorkingImage image;
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ContainerReader reader(OpenFileSource(path), 100);
        const LocateResult want = reader.LocateBlock(n, b.image);
        EXPECT_EQ(blocks->LocateBlock(n, image), want);
        EXPECT_EQ(image.BlockLength, b.image.BlockLength);
        if (want != LocateResult::Found) continue;
        PayloadBytes kept;
        EXPECT_EQ(blocks->ReadPayload(image, kept), reader.ReadPayload(b.image));
        EXPECT_EQ(kept.size(), n == 3 ? 0u : b.image.PayloadLength());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), b.image.Data()));
    }
}

TEST_F(ContainerFile, ResourceImagesAreFilesBesideTheProgram) {
    auto payload = Bytes(32768, 6);
    auto res = BuildResourceImage(payload.data(), payload.size());
    std::string exe = Write("isp", {1, 2, 3});
    Write("Loader_Module.DATA", res);
    FileExecutable self(exe);
    WorkingImage image;
    image.BlockKind = kKindRecordAtEnd;

    EXPECT_TRUE(ReadResourceImage(self, "LOADER_MODULE", 32772, image));  // any letter case
    EXPECT_EQ(image.BlockLength, 32772);
    EXPECT_EQ(image.BlockKind, kKindSized);
    EXPECT_EQ(0, std::memcmp(image.Data(), payload.data(), payload.size()));

    EXPECT_FALSE(ReadResourceImage(self, "missing", 32772, image));
    EXPECT_FALSE(ReadResourceImage(self, "loader_module", 32773, image));  // short read
    EXPECT_FALSE(ReadResourceImage(self, "loader_module", 32771, image));  // wrong check
    res[500] ^= 0x80;
    Write("Loader_Module.DATA", res);
    EXPECT_FALSE(ReadResourceImage(self, "loader_module", 32772, image));
    EXPECT_FALSE(ReadResourceImage(self, "loader_module", 3, image));
    EXPECT_FALSE(ReadResourceImage(self, "", 32772, image));
}

TEST(ContainerWriter, ProgramLengthCutsAnEarlierContainer) {
    Bundle b;
    b.Add(kKindSized, Bytes(10, 1));
    EXPECT_EQ(ProgramLength(b.bytes, 100), 100u);  // declared image end
    EXPECT_EQ(ProgramLength(b.bytes, 0), 100u);    // unknown format: the first marker
    std::vector<uint8_t> plain(50, 7);
    EXPECT_EQ(ProgramLength(plain, 0), 50u);
    EXPECT_EQ(ProgramLength(plain, 5000), 50u);  // an end beyond the file is no end
}

}  // namespace
}  // namespace isp
