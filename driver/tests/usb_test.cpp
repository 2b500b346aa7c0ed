// The USB layer: synchronous submission, the vendor command wrappers and their busy/fail
// protocol, alternate settings and bandwidth, and the adapter state gate.
#include "driver_fixture.h"

namespace drvtest {
namespace {


constexpr LONGLONG kMs = 10000;  // 100 ns units

class UsbTest : public DriverTest {};

// Three busy answers use up the fault and the fourth request is accepted, which gives 4 logged
// requests. The three waits between them make up the bound: 3 x 50 ms = 150 ms, or 1,500,000 clock
// units.
TEST_F(UsbTest, BusyVideoModeIsAskedAgainEvery50ms) {
  Ready();
  Camera().ArmFault(MakeFault(Fault::Kind::Busy, VND_SET_VIDEO_MODE, 3));
  LONGLONG start = km::Now();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_GE(km::Now() - start, 150 * kMs);
  EXPECT_EQ(Requests(VND_SET_VIDEO_MODE).size(), 4u);
  EXPECT_TRUE(km::TraceContains("*** IsoUsb_SetVideoMode cnt=3"));
}

// A camera that answers busy for ever: every operation that asks it gives up within the bound,
// polling at intervals rather than spinning, and says so to its caller; the stream and the
// device can still be closed.
TEST_F(UsbTest, ACameraBusyForEverHoldsNoOperationForEver) {
  enum class Step { Open, Run, Stop, Close, RegisterWrite };
  struct Case {
    const char* name;
    Step step;
    int request;  // answered busy from the step on
    // Only open and run hand the failure on to the caller. Stop, close and the property write
    // still return success once they have given up on the camera.
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"open: video mode", Step::Open, VND_SET_VIDEO_MODE, STATUS_DEVICE_NOT_READY},
      {"run: image size", Step::Run, VND_SET_IMAGE_SIZE, STATUS_DEVICE_NOT_READY},
      {"run: compression", Step::Run, VND_SET_CMPRSS_ATTR, STATUS_DEVICE_NOT_READY},
      {"stop: streaming off", Step::Stop, VND_VIDEO_STREAMING, STATUS_SUCCESS},
      {"close: still mode", Step::Close, VND_SET_STILL_MODE, STATUS_SUCCESS},
      {"property: ready check", Step::RegisterWrite, VND_CHECK_READY, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    // The open case needs the stream still closed, because opening is the step it measures.
    if (c.step != Step::Open) {
      ASSERT_EQ(Open(), STATUS_SUCCESS);
    }
    if (c.step == Step::Stop) {
      ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
      ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
    }
    // Armed only after the set-up above, so the steps that lead to the tested state meet a camera
    // that answers. The count of -1 does not run out; the fault stays until ClearFaults().
    Camera().ArmFault(MakeFault(Fault::Kind::Busy, c.request, -1));
    Camera().ClearLog();
    const LONGLONG start = km::Now();
    // None of the cases expects this value, so a step that assigned no status would fail the
    // comparison below.
    NTSTATUS status = STATUS_PENDING;
    switch (c.step) {
      case Step::Open: status = Open(); break;
      case Step::Run:
        ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
        status = Host().SetState(0, KSSTATE_RUN)->Status();
        break;
      case Step::Stop: status = Host().SetState(0, KSSTATE_STOP)->Status(); break;
      case Step::Close: status = Close(); break;
      case Step::RegisterWrite:
        status = SetProcAmp(KSPROPERTY_VIDEOPROCAMP_GAMMA, 5, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
        break;
    }
    const LONGLONG elapsed = km::Now() - start;
    EXPECT_EQ(status, c.expected);
    // The log was cleared just before the step, so this counts the step's own requests. At least 2
    // proves the driver asked again, and BUSY_MAX_TRIES is the bound at which it must have given
    // up.
    const size_t asked = Requests(c.request).size();
    EXPECT_GE(asked, 2u);
    EXPECT_LE(asked, size_t{BUSY_MAX_TRIES});
    // Polls are spaced out: no spinning on a camera that is working.
    EXPECT_GE(elapsed, static_cast<LONGLONG>(asked - 1) * BUSY_MIN_DELAY_MS * kMs);
    // Cleared before the clean-up, so that the stop and the tear-down below do not run into the
    // same busy answers.
    Camera().ClearFaults();
    if (c.step == Step::Run) {
      EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    }
    // Each case plugs in a new rig, so the old one is taken down by hand. GoogleTest calls
    // TearDown() once more after the body, so it has to tolerate a repeated call.
    TearDown();
  }
}

TEST_F(UsbTest, BandwidthTakesTheHighestSettingThatFits) {
  struct Case {
    int settings;
    uint32_t bandwidth;
    int selected;
  };
  const std::vector<uint16_t> sizes = {128, 256, 384, 512, 640, 768, 896};
  // Setting 0 has no entry in sizes, so setting n uses sizes[n - 1]. With 500 bytes per frame,
  // setting 4 (512) is too large and setting 3 (384) fits. With two settings, setting 1 needs only
  // 128 of 1023 bytes, so the expected 0 does not come from a lack of bandwidth.
  const Case cases[] = {
      {8, 1023, 7},
      {8, 500, 3},  // the host refuses 4..7: the search goes down
      {2, 1023, 0}, // two settings: the highest is not even tried
      {1, 1023, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings * 10000 + c.bandwidth);
    Rig setup;
    setup.camera.alternateSettings = c.settings;
    // One size fewer than there are settings: 8 settings take all seven sizes, 1 setting takes
    // none.
    setup.camera.packetSizes.assign(sizes.begin(), sizes.begin() + (c.settings - 1));
    setup.bandwidthPerFrame = c.bandwidth;
    Plug(setup);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    EXPECT_EQ(Usb().AlternateSetting(), c.selected);
    EXPECT_EQ(Dev()->Interface->AlternateSetting, c.selected);
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    EXPECT_EQ(Usb().AlternateSetting(), 0);  // released at close
    TearDown();
  }
}

TEST_F(UsbTest, OpenFailsWhenNoAlternateSettingCanBeSelected) {
  Ready();
  // Request code of the standard USB SET_INTERFACE request, which selects an alternate setting.
  constexpr int kSetInterface = 0x0B;
  Camera().ArmFault(MakeFault(Fault::Kind::Stall, kSetInterface, -1, 0, 0, true));
  NTSTATUS status = Open();
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_TRUE(km::TraceContains("no alternate setting could be selected"));
  EXPECT_EQ(Dev()->Interface->AlternateSetting, 0);
  // The failed open must leave the stream slot empty. The second Open() below then shows that
  // nothing left over from the first blocks a retry.
  EXPECT_EQ(Dev()->pStrmEx[0], nullptr);
  Camera().ClearFaults();
  EXPECT_EQ(Open(), STATUS_SUCCESS);
}

TEST_F(UsbTest, WriteSucceedsWhateverTheReadyCheckSays) {
  Ready();
  const Fault faults[] = {
      MakeFault(Fault::Kind::Stall, VND_CHECK_READY, 1),
      MakeFault(Fault::Kind::Short, VND_CHECK_READY, 1, 0),
  };
  for (const Fault& fault : faults) {
    // Each fault is good for one request, so it is armed twice: first to show that it really makes
    // the ready check fail, then again for the check that goes with the write.
    Camera().ArmFault(fault);
    EXPECT_FALSE(CheckRdyCmd(Dev()));
    Camera().ArmFault(fault);
    UCHAR bytes[1] = {7};
    EXPECT_TRUE(IsoUsb_Vendor_DataWrite(Dev(), VND_REGISTER_WRITE, REG_GAMMA, REG_INDEX, bytes, 1));
  }
  EXPECT_TRUE(CheckRdyCmd(Dev()));
  // One logged write per fault, 2 in all: the ready checks write nothing, and no write is repeated
  // because its check failed.
  EXPECT_EQ(RegisterWrites(REG_GAMMA).size(), std::size(faults));
}

TEST_F(UsbTest, ReadWrappersJudgeLengthAndStatus) {
  Ready();
  struct Case {
    Fault fault;
    bool deviceSetting;  // else a register read
    bool ok;
    size_t asked;
  };
  // Only busy answers are asked again: 3 busy answers lead to 4 requests, 2 lead to 3. A failed,
  // stalled or short reply ends the call after a single request.
  const Case cases[] = {
      {MakeFault(Fault::Kind::Busy, VND_REGISTER_READ, 3), false, true, 4},
      {MakeFault(Fault::Kind::Fail, VND_REGISTER_READ, 1), false, false, 1},
      {MakeFault(Fault::Kind::Short, VND_REGISTER_READ, 1, 1), false, false, 1},
      {MakeFault(Fault::Kind::Busy, VND_OLD_CONTRAST, 2), true, true, 3},
      {MakeFault(Fault::Kind::Fail, VND_OLD_CONTRAST, 1), true, false, 1},
      {MakeFault(Fault::Kind::Stall, VND_OLD_CONTRAST, 1), true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault.kind) * 100 + c.fault.request);
    // All cases share one plugged camera, so the log is emptied for each. The faults need no
    // clearing, as each is used up by the requests its case expects.
    Camera().ClearLog();
    Camera().ArmFault(c.fault);
    UCHAR reply[6] = {};
    LONGLONG start = km::Now();
    BOOLEAN ok = c.deviceSetting
                     ? IsoUsb_Vendor_DeviceSetting(Dev(), VND_OLD_CONTRAST, DS_READ_VALUE, 0, reply)
                     : IsoUsb_Vendor_DataRead(Dev(), VND_REGISTER_READ, REG_GAMMA, REG_INDEX, reply, 2);
    EXPECT_EQ(ok != FALSE, c.ok);
    EXPECT_EQ(Requests(c.fault.request).size(), c.asked);
    if (c.deviceSetting && c.fault.kind == Fault::Kind::Busy) {
      // Device settings wait 100 ms between busy answers.
      EXPECT_GE(km::Now() - start, 100 * kMs * static_cast<LONGLONG>(c.asked - 1));
    }
  }
}

TEST_F(UsbTest, UnansweredRequestIsCancelledAfterFiveSeconds) {
  Ready();
  Camera().ArmFault(MakeFault(Fault::Kind::Timeout, VND_CHECK_READY, 1));
  LONGLONG start = km::Now();
  EXPECT_FALSE(CheckRdyCmd(Dev()));
  EXPECT_GE(km::Now() - start, 5000 * kMs);
  // c00000b5 is STATUS_IO_TIMEOUT.
  EXPECT_TRUE(km::TraceContains("***Error*** ISOUSB_CallUSBD (c00000b5)"));
  EXPECT_TRUE(CheckRdyCmd(Dev()));  // the lock was given back
}

// As during tear-down, between the state change and the completion that frees the extension.
TEST_F(UsbTest, RequestsAreRefusedWhileUninitialised) {
  Ready();
  // Set directly, without a real uninitialize, so the device and the camera are still there and
  // only the state can cause the refusal.
  Dev()->AdapterState = ADAPTER_UNINITIALIZED;
  Camera().ClearLog();
  UCHAR reply[8] = {};
  EXPECT_EQ(ISOUSB_ControlVendorCommandWorker(Dev(), VND_READ_DEVICE_VERSION, 0, 0, reply, 8, TRUE), 0u);
  URB urb{};
  UCHAR descriptor[18];
  // A complete, valid request, so that the error below cannot be blamed on the URB.
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               descriptor, nullptr, sizeof(descriptor), nullptr);
  EXPECT_EQ(IsoUsb_CallUSBD(Dev(), &urb), STATUS_DEVICE_DATA_ERROR);
  // Both calls must be turned away before anything is sent: the camera logged no request of any
  // kind and the host holds no transfer.
  EXPECT_TRUE(Requests(-1).empty());
  EXPECT_EQ(Usb().Counters().outstanding, 0u);
  // Put back so that the fixture's clean-up finds an initialized adapter again.
  Dev()->AdapterState = ADAPTER_INITIALIZED;
}

TEST_F(UsbTest, StillModeAtCloseAndOldFirmwareKeepsBandwidth) {
  for (bool old : {false, true}) {
    SCOPED_TRACE(old);
    Rig setup;
    if (old) setup.camera.firmware = FirmwareDate{2000, 8, 13, 0};
    Ready(setup);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    // Noted before the close, because with old firmware this same setting must still be selected
    // afterwards. Otherwise the close goes back to setting 0. Still mode is requested once in both
    // cases.
    int streaming = Usb().AlternateSetting();
    EXPECT_GT(streaming, 0);
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    EXPECT_EQ(Requests(VND_SET_STILL_MODE).size(), 1u);
    EXPECT_EQ(Usb().AlternateSetting(), old ? streaming : 0);
    TearDown();
  }
}

}  // namespace
}  // namespace drvtest
