// Adapter initialisation: firmware date, the capability paths, sensor-driven mode and format
// list, factory defaults, USB configuration and the stream information block.
#include <optional>

#include "driver_fixture.h"

namespace drvtest {
namespace {

using camsim::usbcam::Capabilities;

// Tests that try several cameras run Plug, the checks and then TearDown by hand in each round, so
// the next round starts from a new rig. The framework calls TearDown again after the body, so it
// has to bear running twice in a row. A failed ASSERT leaves the whole test, not just its round.
class InitTest : public DriverTest {};

// Value and length have to match in the same log entry, so a request with value 0 and length 2
// counts for neither form. An empty log gives false.
bool SawCapabilityRequest(const std::vector<LoggedRequest>& log, uint16_t value, uint16_t length) {
  for (const auto& entry : log) {
    if (entry.setup.wValue == value && entry.setup.wLength == length) return true;
  }
  return false;
}

// The date becomes one decimal number, year * 10000 + month * 100 + day, so 2000-08-13 gives
// 20000813 and dates compare as plain integers. The cases sit on both sides of two limits: the
// eight-byte capability request starts at 20000814, the factory register read at 20000601.
TEST_F(InitTest, FirmwareDateChoosesCapabilityPathAndFactoryRead) {
  struct Case {
    std::optional<FirmwareDate> firmware;
    ULONG code;
    bool longCapability;
    bool factoryRead;
  };
  const Case cases[] = {
      {std::nullopt, 20000815, true, true},          // no answer: taken as 2000-08-15
      {FirmwareDate{2000, 8, 13, 0}, 20000813, false, true},
      {FirmwareDate{2000, 8, 14, 0}, 20000814, true, true},
      {FirmwareDate{2000, 6, 1, 0}, 20000601, false, true},
      {FirmwareDate{2000, 5, 31, 0}, 20000531, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Rig setup;
    setup.camera.firmware = c.firmware;
    Plug(setup);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Dev()->FwVersionCode, c.code);
    auto caps = Requests(VND_READ_DEVICE_CAP);
    // The two checks together demand exactly one form, value 0 with 8 bytes or value 1 with 2
    // bytes; sending both or neither fails.
    EXPECT_EQ(SawCapabilityRequest(caps, 0, 8), c.longCapability);
    EXPECT_EQ(SawCapabilityRequest(caps, 1, 2), !c.longCapability);
    EXPECT_EQ(!Requests(VND_REGISTER_READ).empty(), c.factoryRead);
    EXPECT_EQ(km::TraceContains("Get Device Version fail!"), !c.firmware.has_value());
    TearDown();
    // The first case leaves the version failure message in the trace, where the search in a later
    // case, whose firmware does answer, could still find it.
    km::ClearTrace();
  }
}

// Mode and format list are separate choices: sensors 13 and 12 share the CIF list but differ in
// mode, and so do 1 and 10 with Stream0Formats.
TEST_F(InitTest, SensorChoosesVideoControlModeAndFormatList) {
  struct Case {
    uint8_t sensor;
    ULONG mode;
    PKSDATAFORMAT* list;
    LONG rgbCameraWidth;
  };
  const Case cases[] = {
      {13, 1, cifStream0Formats, 352},
      {12, 0, cifStream0Formats, 352},
      {2, 1, svgaStream0Formats, 800},
      {1, 1, Stream0Formats, 640},
      {10, 0, Stream0Formats, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sensor));
    Rig setup;
    setup.camera.capabilities.sensor = c.sensor;
    Plug(setup);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Dev()->Sensor, c.sensor);
    EXPECT_EQ(Dev()->VideoControlMode, c.mode);
    // The stream entry below is read out of the block this request fills, so its status has to be
    // good first.
    auto info = Host().GetStreamInfo();
    ASSERT_EQ(info->Status(), STATUS_SUCCESS);
    const HW_STREAM_INFORMATION* stream = Host().StreamInfo(0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->StreamFormatsArray, c.list);
    EXPECT_EQ(stream->NumberOfFormatArrayEntries, 2u);
    // The array holds pointers to the general data format; the cast works because
    // KS_DATARANGE_VIDEO begins with that part. Order matters too: RGB24 is entry 0 and IYUV entry
    // 1.
    const auto* rgb = reinterpret_cast<const KS_DATARANGE_VIDEO*>(stream->StreamFormatsArray[0]);
    EXPECT_EQ(rgb->ConfigCaps.InputSize.cx, c.rgbCameraWidth);
    EXPECT_TRUE(IsEqualGUID(rgb->DataRange.SubFormat, MEDIASUBTYPE_RGB24));
    const auto* iyuv = reinterpret_cast<const KS_DATARANGE_VIDEO*>(stream->StreamFormatsArray[1]);
    EXPECT_TRUE(IsEqualGUID(iyuv->DataRange.SubFormat, MEDIASUBTYPE_IYUV));
    TearDown();
  }
}

// The firmware is one day short of the limit. Sensor 13 would also give mode 1, so the mode alone
// could not tell the two paths apart; the sensor left at 0 and the list still at Stream0Formats,
// not the CIF one, do.
TEST_F(InitTest, OldCapabilityPathTakesModeFromItsFirstByteAndKeepsDefaultList) {
  Rig setup;
  setup.camera.firmware = FirmwareDate{2000, 8, 13, 0};
  setup.camera.videoControlMode = 1;
  setup.camera.capabilities.sensor = 13;  // not read on this path
  Plug(setup);
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  EXPECT_EQ(Dev()->VideoControlMode, 1u);
  EXPECT_EQ(Dev()->Sensor, 0);
  EXPECT_EQ(CurrentStream0Formats(), Stream0Formats);
}

// Multi-byte registers hold the high byte first. Brightness is signed and moved up by 128, so
// 0xFFF0 is -16 and becomes 112. Exposure 0x00111700 is 1,120,000, and divided by 11200 gives 100.
// White balance takes its second byte, 20; the first is 32 - 20.
TEST_F(InitTest, FactoryDefaultsReplaceCompiledDefaults) {
  Plug();
  const uint8_t brightness[] = {0xFF, 0xF0};  // -16
  const uint8_t contrast[] = {0x00, 0x50};
  const uint8_t saturation[] = {40};
  const uint8_t whiteBalance[] = {12, 20};
  const uint8_t gamma[] = {9};
  const uint8_t exposure[] = {0x00, 0x11, 0x17, 0x00};  // 100 x 11200
  Camera().SetRegisterBytes(REG_BRIGHTNESS, brightness);
  Camera().SetRegisterBytes(REG_CONTRAST, contrast);
  Camera().SetRegisterBytes(REG_SATURATION, saturation);
  Camera().SetRegisterBytes(REG_WHITEBALANCE, whiteBalance);
  Camera().SetRegisterBytes(REG_GAMMA, gamma);
  Camera().SetRegisterBytes(REG_EXPOSURE, exposure);
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  EXPECT_EQ(BrightnessDefault, 112);
  EXPECT_EQ(ContrastDefault, 0x50);
  EXPECT_EQ(SaturationDefault, 128);  // 40 is below the range
  EXPECT_EQ(WhiteBalanceDefault, 20);
  EXPECT_EQ(GammaDefault, 9);
  EXPECT_EQ(ExposureDefault, 100);
  // The range's default member is the replaced value.
  const KSPROPERTY_ITEM& item = AdapterPropertyTable[0].PropertyItem[1];
  // Members is an untyped pointer, so the test makes sure it has the brightness entry before
  // reading a LONG through it.
  ASSERT_EQ(item.PropertyId, static_cast<ULONG>(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS));
  const KSPROPERTY_MEMBERSLIST& defaults = item.Values->MembersList[1];
  EXPECT_EQ(defaults.MembersHeader.MembersCount, 1u);
  EXPECT_EQ(*static_cast<const LONG*>(defaults.Members), 112);
}

// The default outlives Uninitialize, so a mistake could build up from start to start: adding 128
// again to a kept 128 would show 256 in a later round. The fault is armed once and has to last
// through all three rounds.
TEST_F(InitTest, BrightnessDefaultStaysInRangeWhenReadsFail) {
  Plug();
  Camera().ArmFault(MakeFault(Fault::Kind::Fail, VND_REGISTER_READ, -1));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(BrightnessDefault, 128) << "round " << round;
    ASSERT_EQ(Uninitialize(), STATUS_SUCCESS);
    StartAgain();
  }
  Camera().ClearFaults();
  const uint8_t brightness[] = {0xFF, 0xF0};
  Camera().SetRegisterBytes(REG_BRIGHTNESS, brightness);
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  EXPECT_EQ(BrightnessDefault, 112);
  ASSERT_EQ(Uninitialize(), STATUS_SUCCESS);
  StartAgain();
  // With the reads failing again, the value from the last good read stays: 112, not the compiled
  // 128.
  Camera().ArmFault(MakeFault(Fault::Kind::Fail, VND_REGISTER_READ, -1));
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  EXPECT_EQ(BrightnessDefault, 112);
}

TEST_F(InitTest, AccessRangesAreRefusedBeforeTheBusIsTouched) {
  Plug();
  // Emptying the log here makes the check below count only what InitializeDevice sends.
  Camera().ClearLog();
  EXPECT_EQ(Host().InitializeDevice(1)->Status(), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(Requests(-1).empty());
  EXPECT_TRUE(km::TraceContains("Testcap: illegal config info"));
}

TEST_F(InitTest, StartConfiguresTheDeviceAndClearsStreamRunning) {
  Plug();
  // Starting from 1 shows that initialisation really writes the 0, since a value left alone would
  // still read 1.
  km::RegSetDword(kParameters, L"StreamRunning", 1);
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  EXPECT_EQ(Registry(L"StreamRunning"), 0u);
  EXPECT_EQ(Dev()->AdapterState, static_cast<ULONG>(ADAPTER_INITIALIZED));
  EXPECT_EQ(Dev()->UsbdVersion[0], 0x300u);
  ASSERT_NE(Dev()->DeviceDescriptor, nullptr);
  EXPECT_EQ(Dev()->DeviceDescriptor->idVendor, ZRCAP_VENDOR_ID);
  ASSERT_NE(Dev()->Interface, nullptr);
  EXPECT_EQ(Dev()->Interface->NumberOfPipes, 1u);
  EXPECT_EQ(Dev()->Interface->Pipes[0].MaximumTransferSize, USB_MAX_TRANSFER_SIZE);
  EXPECT_EQ(Usb().AlternateSetting(), 0);
  EXPECT_EQ(Dev()->ResetCount, -1);
}

// A failed start does not cut initialisation short: the version is still requested once and
// StreamRunning is still cleared. AdapterState reads ADAPTER_INITIALIZED even so, which means the
// failure shows in the returned status and in the null Interface, not in the state.
TEST_F(InitTest, StartFailureIsReportedAfterTheFirmwareReads) {
  Plug();
  constexpr int kSetConfiguration = 0x09;
  Camera().ArmFault(MakeFault(Fault::Kind::Stall, kSetConfiguration, -1, 0, 0, true));
  Camera().ClearLog();
  EXPECT_EQ(Initialize(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Dev()->AdapterState, static_cast<ULONG>(ADAPTER_INITIALIZED));
  EXPECT_EQ(Dev()->FwVersionCode, 20000815u);  // the reads went on
  EXPECT_EQ(Requests(VND_READ_DEVICE_VERSION).size(), 1u);
  EXPECT_EQ(Dev()->Interface, nullptr);
  EXPECT_EQ(Registry(L"StreamRunning"), 0u);
}

// The length is 9 bytes of configuration descriptor plus 16 for each setting, an interface
// descriptor of 9 and an endpoint descriptor of 7. So 32 settings give 9 + 512 = 521. With the
// second interface, 8 settings give 153 bytes, and dividing (153 - 9) by 16 would wrongly count 9.
TEST_F(InitTest, AlternateSettingsCountFromConfigurationLength) {
  struct Case {
    int settings;
    bool secondInterface;
    UCHAR counted;
  };
  const Case cases[] = {
      {1, false, 1},    // 25 bytes
      {32, false, 32},  // 521 bytes: exactly the first read
      {40, false, 40},  // longer than the first read: read again
      {8, true, 8},     // the second interface's 16 bytes are not a setting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Rig setup;
    setup.camera.alternateSettings = c.settings;
    setup.camera.secondInterface = c.secondInterface;
    Plug(setup);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Dev()->NumAltSettings, c.counted);
    ASSERT_NE(Dev()->UsbConfigurationDescriptor, nullptr);
    // The kept descriptor has to be the full one, 649 bytes for 40 settings, and not the first
    // 521.
    EXPECT_EQ(Dev()->UsbConfigurationDescriptor->wTotalLength,
              Camera().ConfigurationDescriptor().size());
    TearDown();
  }
}

// The block is a header followed by one stream entry, so a buffer of just the header's size is too
// small.
TEST_F(InitTest, StreamInformationBlock) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  auto info = Host().GetStreamInfo();
  ASSERT_EQ(info->Status(), STATUS_SUCCESS);
  const HW_STREAM_HEADER* header = Host().StreamHeaderInfo();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->NumberOfStreams, 1u);
  EXPECT_EQ(header->NumDevPropArrayEntries, 4u);
  ASSERT_NE(header->Topology, nullptr);
  EXPECT_EQ(header->Topology->CategoriesCount, 2u);
  const HW_STREAM_INFORMATION* stream = Host().StreamInfo(0);
  EXPECT_EQ(stream->NumberOfPossibleInstances, 1u);
  EXPECT_EQ(stream->DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(stream->NumStreamPropArrayEntries, 2u);
  EXPECT_TRUE(IsEqualGUID(*stream->Name, PINNAME_VIDEO_CAPTURE));
  // A buffer without room for both blocks is refused rather than overrun.
  EXPECT_EQ(Host().GetStreamInfo(sizeof(HW_STREAM_HEADER))->Status(), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace drvtest
