// The camera's USB video device on the simulated bus: descriptors, vendor commands with their
// statuses and reply lengths, registers, modes, the request log, armed faults and the
// isochronous packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "camera_on_bus.h"
#include "urb_calls.h"
#include "usb_camera.h"

namespace {

using namespace camsim::usbcam;
using usbtest::Vendor;

// Sets just the kind, the request number and the length. The remaining fields keep their defaults,
// so a test that needs a repeat count, an echo value or a standard request sets those on the
// returned fault before arming it.
Fault MakeFault(Fault::Kind kind, int request, uint32_t length = 0) {
  Fault f;
  f.kind = kind;
  f.request = request;
  f.length = length;
  return f;
}

// SetUp plugs in a camera with default options. A test that needs other options calls Plug again,
// which replaces host, camera and pdo together, so pointers and handles taken before that call
// must not be used after it.
class UsbCameraTest : public CameraOnBus {
 protected:
  void SetUp() override { Plug(); }
  // An "in" request; returns the bytes that came back (empty on failure).
  std::vector<uint8_t> In(uint8_t request, uint16_t value, uint16_t index, size_t length,
                          NTSTATUS* status = nullptr) {
    // The 0xCC fill makes bytes the camera did not write stand out; a zero fill would look like a
    // real reply of zeros.
    std::vector<uint8_t> data(length, 0xCC);
    ULONG moved = 0;
    NTSTATUS s = Vendor(pdo, true, request, value, index, data, &moved);
    if (status != nullptr) *status = s;
    // The vector is cut to the bytes that moved: a 2-byte answer to a 6-byte request comes back
    // with size 2. A successful but empty reply looks the same as a failure here, so tests that
    // care about the difference also read the status.
    data.resize(NT_SUCCESS(s) ? moved : 0);
    return data;
  }
  NTSTATUS Out(uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
    return Vendor(pdo, false, request, value, index, data);
  }
  // Configures the device and selects the highest alternate setting of interface 0, then returns
  // its one pipe. The pipe is returned by value because the buffer it is read from ends with this
  // method.
  USBD_PIPE_INFORMATION SelectTop() {
    auto config = usbtest::ReadConfiguration(pdo);
    auto configured = usbtest::Configure(pdo, config);
    EXPECT_EQ(configured.status, STATUS_SUCCESS);
    // The configuration is a 9-byte header plus 16 bytes for each setting (9 for the interface, 7
    // for the endpoint). For 137 bytes that gives (137 - 9) / 16 = 8 settings, so the top one is
    // 7. A second interface would add 16 bytes and throw the result off by one, so this suits
    // single-interface cameras.
    int top = (static_cast<int>(config.size()) - 9) / 16 - 1;
    std::vector<uint8_t> info;
    EXPECT_EQ(usbtest::SelectAlternate(pdo, configured.handle, static_cast<uint8_t>(top), 1, &info), STATUS_SUCCESS);
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data())->Pipes[0];
  }
};

TEST_F(UsbCameraTest, DescriptorLengthsFollowTheNumberOfAlternateSettings) {
  struct Case {
    int settings;
    bool second;
    size_t total;
  } cases[] = {{1, false, 25}, {32, false, 521}, {8, false, 137}, {4, true, 89}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    CameraOptions options;
    options.alternateSettings = c.settings;
    options.secondInterface = c.second;
    Plug(options);
    auto config = usbtest::ReadConfiguration(pdo);
    ASSERT_EQ(config.size(), c.total);
    auto* desc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    EXPECT_EQ(desc->bNumInterfaces, c.second ? 2 : 1);
    // The second interface adds 16 bytes to the 9-byte header, hence 25. With 4 settings, (89 -
    // 25) / 16 = 4.
    size_t counted = c.second ? (c.total - 25) / 16 : (c.total - 9) / 16;
    EXPECT_EQ(counted, static_cast<size_t>(c.settings));
    // Every setting has one isochronous IN endpoint; setting 0 carries nothing, the others grow.
    int previous = -1;
    for (int alt = 0; alt < c.settings; ++alt) {
      // The three trailing -1 values match any class, subclass and protocol, so the search goes by
      // interface number and alternate setting alone.
      PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(desc, desc, 0, alt, -1, -1, -1);
      ASSERT_NE(i, nullptr);
      ASSERT_EQ(i->bNumEndpoints, 1);
      // The search starts at this setting's interface descriptor, so the first endpoint found is
      // its own and not that of an earlier setting.
      auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
          USBD_ParseDescriptors(desc, desc->wTotalLength, i, USB_ENDPOINT_DESCRIPTOR_TYPE));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->bEndpointAddress, kVideoEndpoint);
      EXPECT_EQ(e->bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
      if (alt == 0) {
        EXPECT_EQ(e->wMaxPacketSize, 0);
      } else {
        EXPECT_GT(e->wMaxPacketSize, previous);
      }
      EXPECT_EQ(e->wMaxPacketSize % 8, 0) << "whole 8-byte units";
      EXPECT_LE(e->wMaxPacketSize, 1023);
      previous = e->wMaxPacketSize;
    }
    // A camera with one setting has just the empty setting 0, where previous ends as 0, so the top
    // size is checked for larger cameras alone.
    if (c.settings > 1) {
      EXPECT_EQ(previous, 1008) << "32 packets fill a 32256-byte transfer";
    }
  }
  USB_DEVICE_DESCRIPTOR device;
  auto bytes = camera->DeviceDescriptor();
  // The size is asserted before the copy so that memcpy cannot read past the returned bytes.
  ASSERT_EQ(bytes.size(), sizeof device);
  std::memcpy(&device, bytes.data(), sizeof device);
  EXPECT_EQ(device.idVendor, 0x06F0);
}

TEST_F(UsbCameraTest, TheSelectedAlternateSettingIsTheCamerasToo) {
  USBD_PIPE_INFORMATION pipe = SelectTop();
  EXPECT_EQ(pipe.MaximumPacketSize, 1008);
  // The host's pipe and the camera's own state are checked separately: the selection has to reach
  // both.
  EXPECT_EQ(camera->Settings().alternateSetting, 7);
  EXPECT_EQ(camera->PacketSize(7), 1008);

  Fault refuse = MakeFault(Fault::Kind::Stall, usbmodel::kReqSetInterface);
  // The standard flag aims the fault at the USB standard request with this number instead of a
  // vendor command. Setting times to -1 keeps it armed, so both selections in the loop below are
  // refused, not just the first.
  refuse.standard = true;
  refuse.times = -1;
  camera->ArmFault(refuse);
  auto config = usbtest::ReadConfiguration(pdo);
  auto configured = usbtest::Configure(pdo, config);
  ASSERT_EQ(configured.status, STATUS_SUCCESS) << "configuring selects setting 0 without SET_INTERFACE";
  for (uint8_t alt : {7, 0})
    EXPECT_EQ(usbtest::SelectAlternate(pdo, configured.handle, alt, 1, nullptr), STATUS_UNSUCCESSFUL) << int{alt};
}

TEST_F(UsbCameraTest, VendorCommandsAnswerWithTheirLengths) {
  CameraOptions options;
  options.firmware = FirmwareDate{2000, 8, 14, 3};
  options.capabilities.sensor = 13;
  options.videoControlMode = 1;
  options.exposureStep = 700;
  Plug(options);
  camera->SetSensorExposure(0x2A5);
  camera->SetKey(1);
  // The rows run in order on one camera, and some depend on earlier ones: the compression read
  // back expects the 5 set just before it. Byte order differs by request. The year 2000 (0x07D0)
  // comes low byte first as D0 07, while register replies start with a zero byte and put the high
  // byte first, so step 700 (0x02BC) ends in 02 BC.
  struct Case {
    const char* name;
    uint8_t request;
    uint16_t value, index;
    size_t length;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"firmware date", kReadDeviceVersion, 0, 0, 8, {0xD0, 0x07, 8, 14, 3, 0, 0, 0}},
      {"short capability", kReadDeviceCap, 1, 0, 2, {1, 0}},
      {"brightness register", kRegisterRead, kRegBrightness, kRegisterIndex, 3, {0, 0, 0}},
      {"contrast register", kRegisterRead, kRegContrast, kRegisterIndex, 3, {0, 0, 64}},
      {"saturation register", kRegisterRead, kRegSaturation, kRegisterIndex, 2, {0, 0}},
      {"white balance register", kRegisterRead, kRegWhiteBalance, kRegisterIndex, 3, {0, 16, 16}},
      {"gamma register", kRegisterRead, kRegGamma, kRegisterIndex, 2, {0, 8}},
      {"backlight register", kRegisterRead, kRegBacklight, kRegisterIndex, 2, {0, 0}},
      {"exposure register", kRegisterRead, kRegExposure, kRegisterIndex, 5, {0, 0x00, 0x05, 0x78, 0x00}},
      {"automatic controls", kRegisterRead, kRegAutoControls, kRegisterIndex, 2, {0, 3}},
      {"sharpness register", kRegisterRead, kRegSharpness, kRegisterIndex, 2, {0, 16}},
      {"exposure step", kRegisterRead, 0, kExposureStepIndex, 5, {0, 0, 0, 0x02, 0xBC}},
      {"sensor exposure", kRegisterRead, 8, kSensorExposureIndex, 3, {0, 0x02, 0xA5}},
      {"image size", kSetImageSize, 352, 288, 6, {0, 0, 0, 0, 0, 0}},
      {"compression", kSetCmprssAttr, 5, 0, 6, {0, 0, 0, 0, 0, 0}},
      {"compression read back", kGetCmprssAttr, 0, 0, 1, {5}},
      {"streaming on", kVideoStreaming, 1, 0, 6, {0, 0, 0, 0, 0, 0}},
      {"button", kGetKey, 0, 0, 1, {1}},
      {"video mode", kSetVideoMode, 0, 0, 6, {0, 0, 0, 0, 0, 0}},
      {"ready", kCheckReady, 0, 0, 1, {0}},
      {"reply cut to the buffer", kReadDeviceVersion, 0, 0, 4, {0xD0, 0x07, 8, 14}},
      {"buffer longer than the reply", kGetKey, 0, 0, 4, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status;
    EXPECT_EQ(In(c.request, c.value, c.index, c.length, &status), c.reply);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  // These values were left by the rows above: the image size command carries the width in value
  // and the height in index.
  StreamSettings s = camera->Settings();
  EXPECT_EQ(s.width, 352);
  EXPECT_EQ(s.height, 288);
  EXPECT_EQ(s.qGain, 5);
  EXPECT_TRUE(s.streaming);
  EXPECT_TRUE(s.videoMode);
  EXPECT_EQ(s.sensor, 13);
  // Streaming was still on from the table, so this also shows that entering still mode switches it
  // off.
  EXPECT_EQ(In(kSetStillMode, 0, 0, 6), std::vector<uint8_t>(6, 0));
  EXPECT_FALSE(camera->Settings().videoMode);
  EXPECT_FALSE(camera->Settings().streaming);

  struct Unknown {
    uint8_t request;
    uint16_t value, index;
  } unknown[] = {{kRegisterRead, 3, 11}, {kRegisterRead, 0, 12}, {kReadDeviceCap, 2, 0}, {0x40, 0, 0}};
  for (const Unknown& u : unknown) {
    NTSTATUS status;
    EXPECT_TRUE(In(u.request, u.value, u.index, 6, &status).empty());
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "unknown requests stall";
  }
}

TEST_F(UsbCameraTest, TheCapabilityFieldPacksEveryField) {
  Capabilities caps;
  caps.pcb = 0x2A;
  // 5 is binary 101 in a field at bits 6 to 8, so it sets a bit on each side of the boundary
  // between the first two bytes.
  caps.lcd = 5;
  caps.subsample = 1;
  caps.sensor = 13;
  caps.switchless = 1;
  caps.usbChap9 = 1;
  caps.numSdram = 1;
  caps.sdramCap = 9;
  caps.numFlash = 2;
  caps.flashCap = 0x13;
  caps.eepromCap = 0x1D;
  caps.debugLib = 0xB;
  camera->SetCapabilities(caps);
  auto reply = In(kReadDeviceCap, 0, 0, 8);
  ASSERT_EQ(reply.size(), 8u);
  uint64_t bits = 0;
  // Byte 0 supplies the lowest bits, so bit 10 of the result is bit 2 of reply[1].
  for (size_t i = 0; i < 8; ++i) bits |= uint64_t{reply[i]} << (8 * i);
  auto field = [bits](int first, int width) { return static_cast<int>(bits >> first & ((1u << width) - 1)); };
  EXPECT_EQ(field(0, 6), 0x2A);
  EXPECT_EQ(field(6, 3), 5);
  EXPECT_EQ(field(9, 1), 1);
  EXPECT_EQ(field(10, 6), 13);
  EXPECT_EQ(field(16, 1), 1);
  EXPECT_EQ(field(17, 2), 0);
  EXPECT_EQ(field(19, 1), 1);
  EXPECT_EQ(field(20, 1), 1);
  EXPECT_EQ(field(21, 1), 0);
  EXPECT_EQ(field(22, 4), 9);
  EXPECT_EQ(field(26, 2), 2);
  EXPECT_EQ(field(28, 5), 0x13);
  EXPECT_EQ(field(33, 5), 0x1D);
  EXPECT_EQ(field(38, 4), 0xB);
  // The last field covers bits 38 to 41, so everything from bit 42 up has to be clear.
  EXPECT_EQ(bits >> 42, 0u);

  camera->SetSensor(2);
  // The sensor fills bits 10 to 15, the upper six bits of byte 1; the shift drops the two
  // neighbouring bits below it.
  EXPECT_EQ(In(kReadDeviceCap, 0, 0, 8)[1] >> 2, 2);
}

TEST_F(UsbCameraTest, WithoutAFirmwareDateTheRequestFails) {
  camera->SetFirmware(std::nullopt);
  NTSTATUS status;
  EXPECT_TRUE(In(kReadDeviceVersion, 0, 0, 8, &status).empty());
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(UsbCameraTest, RegisterWritesKeepTheirBytesAndReadBackInTheReadForm) {
  // Registers are written in one form and read in another: a read puts a zero byte in front.
  // Brightness also changes shape: -28 is written as the 16-bit value FF E4 and reads back as a
  // sign byte 1 followed by E4.
  struct Case {
    uint8_t reg;
    std::vector<uint8_t> write;
    std::vector<uint8_t> read;
  } cases[] = {
      {kRegBrightness, {0xFF, 0xE4}, {0, 1, 0xE4}},  // -28: property 100
      {kRegBrightness, {0x00, 0x10}, {0, 0, 0x10}},
      {kRegContrast, {0x01, 0x02}, {0, 1, 2}},
      {kRegSaturation, {0x00}, {0, 0}},
      {kRegWhiteBalance, {12, 20}, {0, 12, 20}},
      {kRegExposure, {0x00, 0x11, 0x17, 0x00}, {0, 0x00, 0x11, 0x17, 0x00}},  // 1,120,000
      {kRegAutoControls, {0x01}, {0, 1}},
  };
  camera->ClearLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.reg});
    EXPECT_EQ(Out(kRegisterWrite, c.reg, kRegisterIndex, c.write), STATUS_SUCCESS);
    EXPECT_EQ(camera->RegisterBytes(c.reg), c.write);
    EXPECT_EQ(In(kRegisterRead, c.reg, kRegisterIndex, c.read.size()), c.read);
  }
  auto log = camera->Log();
  // Each row makes one write and one read on the bus, so even entries are writes and odd ones
  // reads. RegisterBytes asks the camera object directly and leaves no entry.
  ASSERT_EQ(log.size(), 2 * std::size(cases));
  EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(log[0].setup.bRequest, kRegisterWrite);
  EXPECT_EQ(log[0].setup.wValue, kRegBrightness);
  EXPECT_EQ(log[0].setup.wIndex, kRegisterIndex);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0xFF, 0xE4}));
  // 0xC0 is the 0x40 of a vendor request to the device plus the direction bit 0x80; for such a
  // read the log holds the reply bytes.
  EXPECT_EQ(log[1].setup.bmRequestType, 0xC0);
  EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0, 1, 0xE4}));

  // A write of the wrong width is refused and changes nothing.
  EXPECT_EQ(Out(kRegisterWrite, kRegGamma, kRegisterIndex, {1, 2}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(camera->RegisterBytes(kRegGamma), std::vector<uint8_t>{8});
  const uint8_t wide[] = {1, 2};
  // The direct setter keeps the same width rule as the bus request and reports a refusal by
  // returning false.
  EXPECT_FALSE(camera->SetRegisterBytes(kRegGamma, wide));
  EXPECT_EQ(camera->RegisterBytes(kRegGamma), std::vector<uint8_t>{8});
  EXPECT_EQ(Out(kRegisterWrite, 3, kRegisterIndex, {1}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(camera->Log().back().outcome, LoggedRequest::Outcome::Stalled);
}

TEST_F(UsbCameraTest, OldFirmwareRequestsEchoTheCamerasValue) {
  // Replies hold a status, then the low byte, then the high byte or, for brightness, the sign.
  // White balance 20 + 12 * 256 therefore echoes 20, then 12. Rows share one camera, so a read row
  // returns what an earlier row set.
  struct Case {
    const char* name;
    uint8_t request;
    uint16_t value, index;
    uint8_t byte1, byte2;
  } cases[] = {
      {"brightness -28", kOldBrightness, 1, static_cast<uint16_t>(-28), 0xE4, 1},
      {"brightness read", kOldBrightness, 0, 0, 0xE4, 1},
      {"brightness -300 is held as -128", kOldBrightness, 1, static_cast<uint16_t>(-300), 0x80, 1},
      {"contrast", kOldContrast, 1, 70, 70, 0},
      {"white balance 20", kOldWhiteBalance, 1, 20 + 12 * 256, 20, 12},
      {"white balance manual", kOldWhiteBalance, 3, 2, 2, 0},
      {"white balance flags read", kOldWhiteBalance, 2, 0, 2, 0},
      {"exposure automatic", kOldExposureFlags, 3, 1, 1, 0},
      {"gamma", kOldGamma, 1, 9, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = In(c.request, c.value, c.index, 6);
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[0], kStatusDone);
    EXPECT_EQ(reply[1], c.byte1);
    EXPECT_EQ(reply[2], c.byte2);
  }
  EXPECT_EQ(camera->RegisterBytes(kRegWhiteBalance), (std::vector<uint8_t>{12, 20}));
  // The flags start as 3, as the automatic controls read in the vendor command test shows; making
  // white balance manual clears one bit and leaves 1.
  EXPECT_EQ(camera->RegisterBytes(kRegAutoControls), std::vector<uint8_t>{0x01})
      << "manual white balance, automatic exposure";

  Fault echo = MakeFault(Fault::Kind::Echo, kOldContrast);
  echo.value = 33;
  camera->ArmFault(echo);
  EXPECT_EQ(In(kOldContrast, 1, 80, 6)[1], 33);
  EXPECT_EQ(In(kOldContrast, 0, 0, 6)[1], 80) << "the echo fault only changes the reply";
}

TEST_F(UsbCameraTest, ArmedFaults) {
  using Kind = Fault::Kind;
  // Busy and failed commands still complete the transfer and report 1 or 2 in the first reply
  // byte, whereas a stall fails the transfer itself. A short reply cuts only the answer: the
  // command has run, so videoModeAfter is true.
  struct Case {
    const char* name;
    Fault fault;
    uint8_t request;
    size_t length;
    NTSTATUS status;
    std::vector<uint8_t> reply;
    bool videoModeAfter;
  } cases[] = {
      {"busy", MakeFault(Kind::Busy, kSetVideoMode), kSetVideoMode, 6, STATUS_SUCCESS, {1, 0, 0, 0, 0, 0}, false},
      {"device failure", MakeFault(Kind::Fail, kSetVideoMode), kSetVideoMode, 6, STATUS_SUCCESS, {2, 0, 0, 0, 0, 0}, false},
      {"short reply", MakeFault(Kind::Short, kSetVideoMode, 2), kSetVideoMode, 6, STATUS_SUCCESS, {0, 0}, true},
      {"empty reply", MakeFault(Kind::Short, kAnyRequest, 0), kSetVideoMode, 6, STATUS_SUCCESS, {}, true},
      {"no reply", MakeFault(Kind::Stall, kSetVideoMode), kSetVideoMode, 6, STATUS_UNSUCCESSFUL, {}, false},
      {"not ready", MakeFault(Kind::Busy, kCheckReady), kCheckReady, 1, STATUS_SUCCESS, {1}, false},
      {"fault on another request", MakeFault(Kind::Fail, kSetStillMode), kSetVideoMode, 6, STATUS_SUCCESS,
       {0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters. Clearing first removes a fault the previous row did not use up, and still
    // mode resets videoMode to false. Arming comes last, because a fault for any request, or for
    // still mode itself, would otherwise be spent on this reset.
    camera->ClearFaults();
    In(kSetStillMode, 0, 0, 6);
    camera->ArmFault(c.fault);
    NTSTATUS status;
    EXPECT_EQ(In(c.request, 0, 0, c.length, &status), c.reply);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(camera->Settings().videoMode, c.videoModeAfter) << "a refused request has no effect";
  }
}

TEST_F(UsbCameraTest, BusyRepeatsForAsManyRequestsAsArmed) {
  Fault busy = MakeFault(Fault::Kind::Busy, kSetVideoMode);
  busy.times = 3;
  camera->ArmFault(busy);
  std::vector<uint8_t> statuses;
  // The call to at(0) throws on an empty reply instead of reading outside the vector.
  for (int i = 0; i < 4; ++i) statuses.push_back(In(kSetVideoMode, 0, 0, 6).at(0));
  EXPECT_EQ(statuses, (std::vector<uint8_t>{1, 1, 1, 0}));
  EXPECT_TRUE(camera->Settings().videoMode);
  // Refused requests are logged too: three busy answers plus the one that ran.
  EXPECT_EQ(camera->Log().size(), 4u);
}

TEST_F(UsbCameraTest, ATimedOutRequestWaitsUntilCancelled) {
  camera->ArmFault(MakeFault(Fault::Kind::Timeout, kSetImageSize));
  // The request writes into data and urb while it is pending, so both are declared before the call
  // object and outlive it.
  std::vector<uint8_t> data(6);
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kSetImageSize, 320, 240, data.data(), nullptr, 6, nullptr);
  usbtest::UrbCall call(pdo);
  ASSERT_EQ(call.Send(&urb), STATUS_PENDING);
  host->Drain();
  EXPECT_FALSE(call.Completed());
  // The test has to cancel the request itself, since TearDown expects nothing outstanding on the
  // host.
  EXPECT_TRUE(IoCancelIrp(call.Irp()));
  EXPECT_EQ(call.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(camera->Settings().width, 0) << "never executed";
  EXPECT_EQ(camera->Log().back().outcome, LoggedRequest::Outcome::Unanswered);
  EXPECT_EQ(In(kSetImageSize, 320, 240, 6).size(), 6u) << "the fault was used up";
}

TEST_F(UsbCameraTest, IsochronousPacketsAreFillerWhileStreamingAndComeFromTheSourceWhenSet) {
  USBD_PIPE_INFORMATION pipe = SelectTop();
  // Sends one transfer and then steps the bus clock one frame per packet; with a manual clock it
  // would not finish otherwise. The transfer is returned on the heap so its buffer and packet
  // table can be read after the call object is gone.
  auto run = [&](ULONG packets) {
    auto t = std::make_unique<usbtest::IsoTransfer>(pipe.PipeHandle, packets, pipe.MaximumPacketSize);
    usbtest::UrbCall call(pdo);
    EXPECT_EQ(call.Send(t->Urb()), STATUS_PENDING);
    host->AdvanceFrames(packets);
    EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
    return t;
  };
  auto idle = run(2);
  EXPECT_EQ(idle->T().IsoPacket[0].Length, 0u) << "nothing while not streaming";

  // Streaming before a frame size is set: nothing to encode yet, so filler.
  In(kSetVideoMode, 0, 0, 6);
  In(kVideoStreaming, 1, 0, 6);
  auto filler = run(2);
  for (ULONG i = 0; i < 2; ++i) {
    // Filler differs from idle: the packets have their full length but hold zeros, while an idle
    // camera sends packets of length 0.
    EXPECT_EQ(filler->T().IsoPacket[i].Length, 1008u);
    const uint8_t* p = filler->buffer.data() + filler->T().IsoPacket[i].Offset;
    EXPECT_TRUE(std::all_of(p, p + 1008, [](uint8_t b) { return b == 0; })) << "all-zero units are filler";
  }

  // Records the settings it is given and marks the packet. Byte 1 runs from 1 to 63 and is never
  // 0, so the first unit cannot be mistaken for filler. The returned 16 becomes the packet's
  // length, although the slot has room for 1008.
  struct Stamp : PacketSource {
    StreamSettings seen;
    usbmodel::IsoPacketReply Fill(const StreamSettings& settings, uint32_t frame, std::span<uint8_t> packet) override {
      seen = settings;
      packet[0] = 0;
      packet[1] = static_cast<uint8_t>(frame % 63 + 1);
      return {16};
    }
  };
  auto stamp = std::make_shared<Stamp>();
  camera->SetPacketSource(stamp);
  In(kSetImageSize, 320, 240, 6);
  auto framed = run(3);
  EXPECT_EQ(framed->T().IsoPacket[2].Length, 16u);
  EXPECT_EQ(framed->buffer[framed->T().IsoPacket[2].Offset + 1], framed->T().StartFrame % 63 + 3);
  // The size was set after the source was installed, so the source is given current settings, not
  // a copy from installation.
  EXPECT_EQ(stamp->seen.width, 320);
  EXPECT_EQ(stamp->seen.alternateSetting, 7);
}

}  // namespace
