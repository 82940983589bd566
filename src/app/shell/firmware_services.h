#pragma once
#include "app/shell/run_services.h"
#include "firmware/image_loading.h"

namespace isp {

// The run services with the firmware store in place: the catalogue is built
// from the container appended to the program, and images are loaded from it.
// The subsystems that are not there yet stay as in StubServices.
class FirmwareServices : public StubServices {
public:
    explicit FirmwareServices(Context& ctx) : StubServices(ctx) {}

    void ReadFiles() override;
    void OpenFile(const std::string& name, uint32_t size, uint32_t offset, uint16_t type) override;
    // The information window with the carried images and, for the wireless
    // controllers, the firmware of the wireless devices inside their image.
    void IinfoClick() override;

protected:
    FirmwareLoader Loader();
};

}  // namespace isp
