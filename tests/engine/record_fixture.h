#pragma once
// Whole programming runs in-process against the simulator's record devices
// (sim/record_device.h): the panels of several units, the module behind them,
// the modules that complete their firmware by themselves and the devices that
// come back as a new USB serial port.

#include <memory>
#include <string>
#include <vector>

#include "engine/run_fixture.h"
#include "firmware/record_images.h"
#include "sim/record_device.h"

namespace isp::test {

class RecordRun : public RunFixture {
protected:
    void TearDown() override {
        if (rec) line.Detach(*rec);
        RunFixture::TearDown();
    }

    // Carries `image` as a block of `kind` and loads it as the shell does.
    void CarryKind(uint8_t kind, const std::vector<uint8_t>& image) { CarryKinds(kind, {image}); }
    // Carries several images together, read as one catalogue.
    void CarryKinds(uint8_t kind, const std::vector<std::vector<uint8_t>>& images) {
        for (const auto& image : images) exe->Add(kind, image);
        exe->Save();
        FirmwareLoader loader(session->firmware, session->run, session->options, session->window, session->app,
                              host, settings, *exe);
        loader.ReadFiles();
        session->run.CatalogueIndex = 1;
        loader.OpenFile("", 0, 0, 0);
        ASSERT_FALSE(session->run.ImageSourcePath.empty());
        ASSERT_NE(session->run.DeviceType, 0);
    }

    sim::RecordDevice& AttachRecord(const sim::RecordDeviceConfig& c) {
        std::string error;
        rec = sim::RecordDevice::Make(c, settings, error);
        EXPECT_TRUE(rec) << error;
        line.Attach(*rec);
        return *rec;
    }
    sim::DeviceLink& RecordLink() { return *line.LinkOf(*rec); }

    // The device is switched off and on: a device caught at restart is in its loader.
    void PowerCycle() {
        rec->PowerOff();
        rec->PowerOn(RecordLink());
    }

    // Unit `u` of the device holds unit `u` of the multi-unit `image`.
    bool UnitHolds(uint32_t u, const std::vector<uint8_t>& image) const {
        const UnitPlace p = UnitPlaceOf(image, u);
        const std::vector<uint8_t>& flash = rec->Flash(u);
        return p.blocks * 128 == flash.size() &&
               std::equal(flash.begin(), flash.end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));
    }
    // The single unit holds the data blocks of the RecordAtEnd `image`.
    bool Holds(const std::vector<uint8_t>& image) const {
        const std::vector<uint8_t>& flash = rec->Flash(0);
        return image.size() >= flash.size() && std::equal(flash.begin(), flash.end(), image.begin());
    }
    // The data of unit `u` of a multi-unit image.
    static std::vector<uint8_t> UnitData(const std::vector<uint8_t>& image, uint32_t u) {
        const UnitPlace p = UnitPlaceOf(image, u);
        return {image.begin() + static_cast<std::ptrdiff_t>(p.offset),
                image.begin() + static_cast<std::ptrdiff_t>(p.offset + 128 * size_t{p.blocks})};
    }

    std::unique_ptr<sim::RecordDevice> rec;
};

}  // namespace isp::test
