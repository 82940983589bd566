/*
 * Sends requests through a Link whose reports land in a fake HID device, then compares the
 * recorded bytes with expected ones. A test picks a device type with UseType, sets the flags in
 * state.Usb and calls SendCommand; what left over USB is then in hid.written, and what left over
 * the serial line is in serial. Replies travel the other way, from state.Usb.ReplyBuffer through
 * ReceiveByte. The fixture opens the fake device before the test body runs, so the test of a
 * closed device closes it itself.
 */
#include "link/checks.h"
#include "link_fixture.h"
#include "support/fake_hid_backend.h"

namespace isp::test {
namespace {

class UsbLinkTest : public LinkTest {
protected:
    UsbLinkTest() : usb(state, run, port, host, clock, rs, settings, &hid) {
        run.LinkSource = 0;  // no serial port: the USB link
        hid.devices.push_back({"/dev/hidraw-test", 0x1D5A, 39, "Panel", "SN1", "Maker", 64, 64, "1"});
        EXPECT_TRUE(hid.Open("/dev/hidraw-test"));
    }
    std::string Report(size_t i) const { return std::string(hid.written[i].begin(), hid.written[i].end()); }

    // Declared before usb, which is given its address: members are destroyed in reverse order, so
    // the link goes first and the pointer stays valid for its whole life.
    FakeHidBackend hid;
    Link usb;
};

TEST_F(UsbLinkTest, HundredStuffedBytesGoOutInTwoSequencedReports) {
    UseType(39);
    state.Usb.Stuffing = true;
    // 0xE1, three zeros, length 91, 91 body bytes, two check bytes, 0x00 "i": 100 bytes.
    std::string body(91, 'a');
    RollingCheck rc;
    // The length goes into the check ahead of the body. The expected layout counts on two nonzero
    // check bytes, so the asserts below stop the test if another body yields a zero.
    rc.Add(91);
    for (char c : body) rc.Add(static_cast<uint8_t>(c));
    ASSERT_NE(rc.c1, 0);
    ASSERT_NE(rc.c2, 0);
    usb.SendCommand(body, 0);
    // A 64-byte report has two header bytes and room for 62 bytes of the stream. The stream is 2 +
    // 100 = 102 bytes: 62 go in the first report and 40 in the second.
    ASSERT_EQ(hid.written.size(), 2u);
    std::string r0 = Report(0), r1 = Report(1);
    ASSERT_EQ(r0.size(), 64u);
    ASSERT_EQ(r1.size(), 64u);
    EXPECT_EQ(Hex(r0.substr(0, 9)), "01 00 00 64 E1 00 00 00 5B");
    EXPECT_EQ(static_cast<uint8_t>(r1[0]), 1);
    // 0x80 marks the last report and the low bits number the reports from zero, so the second of
    // two has 0x81 and the first 0x00.
    EXPECT_EQ(static_cast<uint8_t>(r1[1]), 0x81);
    // The stream continues across the reports: 2 count bytes + 100 request bytes.
    std::string stream = r0.substr(2) + r1.substr(2);
    // The count (2 bytes), 0xE1, three zeros and the length come first, so the body fills
    // positions 7 to 97.
    EXPECT_EQ(stream.substr(7, 91), body);
    EXPECT_EQ(static_cast<uint8_t>(stream[98]), rc.c1);
    EXPECT_EQ(static_cast<uint8_t>(stream[99]), rc.c2);
    EXPECT_EQ(Hex(stream.substr(100, 2)), "00 69");
    EXPECT_TRUE(serial.writes.empty());
}

TEST_F(UsbLinkTest, UnstuffedRequestAndTheFirstReportMarker) {
    UseType(41);
    state.Usb.FirstReportMarker = true;
    usb.SendCommand("Y", 0);
    ASSERT_EQ(hid.written.size(), 1u);
    // The marker puts FF FF where the count of 1 would be. Sending clears it, so the next request
    // carries 00 01 again.
    EXPECT_EQ(Hex(Report(0).substr(0, 6)), "01 80 FF FF 59 00");
    EXPECT_FALSE(state.Usb.FirstReportMarker);
    usb.SendCommand("Y", 0);
    EXPECT_EQ(Hex(Report(1).substr(0, 6)), "01 80 00 01 59 00");
}

TEST_F(UsbLinkTest, StuffedRequestOfOtherTypesHasNoRoutingByte) {
    UseType(141);
    state.Usb.Stuffing = true;
    usb.SendCommand("", 0);
    // The count of 9 is followed at once by the zeros, where type 39 has 0xE1 first.
    EXPECT_EQ(Hex(Report(0).substr(0, 13)), "01 80 00 09 00 00 00 00 55 6B A4 00 69");
}

TEST_F(UsbLinkTest, SingleReportDevicesChooseTheReportByBodyLength) {
    UseType(138);
    state.Usb.OutputReportLength = 133;
    usb.SendCommand(std::string(32, 'x'), 0);
    usb.SendCommand(std::string(33, 'x'), 0);
    ASSERT_EQ(hid.written.size(), 2u);
    EXPECT_EQ(Report(0).size(), 133u);
    EXPECT_EQ(Report(0)[0], 1);
    // The body follows the report number directly, without a sequence byte or count. 32 bytes
    // still go in report 1; one more selects report 2.
    EXPECT_EQ(Report(0).substr(1, 32), std::string(32, 'x'));
    EXPECT_EQ(Report(0)[33], 0);
    EXPECT_EQ(Report(1)[0], 2);
}

TEST_F(UsbLinkTest, WriteFailureIsShownAndTheRequestGoesOn) {
    UseType(39);
    hid.failWrites = true;
    hid.writeError = 19;
    hid.writeErrorText = "No such device";
    // The body does not fit in the 62 bytes of one report, so two are tried, the second even
    // though the first failed. Error 19 is shown in hex, as 13.
    usb.SendCommand(std::string(100, 'b'), 0);
    auto screen = host.Screen();
    int errors = 0;
    for (auto& line : screen)
        if (line.find("WRITE ERROR: No such device (13)") == 0) ++errors;
    EXPECT_EQ(errors, 2);  // one line per failed report
}

TEST_F(UsbLinkTest, NothingIsSentWithoutAnOpenDevice) {
    UseType(39);
    hid.Close();
    usb.SendCommand("Y", 0);
    EXPECT_TRUE(hid.written.empty());
    EXPECT_TRUE(serial.writes.empty());
}

TEST_F(UsbLinkTest, RepliesComeFromTheUsbInputBuffer) {
    UseType(39);
    state.Usb.ReplyBuffer[0] = '+';
    state.Usb.ReplyBuffer[1] = 'W';
    state.Usb.ByteCount = 2;
    state.Usb.ReadPosition = 0;
    serial.Receive("serial bytes are not read");
    uint8_t b;
    ASSERT_TRUE(usb.ReceiveByte(b));
    EXPECT_EQ(b, '+');
    ASSERT_TRUE(usb.ReceiveByte(b));
    EXPECT_EQ(b, 'W');
    EXPECT_FALSE(usb.ReceiveByte(b));
    EXPECT_FALSE(serial.inbound.empty());
    // A count that reaches past the buffer's end is used up without delivering.
    state.Usb.ReadPosition = UsbLinkState::kReplySize;
    state.Usb.ByteCount = 2;
    EXPECT_FALSE(usb.ReceiveByte(b));
    EXPECT_EQ(state.Usb.ByteCount, 1);
}

TEST_F(UsbLinkTest, ANewRequestForgetsTheUnreadReply) {
    UseType(39);
    state.Usb.ByteCount = 5;
    // Without this reset, bytes left from an earlier answer could be taken as the reply to the new
    // request.
    usb.SendCommand("Y", 0);
    EXPECT_EQ(state.Usb.ByteCount, 0);
}

TEST_F(UsbLinkTest, ExchangeOverUsbTakesThePlusFromAReport) {
    UseType(39);
    host.onPump = [&] {
        // The plus is supplied only once the request is out, because sending resets the byte count
        // and would drop an earlier one. The two other conditions keep it from being supplied
        // again after it was read.
        if (hid.written.size() == 1 && state.Usb.ByteCount == 0 && state.Usb.ReadPosition == 0) {
            state.Usb.ReplyBuffer[0] = '+';
            state.Usb.ByteCount = 1;
        }
    };
    usb.ExchangeCommand("Y", false, 0);
    EXPECT_FALSE(run.AbortFlag);
    EXPECT_EQ(hid.written.size(), 1u);
}

TEST_F(UsbLinkTest, SerialPortChosenForAUsbTypeUsesTheSerialLine) {
    UseType(159);
    run.LinkSource = 2;
    state.BusAddress = 7;
    EXPECT_FALSE(usb.UsbLink());
    usb.SendCommand("Y", 0);
    EXPECT_TRUE(hid.written.empty());
    // The last byte is the low byte of the sum of the six before it: FF + FF + 07 + 03 + 81 + 59 =
    // 2E2, which gives E2.
    EXPECT_EQ(Hex(serial.Written()), "FF FF 07 03 81 59 E2");
}

}  // namespace
}  // namespace isp::test
