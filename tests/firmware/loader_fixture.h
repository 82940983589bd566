#pragma once
#include <gtest/gtest.h>

#include "core/run_control.h"
#include "core/settings.h"
#include "core/window_state.h"
#include "firmware/image_loading.h"
#include "support/firmware_fixture.h"
#include "support/scripted_host.h"

namespace isp::test {

// A program file with a container, the state image loading works on, settings
// whose factory marker lives in the test's directory, and a scripted host.
class LoaderTest : public ::testing::Test {
protected:
    LoaderTest() : dir("loader"), exe(dir.File("isp")) {
        LoadSettings("TESTCODE9");
        window.Iinfo.visible = false;  // hidden at start-up
    }

    void LoadSettings(const std::optional<std::string>& accessCode) {
        std::string text = "[factory]\nmarker_file = \"" + dir.File("factory.cfg") + "\"\n";
        if (accessCode) text += "access_code = \"" + *accessCode + "\"\n";
        std::string error;
        ASSERT_TRUE(settings.LoadText(text, "test", error)) << error;
    }

    FirmwareLoader Loader() {
        return FirmwareLoader(store, run, options, window, app, host, settings, exe);
    }
    // Saves the bundle and runs the start-up: the catalogue, then the first image.
    void StartUp() {
        exe.Save();
        Loader().ReadFiles();
        run.CatalogueIndex = 1;
        Loader().OpenFile("", 0, 0, 0);
    }
    std::vector<std::string> ChoiceLines() const {
        std::vector<std::string> v;
        for (const auto& item : store.Cat.FirmwareChoiceList) v.push_back(item.text);
        return v;
    }
    bool Present(uint16_t t) const { return store.Cat.Presence.Has(t); }
    std::vector<uint16_t> SlotTypes() const {
        std::vector<uint16_t> v;
        for (const auto& s : store.Cat.Slots) v.push_back(s.DeviceType);
        return v;
    }

    TempDir dir;
    BundleFile exe;
    Settings settings;
    FirmwareStore store;
    RunControl run;
    MainOptions options;
    WindowState window;
    AppState app;
    ScriptedHost host;
};

}  // namespace isp::test
