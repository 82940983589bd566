// The USB device list in the main window: shown above its designed place while
// the run waits for a choice, and a double click (or Enter) on an entry
// chooses that device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTimer>

#include "app/window/window_front_end.h"
#include "core/settings.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/own_executable.h"
#include "support/fake_hid_backend.h"
#include "support/fake_serial_backend.h"

namespace isp {
namespace {

TEST(HidList, GrowsUpwardsAndADoubleClickChooses) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(settings.LoadText("[usb]\nvendor_id = 0x1D5A\n", "hid-list", error)) << error;
    VirtualClock clock;
    test::FakeSerialBackend serial;
    test::FakeHidBackend hid;
    FileExecutable exe;
    WindowFrontEnd fe(settings, clock, serial, exe, &hid);
    fe.shell.FormCreate();
    fe.form.show();
    fe.session.run.DeviceType = 41;
    for (int i = 0; i < 5; ++i)
        hid.Attach({"/dev/hidraw" + std::to_string(i), 0x1D5A, 41, "Module", "S" + std::to_string(i), "", 64, 64,
                    std::to_string(i)});
    Link link(fe.session.link, fe.session.run, fe.session.port, fe.host, clock, fe.rs, settings, &hid);

    QListWidget* list = fe.form.LBhiddevs;
    QRect shown;
    int entries = 0;
    bool selected = true;
    QTimer::singleShot(0, [&] {
        shown = list->isVisible() ? list->geometry() : QRect();
        entries = list->count();
        selected = list->currentRow() >= 0;
        emit list->itemActivated(list->item(3));
    });
    EXPECT_TRUE(fe.usb.SelectUsbDevice(link, false));
    // Three entries beyond two: 3 x 14 pixels higher, and as much taller.
    EXPECT_EQ(shown, QRect(88, 289 - 42, 593, 32 + 42));
    EXPECT_EQ(entries, 5);
    EXPECT_FALSE(selected);
    EXPECT_EQ(hid.openPath, "/dev/hidraw3");
    EXPECT_FALSE(list->isVisible());
    fe.usb.ReleaseHidDevice();
}

}  // namespace
}  // namespace isp
