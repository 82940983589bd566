#pragma once
// A whole programming run in-process: the engine with its session, a scripted
// host on the virtual clock, the serial component on a virtual line, a program
// file carrying the test images, and the simulated classic loader on the line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status_panel.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/image_gen.h"
#include "firmware/image_loading.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "sim/classic_loader.h"
#include "sim/virtual_line.h"
#include "support/firmware_fixture.h"
#include "support/scripted_host.h"

namespace isp::test {

// A 32 KiB image for a classic device of `type` whose record carries `version`.
inline std::vector<uint8_t> ClassicImage(uint16_t type, const std::string& version, uint32_t seed = 7,
                                         uint32_t sizeClass = 0x8004) {
    RecordSpec r;
    r.Format(4).Type(type).Version(version).Language(1);
    ImageSpec s;
    s.Class(sizeClass).Record(r).Seed(seed);
    std::vector<uint8_t> img = MakeImage(s);
    // Real firmware leaves its top blocks erased: the loader skips blank blocks.
    const size_t size = img.size();
    for (size_t i = size / 2; i < size - 1024; ++i) img[i] = 0xFF;
    return img;
}

// The scripted host, keeping every status line ever written (the panel itself
// keeps only what fits on it).
class TranscriptHost : public ScriptedHost {
public:
    using ScriptedHost::ScriptedHost;
    void Redrawn(int, int) override {
        TAMStatus& p = Panel();
        while (started_ < p.LinesStarted()) {
            transcript.emplace_back();
            ++started_;
        }
        if (!transcript.empty() && p.LineCount() > 0) transcript.back() = p.Line(p.LineCount()).text;
    }
    std::vector<std::string> transcript;

private:
    uint64_t started_ = 0;
};

class RunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(settings.LoadFile(ISP_TEST_SETTINGS, error)) << error;
        session = std::make_unique<Session>();
        rs = std::make_unique<TAMRS>(line.ProgramEnd(), clock, host, settings);
        exe = std::make_unique<BundleFile>(dir.File("isp.bin"));
        ctx = std::make_unique<Context>(Context{*session, host, clock, settings, *rs, nullptr, *exe});
    }
    void TearDown() override {
        if (device) line.Detach(*device);
    }

    // Carries `image` (a Sized block) in the program file and loads it as the
    // shell does at start-up.
    void Carry(const std::vector<uint8_t>& image) { CarryAll({image}); }
    void CarryAll(const std::vector<std::vector<uint8_t>>& images) {
        for (const auto& image : images) exe->Add(kKindSized, image);
        exe->Save();
        FirmwareLoader loader(session->firmware, session->run, session->options, session->window, session->app,
                              host, settings, *exe);
        loader.ReadFiles();
        session->run.CatalogueIndex = 1;
        loader.OpenFile("", 0, 0, 0);
        ASSERT_FALSE(session->run.ImageSourcePath.empty());
        ASSERT_NE(session->run.DeviceType, 0);
    }

    // The device on the line, holding `firmware` in its flash.
    sim::ClassicLoader& Attach(const sim::ClassicConfig& c, const std::vector<uint8_t>& firmware,
                               const sim::FaultPlan& plan = {}) {
        std::string error;
        device = sim::ClassicLoader::Make(c, settings, error, plan);
        EXPECT_TRUE(device) << error;
        device->Load(firmware);
        line.Attach(*device);
        line.SetFaults(plan);
        return *device;
    }

    // One pass of the Program command as the shell runs it.
    void Run(const std::string& port = sim::VirtualLine::kDefaultPath) {
        RunControl& run = session->run;
        run.AnswerCounters = {};
        run.RegionCode = 0;
        run.AbortFlag = false;
        run.StopPressed = false;
        run.CatalogueIndex = 1;
        rs->PortName = port;
        host.Panel().AMclear();
        startMs = clock.NowMs();
        firstLine = host.transcript.size();
        Programowanie(*ctx);
        endMs = clock.NowMs();
        // The Program command closes the port after the run.
        rs->RSdone();
    }

    uint8_t Result() const { return session->run.Result(); }

    // Runs as FULLAUTO does: no questions, and the program ends after the run.
    void FullAuto() {
        session->run.AutoMode = true;
        session->run.ExitWhenDone = true;
    }

    // Stop is pressed as the device is about to write `block`; `stopAt` is when.
    void StopAtWrite(sim::ClassicLoader& d, uint32_t block) {
        stopAt = 0;
        d.onWrite = [this, block](uint32_t written) {
            if (written == block && stopAt == 0) {
                stopAt = clock.NowMs();
                session->run.Stop();
            }
        };
    }

    // The status lines of the last run, with their trailing blanks removed.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (size_t i = firstLine; i < host.transcript.size(); ++i) {
            std::string l = host.transcript[i];
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    // The index of the first line from `from` that begins with `text`, or -1.
    int Find(const std::string& text, int from = 0) const {
        auto lines = Lines();
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].rfind(text, 0) == 0) return i;
        return -1;
    }
    // The line that begins with `text` ends with `word` (its status word).
    bool LineEndsWith(const std::string& text, const std::string& word) const {
        int i = Find(text);
        if (i < 0) return false;
        std::string l = Lines()[i];
        return l.size() >= word.size() && l.compare(l.size() - word.size(), word.size(), word) == 0;
    }
    std::string Dump() const {
        std::string s;
        for (const auto& l : Lines()) s += l + "\n";
        return s;
    }
    // What the device heard in the last run, without the questions to a loader
    // left running that end a run whose entry found none ("Start ISP mode" CR
    // LF at each speed such a loader may listen at, one after the other).
    std::vector<sim::VirtualLine::TimedByte> HeardBeforeLoaderQuestions() const {
        static constexpr char kAsk[] = "Start ISP mode\r\n";
        constexpr size_t n = sizeof kAsk - 1;
        const auto& heard = line.ReceivedByDevice();
        size_t end = heard.size();
        while (end >= n) {
            bool asked = true;
            for (size_t i = 0; i < n && asked; ++i)
                asked = heard[end - n + i].value == static_cast<uint8_t>(kAsk[i]) &&
                        heard[end - n + i].baud == heard[end - n].baud;
            if (!asked) break;
            end -= n;
        }
        return {heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(end)};
    }

    bool FlashHolds(const std::vector<uint8_t>& image) const {
        return std::equal(image.begin(), image.end(), device->flash.begin());
    }

    VirtualClock clock{1000};
    TranscriptHost host{&clock};
    Settings settings;
    sim::VirtualLine line{clock};
    TempDir dir{"engine"};
    std::unique_ptr<Session> session;
    std::unique_ptr<TAMRS> rs;
    std::unique_ptr<BundleFile> exe;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<sim::ClassicLoader> device;
    uint32_t startMs = 0, endMs = 0, stopAt = 0;
    size_t firstLine = 0;
};

}  // namespace isp::test
