// The expander file server against a simulated panel (sim/file_panel.h) that
// fetches named files piece by piece: files come byte for byte, hostile names
// are refused and nothing outside the served folder is handed out, Stop ends it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "sim/file_panel.h"

namespace isp::test {
namespace {

using Bytes = std::vector<uint8_t>;

class FileServerRun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        std::filesystem::create_directories(served);
        // The served folder comes from the settings.
        std::ifstream in(ISP_TEST_SETTINGS);
        std::stringstream text;
        text << in.rdbuf() << "\n[file_server]\nfolder = \"" << served << "\"\n";
        std::string error;
        ASSERT_TRUE(settings.LoadText(text.str(), "test", error)) << error;
        exe->AddRecorded(166, "1.00");
        exe->Save();
        FirmwareLoader loader(session->firmware, session->run, session->options, session->window, session->app,
                              host, settings, *exe);
        loader.ReadFiles();
        session->run.CatalogueIndex = 1;
        loader.OpenFile("", 0, 0, 0);
        ASSERT_EQ(session->run.DeviceType, 166);
        session->port.CBvaltrix2expanders = {true, true};
    }
    void TearDown() override {
        if (panel) line.Detach(*panel);
        RunFixture::TearDown();
    }
    sim::FilePanel& Panel(std::vector<std::string> names, uint32_t piece) {
        panel = std::make_unique<sim::FilePanel>(std::move(names), piece);
        line.Attach(*panel);
        // Stop once the panel has fetched everything.
        host.onPump = [this] {
            if (panel->AllDone() && stopAt == 0) {
                stopAt = clock.NowMs();
                session->run.Stop();
            }
        };
        return *panel;
    }
    static Bytes Pattern(size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
        return b;
    }

    std::string served = dir.File("served");
    std::unique_ptr<sim::FilePanel> panel;
};

TEST_F(FileServerRun, APanelFetchesThreeFilesByteForByte) {
    const Bytes a = Pattern(1000, 1), b = Pattern(12345, 2), c = Pattern(200, 3);
    TempDir* d = &dir;
    d->Write("served/a.gcd", a);
    d->Write("served/b.gcd", b);
    d->Write("served/c.gcd", c);
    sim::FilePanel& p = Panel({"a.gcd", "b.gcd", "c.gcd"}, 100);
    Run();
    ASSERT_TRUE(p.AllDone()) << Dump();
    const Bytes* want[] = {&a, &b, &c};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(p.Results()[i].name);
        EXPECT_EQ(p.Results()[i].size, want[i]->size());
        EXPECT_EQ(p.Results()[i].data, *want[i]);
    }
    EXPECT_EQ(p.malformedReplies, 0);
    EXPECT_EQ(Result(), kExitUpdated);
    EXPECT_LT(endMs - stopAt, 1000u) << "Stop ends the server within a second";
    EXPECT_EQ(Find("File server for updating VALTRIX 2 expanders"), 0) << Dump();
    // One line per file; sizes five digits wide for the largest file of 12345 bytes.
    EXPECT_TRUE(LineEndsWith("a.gcd", "100% of  1000 bytes")) << Dump();
    EXPECT_TRUE(LineEndsWith("b.gcd", "100% of 12345 bytes")) << Dump();
    // Up to 256 bytes served the share shows 0.
    EXPECT_TRUE(LineEndsWith("c.gcd", "0% of   200 bytes")) << Dump();
}

TEST_F(FileServerRun, HostileNamesAreRefusedAndNothingOutsideTheFolderIsServed) {
    // Files a careless server would hand out: beside and below the folder, a
    // name with a backslash, a FIFO (which would block a reader).
    dir.Write("x", "outside the served folder");
    dir.Write("served/x\\y", "a backslash in the name");
    std::filesystem::create_directories(served + "/a");
    dir.Write("served/a/b", "in a folder below");
    ASSERT_EQ(::mkfifo((served + "/pipe.gcd").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.File("x"), served + "/link.gcd");
    dir.Write("served/na", "the name before the NUL");
    const std::vector<std::string> names = {"../x", "/etc/passwd", "a/b", "x\\y", "pipe.gcd", "link.gcd", ".."};
    sim::FilePanel& p = Panel(names, 100);
    Run();
    ASSERT_TRUE(p.AllDone()) << Dump();
    for (const auto& f : p.Results()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.size, 0u);
        EXPECT_TRUE(f.data.empty());
    }
    for (const auto& name : names) EXPECT_TRUE(LineEndsWith(name, "not found")) << name << "\n" << Dump();
    // Nothing was handed out: a server run that served nothing ends with 0.
    EXPECT_EQ(Result(), 0);
}

TEST_F(FileServerRun, ANameEndsAtItsFirstZeroByte) {
    dir.Write("served/na", "the name before the NUL");
    sim::FilePanel& p = Panel({std::string("na\0me", 5)}, 100);
    Run();
    ASSERT_TRUE(p.AllDone());
    EXPECT_EQ(p.Results()[0].size, 23u);
    // No "*.gcd" file in the folder: sizes three digits wide.
    EXPECT_TRUE(LineEndsWith("na", "0% of  23 bytes")) << Dump();
}

TEST_F(FileServerRun, MalformedRequestsAreDroppedAndStopEndsAnIdleServer) {
    panel = std::make_unique<sim::FilePanel>(std::vector<std::string>{}, 100);
    panel->SendFirst({0xFD, 0, 0});          // too short
    panel->SendFirst(Bytes(41, 0xFC));       // wrong first byte
    line.Attach(*panel);
    host.onPump = [this] {
        if (clock.NowMs() - startMs > 3000 && stopAt == 0) {
            stopAt = clock.NowMs();
            session->run.Stop();
        }
    };
    Run();
    EXPECT_NE(stopAt, 0u);
    EXPECT_LT(endMs - stopAt, 1000u);
    EXPECT_TRUE(line.BytesReceivedByDevice().empty()) << "no reply to a malformed request";
    EXPECT_EQ(Result(), 0);
}

}  // namespace
}  // namespace isp::test
