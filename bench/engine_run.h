#pragma once
// One FULLAUTO run of the programming engine in this process, for the
// benchmarks that time it: the image filed as the only block of a bundle, the
// run driven over `serial` on port `path`.
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/context.h"
#include "engine/programming_run.h"
#include "engine/session.h"
#include "firmware/container_format.h"
#include "firmware/image_loading.h"
#include "link/tamrs.h"
#include "platform/clock.h"
#include "../tests/support/firmware_fixture.h"
#include "../tests/support/scripted_host.h"

namespace isp::bench {

// Runs the engine once; `session` holds the run's result and link state
// afterwards. Returns the run's time on `clock` in ms.
inline uint32_t RunEngineOnce(Session& session, SerialBackend& serial, Clock& clock, test::ScriptedHost& host,
                              const Settings& settings, const std::string& path, const std::vector<uint8_t>& image,
                              const std::string& scratch) {
    TAMRS rs(serial, clock, host, settings);
    test::BundleFile exe(scratch + "/isp.bin");
    exe.Add(kKindSized, image);
    exe.Save();
    FirmwareLoader loader(session.firmware, session.run, session.options, session.window, session.app, host,
                          settings, exe);
    loader.ReadFiles();
    session.run.CatalogueIndex = 1;
    loader.OpenFile("", 0, 0, 0);
    Context ctx{session, host, clock, settings, rs, nullptr, exe};
    session.run.AutoMode = true;
    session.run.ExitWhenDone = true;
    rs.PortName = path;
    const uint32_t start = clock.NowMs();
    Programowanie(ctx);
    const uint32_t ms = clock.NowMs() - start;
    rs.RSdone();
    return ms;
}

}  // namespace isp::bench
