// Device properties: register forms, old-firmware echoes, registry persistence and the
// settings applied at stream start.
#include "driver_fixture.h"

namespace drvtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Automatic is 1 and manual is 2 in the KS headers. Their sum, 3, is a valid answer for
// capabilities, but as the flags of a set it is refused.
constexpr ULONG kManual = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
constexpr ULONG kAuto = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;

class PropertyTest : public DriverTest {
 protected:
  // Returns the bytes of the latest logged write to the register. With no write it gives an empty
  // vector, so a comparison fails cleanly instead of calling back() on an empty list.
  Bytes LastWrite(uint8_t reg) const {
    auto writes = RegisterWrites(reg);
    return writes.empty() ? Bytes{} : writes.back();
  }
};

// The camera counts brightness from -128, so 100 goes out as -28, which is 0xFFE4 with the high
// byte first. The registry keeps the client's 100, and reading adds the 128 back.
TEST_F(PropertyTest, Brightness100IsWrittenInCameraFormAndReadBack) {
  Ready();
  KSPROPERTY_VIDEOPROCAMP_S answer{};
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 100, kManual), STATUS_SUCCESS);
  EXPECT_EQ(LastWrite(REG_BRIGHTNESS), (Bytes{0xFF, 0xE4}));
  EXPECT_EQ(Registry(L"Brightness"), 100u);
  ASSERT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 100);
  EXPECT_EQ(answer.Capabilities, kManual);
}

// A value outside the announced range, or flags that are neither automatic nor manual, is
// refused: nothing reaches the camera or the registry (a white balance of 33 would have
// wrapped 32 - 33 into a register byte).
TEST_F(PropertyTest, OutOfRangeSetsAreRefusedBeforeTheCameraOrTheRegistry) {
  struct Case {
    ULONG id;  // 0: exposure
    LONG value;
    ULONG flags;
  };
  const Case cases[] = {
      {KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 33, kManual}, {KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 0, kManual},
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 256, kManual},  {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -1, kManual},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 128, kManual},    {KSPROPERTY_VIDEOPROCAMP_SATURATION, 63, kManual},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 129, kManual},  {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 64, kManual},
      {KSPROPERTY_VIDEOPROCAMP_GAMMA, 16, kManual},        {KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, 2, kManual},
      {KSPROPERTY_VIDEOPROCAMP_GAMMA, 5, 0},               {KSPROPERTY_VIDEOPROCAMP_GAMMA, 5, 3},
      {0, 256, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL},     {0, -5, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL},
      {0, 100, 7},
  };
  // Both firmware paths must refuse the same values, although they talk to the camera through
  // different requests.
  for (bool oldFirmware : {false, true}) {
    Rig setup;
    if (oldFirmware) setup.camera.firmware = OldFirmware();
    Ready(setup);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (oldFirmware ? "old " : "") << c.id << " = " << c.value << " flags " << c.flags);
      // Registry and log are emptied for each case, after Ready has done its own traffic, so
      // anything found afterwards comes from the refused set.
      km::RegClear();
      Camera().ClearLog();
      NTSTATUS status = c.id == 0 ? SetExposure(c.value, c.flags) : SetProcAmp(c.id, c.value, c.flags);
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(Requests(-1).empty());
      for (const wchar_t* name : {L"WhiteBalance", L"WhiteBalanceFlags", L"Brightness", L"Contrast", L"Saturation",
                                  L"Sharpness", L"Gamma", L"BacklightComp", L"Exposure", L"ExposureFlags"}) {
        // The message gives only the code of the name's first letter, so 87 stands for either of
        // the two white balance names.
        EXPECT_FALSE(Registry(name).has_value()) << static_cast<int>(name[0]);
      }
    }
    // The edges of every range are taken.
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 31, kManual), STATUS_SUCCESS);
    // 64 and, below, exposure 255 are the neighbours of the refused 63 and 256, which pins those
    // limits from both sides.
    EXPECT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_SATURATION, 64, kManual), STATUS_SUCCESS);
    EXPECT_EQ(SetExposure(255, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL), STATUS_SUCCESS);
    TearDown();
  }
}

// Three forms of a value are compared: the client's, the camera's and the registry's. The registry
// always gets the client's form here. Most properties go out unchanged in one byte; contrast takes
// two with the high byte first, saturation 128 is sent as 0 and read back as 128, and brightness
// 200 is sent as 200 - 128 = 72.
TEST_F(PropertyTest, RegisterWritesAndRegistryValues) {
  Ready();
  struct Case {
    ULONG id;
    LONG value;
    uint8_t reg;
    Bytes written;
    const wchar_t* name;
    LONG readBack;
  };
  const Case cases[] = {
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 128, REG_SATURATION, {0x00}, L"Saturation", 128},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 100, REG_SATURATION, {100}, L"Saturation", 100},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 100, REG_CONTRAST, {0x00, 0x64}, L"Contrast", 100},
      {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 20, REG_SHARPNESS, {20}, L"Sharpness", 20},
      {KSPROPERTY_VIDEOPROCAMP_GAMMA, 9, REG_GAMMA, {9}, L"Gamma", 9},
      {KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, 1, REG_BACKLIGHT, {1}, L"BacklightComp", 1},
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 200, REG_BRIGHTNESS, {0x00, 72}, L"Brightness", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " = " << c.value);
    ASSERT_EQ(SetProcAmp(c.id, c.value, kManual), STATUS_SUCCESS);
    EXPECT_EQ(LastWrite(c.reg), c.written);
    EXPECT_EQ(Registry(c.name), static_cast<ULONG>(c.value));
    KSPROPERTY_VIDEOPROCAMP_S answer{};
    ASSERT_EQ(GetProcAmp(c.id, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Value, c.readBack);
  }
}

// The automatic flags share one register with exposure, so a white balance set has to read it,
// change its own bits and write the rest back. Losing the exposure bit here would switch automatic
// exposure off as a side effect.
TEST_F(PropertyTest, WhiteBalanceManualAndAuto) {
  Ready();
  const uint8_t flags[] = {AUTO_WHITEBALANCE_BIT | AUTO_FLAGS_CLEARED_BIT | AUTO_EXPOSURE_BIT};
  Camera().SetRegisterBytes(REG_AUTO_FLAGS, flags);
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 20, kManual), STATUS_SUCCESS);
  // The pair is 32 - value, then value: 12 and 20.
  EXPECT_EQ(LastWrite(REG_WHITEBALANCE), (Bytes{12, 20}));
  EXPECT_EQ(LastWrite(REG_AUTO_FLAGS), (Bytes{AUTO_EXPOSURE_BIT}));  // bits 1 and 2 cleared
  EXPECT_EQ(Registry(L"WhiteBalanceFlags"), kManual);
  EXPECT_EQ(Registry(L"WhiteBalance"), 20u);
  KSPROPERTY_VIDEOPROCAMP_S answer{};
  ASSERT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 20);
  EXPECT_EQ(answer.Flags, kManual);
  EXPECT_EQ(answer.Capabilities, kAuto | kManual);

  // The manual set above logged a white balance write, which would spoil the check for none below.
  Camera().ClearLog();
  // In automatic mode the value 10 is not sent at all; only the flag bit is added to what the
  // register already held.
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 10, kAuto), STATUS_SUCCESS);
  EXPECT_TRUE(RegisterWrites(REG_WHITEBALANCE).empty());
  EXPECT_EQ(LastWrite(REG_AUTO_FLAGS), (Bytes{AUTO_EXPOSURE_BIT | AUTO_WHITEBALANCE_BIT}));
  ASSERT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Flags, kAuto);
}

// The client's value times 11200 is cut down to a multiple of the camera's step. For 101 and a
// step of 1000, 1,131,200 becomes 1,131,000, and dividing that by 11200 gives 100 on reading. A
// step of 0 must not be divided by, so it leaves the product as it is, and so does a step that
// cannot be read.
TEST_F(PropertyTest, ExposureIsRoundedDownToTheCameraStep) {
  struct Case {
    uint32_t step;
    bool stepReadFails;
    LONG value;
    Bytes written;
    LONG readBack;
  };
  const Case cases[] = {
      {700, false, 100, {0x00, 0x11, 0x17, 0x00}, 100},  // 1,120,000
      {1000, false, 101, {0x00, 0x11, 0x41, 0xF8}, 100}, // 1,131,200 -> 1,131,000
      {0, false, 101, {0x00, 0x11, 0x42, 0xC0}, 101},    // no step: unrounded
      {1000, true, 101, {0x00, 0x11, 0x42, 0xC0}, 101},  // step unreadable: unrounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << (c.stepReadFails ? " unreadable" : ""));
    Rig setup;
    setup.camera.exposureStep = c.step;
    Ready(setup);
    // The fault is armed after Ready, so the reads made during start still work and only the set
    // meets it.
    if (c.stepReadFails) Camera().ArmFault(MakeFault(Fault::Kind::Fail, VND_REGISTER_READ, -1));
    ASSERT_EQ(SetExposure(c.value, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL), STATUS_SUCCESS);
    EXPECT_EQ(LastWrite(REG_EXPOSURE), c.written);
    // The registry keeps the value asked for, 101, even where the camera works with the rounded
    // one and reads back 100.
    EXPECT_EQ(Registry(L"Exposure"), static_cast<ULONG>(c.value));
    EXPECT_EQ(Registry(L"ExposureFlags"), static_cast<ULONG>(KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL));
    // The answer is read from the camera, so register reads have to work again first.
    Camera().ClearFaults();
    KSPROPERTY_CAMERACONTROL_S answer{};
    ASSERT_EQ(GetExposure(&answer), STATUS_SUCCESS);
    if (!c.stepReadFails) {
      EXPECT_EQ(answer.Flags, static_cast<ULONG>(KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL));
      EXPECT_EQ(answer.Value, c.readBack);
    }
    EXPECT_EQ(answer.Capabilities, 3u);
    TearDown();
  }
}

// The 100 passed with the automatic flag is dropped, and only the flag register is written. The
// test looks at the one bit rather than the whole byte, because it does not fix what the other
// bits were.
TEST_F(PropertyTest, AutoExposureWritesOnlyTheFlag) {
  Ready();
  ASSERT_EQ(SetExposure(100, KSPROPERTY_CAMERACONTROL_FLAGS_AUTO), STATUS_SUCCESS);
  EXPECT_TRUE(RegisterWrites(REG_EXPOSURE).empty());
  Bytes flags = LastWrite(REG_AUTO_FLAGS);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & AUTO_EXPOSURE_BIT);
  KSPROPERTY_CAMERACONTROL_S answer{};
  ASSERT_EQ(GetExposure(&answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Flags, static_cast<ULONG>(KSPROPERTY_CAMERACONTROL_FLAGS_AUTO));
}

// Calls ApplyRegistrySettings directly, without opening a stream. A value is written only if it is
// stored and, for white balance and exposure, only if its stored flags are not automatic. Values
// are stored in the client's form and converted on the way out: brightness 100 becomes 0xFFE4 and
// saturation 128 becomes 0.
TEST_F(PropertyTest, StoredSettingsAreAppliedAtStreamStart) {
  struct Case {
    ULONG exposureFlags;
    bool exposureWritten;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.exposureFlags);
    Ready();
    km::RegSetDword(kParameters, L"Brightness", 100);
    km::RegSetDword(kParameters, L"Saturation", 128);
    km::RegSetDword(kParameters, L"WhiteBalanceFlags", 1);
    km::RegSetDword(kParameters, L"WhiteBalance", 20);
    km::RegSetDword(kParameters, L"ExposureFlags", c.exposureFlags);
    km::RegSetDword(kParameters, L"Exposure", 100);
    ApplyRegistrySettings(Dev());
    EXPECT_EQ(LastWrite(REG_BRIGHTNESS), (Bytes{0xFF, 0xE4}));
    EXPECT_EQ(LastWrite(REG_SATURATION), (Bytes{0x00}));
    EXPECT_TRUE(RegisterWrites(REG_WHITEBALANCE).empty());  // white balance on auto
    EXPECT_TRUE(RegisterWrites(REG_CONTRAST).empty());      // not in the registry
    // Flags 1 keep the stored exposure away from the camera; flags 2 send 100 * 11200.
    EXPECT_EQ(RegisterWrites(REG_EXPOSURE).empty(), !c.exposureWritten);
    if (c.exposureWritten) {
      EXPECT_EQ(LastWrite(REG_EXPOSURE), (Bytes{0x00, 0x11, 0x17, 0x00}));
    }
    TearDown();
  }
}

// Stored values outside their ranges (set by hand, or by an older driver) stay away from the
// camera at stream start; a white balance of 40 would wrap 32 - 40 into a register byte.
TEST_F(PropertyTest, StoredValuesOutOfRangeAreNotApplied) {
  Ready();
  // White balance and exposure are stored as manual on purpose: with automatic flags their values
  // would be skipped anyway, and the range check would go untested.
  km::RegSetDword(kParameters, L"WhiteBalanceFlags", 2);
  km::RegSetDword(kParameters, L"WhiteBalance", 40);
  km::RegSetDword(kParameters, L"Contrast", 300);
  km::RegSetDword(kParameters, L"Gamma", 16);
  km::RegSetDword(kParameters, L"ExposureFlags", 2);
  // As a signed LONG this is -1, below the range; compared without a sign it would be far above
  // it.
  km::RegSetDword(kParameters, L"Exposure", 0xFFFFFFFF);
  // One bad entry must not stop the others, so a good value stored beside them still has to reach
  // the camera.
  km::RegSetDword(kParameters, L"Sharpness", 63);  // in range: applied
  ApplyRegistrySettings(Dev());
  for (uint8_t reg : {REG_WHITEBALANCE, REG_CONTRAST, REG_GAMMA, REG_EXPOSURE}) {
    EXPECT_TRUE(RegisterWrites(reg).empty()) << static_cast<int>(reg);
  }
  EXPECT_EQ(LastWrite(REG_SHARPNESS), (Bytes{63}));
}

// This firmware has one vendor request for each property, with the value in wIndex, and the camera
// answers with the value it took. That answer, not the requested value, goes back to the client
// and into the registry.
TEST_F(PropertyTest, OldFirmwareKeepsTheCameraEcho) {
  Rig setup;
  setup.camera.firmware = OldFirmware();
  Ready(setup);
  KSPROPERTY_VIDEOPROCAMP_S answer{};
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 50, kManual, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 50);
  EXPECT_EQ(Registry(L"Contrast"), 50u);
  EXPECT_TRUE(RegisterWrites(REG_CONTRAST).empty());  // no registers on this firmware
  auto sent = Requests(VND_OLD_CONTRAST);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.wValue, DS_WRITE_VALUE);
  EXPECT_EQ(sent[0].setup.wIndex, 50);

  // The camera answers 48 to a request for 60. The set still succeeds and only the trace tells of
  // the difference, so a client has to look at the returned value. The fault counts for one
  // request, which leaves the brightness set below untouched.
  Camera().ArmFault(MakeFault(Fault::Kind::Echo, VND_OLD_CONTRAST, 1, 0, 48));
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 60, kManual, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 48);
  EXPECT_EQ(Registry(L"Contrast"), 48u);
  EXPECT_TRUE(km::TraceContains("Vendor Command: write data failed"));

  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 100, kManual, &answer), STATUS_SUCCESS);
  auto brightness = Requests(VND_OLD_BRIGHTNESS);
  ASSERT_EQ(brightness.size(), 1u);
  EXPECT_EQ(brightness[0].setup.wIndex, 0xFFE4);  // 100 - 128
  EXPECT_EQ(answer.Value, -28);                   // the camera's form comes back
  // Unlike the set, the get adds 128 to the camera's -28, so the client sees 100 again.
  ASSERT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 100);
}

// A manual set takes two requests, flags first and then the value. The pair is packed into one
// word, 20 + 12 * 256 = 3092 or 0x0C14, which are the same two bytes the register form sends as 12
// and 20.
TEST_F(PropertyTest, OldFirmwareWhiteBalanceFlagsAndPair) {
  Rig setup;
  setup.camera.firmware = OldFirmware();
  Ready(setup);
  KSPROPERTY_VIDEOPROCAMP_S answer{};
  ASSERT_EQ(SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 20, kManual, &answer), STATUS_SUCCESS);
  auto sent = Requests(VND_OLD_WHITEBALANCE);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].setup.wValue, DS_WRITE_FLAGS);
  EXPECT_EQ(sent[0].setup.wIndex, kManual);
  EXPECT_EQ(sent[1].setup.wValue, DS_WRITE_VALUE);
  EXPECT_EQ(sent[1].setup.wIndex, 20 + 12 * 256);  // value, then 32 - value
  EXPECT_EQ(answer.Value, 20);
  EXPECT_EQ(answer.Flags, kManual);
  EXPECT_EQ(Registry(L"WhiteBalanceFlags"), kManual);
  EXPECT_EQ(Registry(L"WhiteBalance"), 20u);
  ASSERT_EQ(GetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Value, 20);
  EXPECT_EQ(answer.Flags, kManual);
}

// Before a stream is open the mode comes from the device, where sensor 13 has set it to 1. Once
// stream 0 is open, a set has to reach both the stream's copy and the device's, or the two would
// disagree.
TEST_F(PropertyTest, VideoControlAndCompressionFollowTheOpenStream) {
  Rig setup;
  setup.camera.capabilities.sensor = 13;  // mirrored camera
  Ready(setup);
  KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
  ASSERT_EQ(Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, caps)->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.VideoControlCaps, static_cast<ULONG>(KS_VideoControlFlag_FlipHorizontal));

  KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
  ASSERT_EQ(Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, mode)->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(mode.Mode, 1);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  mode.Mode = 0;
  ASSERT_EQ(Host().SetProperty(-1, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, mode)->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(Dev()->pStrmEx[0]->VideoControlMode, 0u);
  EXPECT_EQ(Dev()->VideoControlMode, 0u);

  KSPROPERTY_VIDEOCOMPRESSION_S quality{};
  quality.Value = 5500;
  ASSERT_EQ(Host().SetProperty(-1, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, quality)
                ->Status(),
            STATUS_SUCCESS);
  // Cleared so that the 5500 checked below must come from the driver and not from the earlier set.
  quality.Value = 0;
  ASSERT_EQ(Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, quality)
                ->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(quality.Value, 5500);
  EXPECT_EQ(Dev()->pStrmEx[0]->CompressionQuality, 5500);

  KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S info{};
  info.DefaultKeyFrameRate = 77;  // left as the client passed it
  ASSERT_EQ(Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, info)
                ->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(info.Capabilities, KS_CompressCaps_CanQuality);
  EXPECT_EQ(info.DefaultQuality, 0);
  EXPECT_EQ(info.DefaultKeyFrameRate, 77);

  // The index comes from the client and selects an open stream, so one beyond the range has to be
  // refused before it is used, in a get as well as in a set.
  for (ULONG index : {2u, 100u}) {
    KSPROPERTY_VIDEOCONTROL_MODE_S bad{};
    bad.StreamIndex = index;
    EXPECT_EQ(Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, bad)->Status(),
              STATUS_INVALID_PARAMETER);
    KSPROPERTY_VIDEOCOMPRESSION_S badQuality{};
    badQuality.StreamIndex = index;
    EXPECT_EQ(Host().SetProperty(-1, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
                                 badQuality)->Status(),
              STATUS_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace drvtest
