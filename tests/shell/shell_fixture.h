#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/run_services.h"
#include "app/shell/shell.h"
#include "engine/session.h"
#include "link/tamrs.h"
#include "support/session_world.h"

namespace isp::test {

// What one scripted run (one call of Programowanie) does.
struct PassOutcome {
    uint8_t result = kExitNoDevice;
    bool loaderEntered = false;
    bool terminateAfterRun = false;
    bool stop = false;           // the user presses Esc during the run
    uint16_t chosenSlot = 0;
    uint16_t regionCode = 0;     // second byte of the exit code for 5 and 6
    std::string line;            // a status line the run writes
    std::string status;          // and its status word
    std::function<void()> during;
};

// How the shell saw the world while a run was going on.
struct RunView {
    uint16_t catalogueIndex;
    bool autoMode, exitWhenDone, restoreDefaults;
    bool windowEnabled, inputEnabled, stopEnabled;
    std::string port;
};

// The subsystems below the shell, scripted: a container of images of the given
// device types, runs that end as the test says, a port dialog that picks COM7.
class FakeServices : public RunServices {
public:
    FakeServices(Session& s, Host& h, TAMRS& rs) : s_(s), host_(h), rs_(rs) {}

    std::vector<uint16_t> images;  // device type of each carried image, container order
    bool terminateInReadFiles = false;
    bool offerManualChoice = false;
    std::deque<PassOutcome> outcomes;
    std::vector<RunView> runs;
    std::vector<std::string> order;
    int portDialogs = 0, keepAlives = 0, hidChanges = 0, releases = 0, infos = 0;
    Shell* shell = nullptr;

    void ReadFiles() override {
        order.push_back("ReadFiles");
        s_.options.ManualChoiceOffered = offerManualChoice;
        if (terminateInReadFiles) s_.app.terminationRequested = true;
    }
    void OpenFile(const std::string&, uint32_t, uint32_t, uint16_t) override {
        order.push_back("OpenFile");
        RunControl& run = s_.run;
        if (run.CatalogueIndex >= 1 && run.CatalogueIndex <= images.size()) {
            run.ImageSourcePath = "block " + std::to_string(run.CatalogueIndex);
            run.DeviceType = images[run.CatalogueIndex - 1u];
        } else {
            run.CatalogueIndex = 0;
        }
    }
    void Programowanie() override {
        order.push_back("Programowanie");
        RunControl& run = s_.run;
        const WindowState& w = s_.window;
        runs.push_back({run.CatalogueIndex, run.AutoMode, run.ExitWhenDone, run.RestoreDefaults, w.windowEnabled,
                        w.inputEnabled, false, rs_.PortName});
        host_.AllDisable(run.AutoMode && !(run.DeviceType >= 166 && run.DeviceType <= 168));
        runs.back().stopEnabled = s_.window.Istop.enabled;
        run.TerminateAfterRun = false;
        run.LoaderEntered = false;
        OpenFile("", 0, 0, 0);
        if (run.CatalogueIndex == 0) return;  // no image with that number: the run ends
        if (rs_.PortName.empty()) {
            ++portDialogs;
            rs_.PortName = "COM7";
        }
        PassOutcome o;
        if (!outcomes.empty()) {
            o = outcomes.front();
            outcomes.pop_front();
        }
        if (!o.line.empty()) host_.Panel().AMadd(o.line);
        if (!o.status.empty()) host_.Panel().AMstatus(o.status, 4, kAttrError);
        if (o.during) o.during();
        if (o.stop && shell) shell->FormKeyPress(27);
        run.ExitCode = o.result;
        if (o.result == kExitSame || o.result == kExitUpdated) run.ExitCode |= uint32_t(o.regionCode) << 8;
        run.LoaderEntered = o.loaderEntered;
        run.TerminateAfterRun = o.terminateAfterRun;
        if (o.chosenSlot) run.ChosenSlot = o.chosenSlot;
    }
    void KeepAlive() override { ++keepAlives; }
    void HidChange() override { ++hidChanges; }
    void ReleaseHidDevice() override { ++releases; }
    bool Carries(uint16_t type) override {
        for (uint16_t t : images)
            if (t == type) return true;
        return false;
    }
    void IinfoClick() override { ++infos; }
    void EnterProgramFolder() override { order.push_back("EnterProgramFolder"); }

private:
    Session& s_;
    Host& host_;
    TAMRS& rs_;
};

// A session, a scripted host on a virtual clock, a fake serial line and the
// shell, wired as a front end wires them.
class ShellTest : public ::testing::Test, protected SessionWorld<> {
protected:
    ShellTest() : services(session, host, rs), shell(ctx, services) {
        services.shell = &shell;
        host.onAllDisable = [this](bool stopToo) { shell.AllDisable(stopToo); };
        host.onAllEnable = [this] { shell.AllEnable(); };
        shell.FormCreate();
    }

    void Start(std::vector<std::string> words) { shell.ProgramStart(words); }

    FakeServices services;
    Shell shell;
};

}  // namespace isp::test
