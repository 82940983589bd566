/*
 * Feeds settings text straight to LoadText and reads it back through the typed getters, so no file
 * is needed. The three tests cover a text that fills every table used here, the values that hold
 * when nothing was loaded, and malformed texts, whose error must give name and line.
 */
#include <gtest/gtest.h>

#include "core/settings.h"

namespace isp {
namespace {

TEST(Settings, ReadsEveryTable) {
    Settings s;
    std::string err;
    ASSERT_TRUE(s.LoadText(R"(
[ports]
com3 = "/dev/pts/7"
[factory]
marker_file = "/tmp/marker"
access_code = "ABCDEFGHI"
[container]
start = 4096
[usb]
vendor_id = 0x1234
backend = "socket:/tmp/devices.sock"
[peer]
scramble_addend = 0x11223344
transfer_key = "00112233445566778899AABBCCDDEEFF"
[peer.phrase]
"1" = "5A A5 01"
[peer.reply]
"19.2" = "2b"
)", "t.toml", err)) << err;
    // The file writes the key as com3; the lookup finds it in spite of the different case.
    EXPECT_EQ(s.ResolvePort("COM3"), "/dev/pts/7");
    // COM4 has no entry, so it falls back to the system's serial ports, which count from 0: COM4
    // becomes ttyS3.
    EXPECT_EQ(s.ResolvePort("COM4"), "/dev/ttyS3");
    EXPECT_EQ(s.ResolvePort("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(s.FactoryMarkerFile(), "/tmp/marker");
    EXPECT_EQ(s.FactoryAccessCode().value(), "ABCDEFGHI");
    EXPECT_EQ(s.ContainerStart().value(), 4096u);
    EXPECT_EQ(s.UsbVendorId(), 0x1234);
    EXPECT_EQ(s.UsbBackend(), "socket:/tmp/devices.sock");
    EXPECT_EQ(s.PeerNumber("scramble_addend").value(), 0x11223344u);
    // Two hex digits make a byte, so the 32 digits give 16.
    EXPECT_EQ(s.PeerBytes("transfer_key")->size(), 16u);
    EXPECT_EQ(s.PeerPhrase("1").value(), (std::vector<uint8_t>{0x5A, 0xA5, 0x01}));
    EXPECT_EQ(s.PeerReply("19.2").value(), (std::vector<uint8_t>{0x2B}));
    EXPECT_FALSE(s.PeerNumber("seed_state").has_value());
}

TEST(Settings, DefaultsWithoutFile) {
    Settings s;
    EXPECT_EQ(s.FactoryMarkerFile(), "/etc/isp/factory.cfg");
    EXPECT_FALSE(s.FactoryAccessCode().has_value());
    EXPECT_FALSE(s.ContainerStart().has_value());
    EXPECT_EQ(s.UsbBackend(), "hidraw");
}

TEST(Settings, MalformedFileNamesItsLineAndNotItsSecrets) {
    struct Case { const char* text; int line; };
    // Blank lines count towards the line number, and 70000 is refused because a 16-bit id ends at
    // 65535.
    const Case cases[] = {
        {"[peer]\nscramble_addend = 0x1\n[peer\n", 3},
        {"[usb]\n\nvendor_id = 70000\n", 3},
        {"[usb]\nbackend = \"usb:3\"\n", 2},
        {"[usb]\nbackend = \"socket:\"\n", 2},
        {"[peer.phrase]\n\"1\" = \"5Z\"\n", 2},
        {"[container]\nstart = \"later\"\n", 2},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string err;
        EXPECT_FALSE(s.LoadText(c.text, "bad.toml", err)) << c.text;
        EXPECT_NE(err.find("bad.toml:" + std::to_string(c.line)), std::string::npos) << err;
        // The message may name the place but must not quote the bad phrase, since peer values are
        // secrets.
        EXPECT_EQ(err.find("5Z"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace isp
