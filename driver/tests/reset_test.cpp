// Stream recovery on the scripted camera: one reset at a time, transfer errors on a camera
// still on its port, a camera pulled out while streaming, and read time-outs by USB stack.
#include "scripted_source.h"

namespace drvtest {
namespace {

constexpr uint8_t kA = 40, kB = 90, kC = 140, kD = 190, kE = 230;

size_t LineOf(const std::vector<std::string>& lines, std::string_view text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(StreamTest, TwoResetRequestsInQuickSuccessionScheduleOne) {
  Run();
  {
    km::IrqlGuard dispatch(DISPATCH_LEVEL);
    IsoUsb_ProcessResetRequest(Dev(), Stream());
    IsoUsb_ProcessResetRequest(Dev(), Stream());
  }
  EXPECT_EQ(km::TraceCount("Schedule the timeout!"), 1u);
  EXPECT_EQ(km::TraceCount("timeout already scheduled"), 1u);
  ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&Dev()->ResetCount, 0, 0) == -1; }));
  km::FlushWorkItems();
  EXPECT_EQ(km::TraceCount("Here doing IsoUsb_RestartIsoStream()"), 1u);
  // The transfers cycle again.
  StrmEx* stream = Stream();
  LONG recycled = InterlockedCompareExchange(&stream->TimesRecycled, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&stream->TimesRecycled, 0, 0) > recycled + 2; }));
}

TEST_F(StreamTest, TransferErrorOnAConnectedCameraRestartsOnTheFirstWatchdogPass) {
  enum class Error { FailedTransfer, DisabledPort };
  for (Error error : {Error::FailedTransfer, Error::DisabledPort}) {
    SCOPED_TRACE(static_cast<int>(error));
    Run();
    auto first = Read();
    for (uint8_t level : {kA, kB, kC}) source_->PushFrame(GreyFrame(level));
    ExpectPicture(first, kB);
    auto waiting = Read();
    km::ClearTrace();
    if (error == Error::FailedTransfer) {
      source_->PushFailedTransfer();
    } else {
      Usb().DisablePort();
    }
    // The queued read is answered as cancelled by the pass that asks for the reset.
    ASSERT_TRUE(waiting->Wait());
    EXPECT_EQ(waiting->Status(), STATUS_CANCELLED);
    ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Here doing IsoUsb_RestartIsoStream()"); }));
    std::vector<std::string> lines = km::TraceLines();
    size_t asked = LineOf(lines, "Stream Error, doing IsoUsb_ProcessResetRequest()");
    size_t released = LineOf(lines, "KeSetEvent(ResetEvent)", asked);
    size_t restarted = LineOf(lines, "Here doing IsoUsb_RestartIsoStream()", released);
    EXPECT_LT(restarted, lines.size());
    EXPECT_EQ(km::TraceCount("Stream Error, doing IsoUsb_ProcessResetRequest()"), 1u);
    EXPECT_EQ(km::TraceContains("enter USBCAMD_EnablePort"), error == Error::DisabledPort);
    EXPECT_EQ(Usb().PortStatus(), ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});
    EXPECT_FALSE(Dev()->CameraUnplugged);

    // The next complete frame after the restart is delivered: no first frame skipped again.
    auto next = Read();
    for (uint8_t level : {kD, kE}) source_->PushFrame(GreyFrame(level));
    ExpectPicture(next, kD);
    EXPECT_EQ(km::TraceCount(" ###### skip first frame"), 0u);
    ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&Dev()->ResetCount, 0, 0) == -1; }));
    TearDown();
    km::ClearTrace();
  }
}

TEST_F(StreamTest, CameraPulledOutWhileStreamingStopsTheStream) {
  Run();
  auto read = Read();
  Usb().Unplug();
  ASSERT_TRUE(read->Wait());
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Camera is unplugged"); }));
  ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&Dev()->ResetCount, 0, 0) == -1; }));
  EXPECT_TRUE(Dev()->CameraUnplugged);
  auto state = Host().GetState(0);
  EXPECT_EQ(state->Srb()->CommandData.StreamState, KSSTATE_STOP);
  EXPECT_FALSE(km::TraceContains("Here doing IsoUsb_RestartIsoStream()"));
  // One reset found the camera gone; nothing asks again.
  StrmEx* stream = Stream();
  EXPECT_EQ(km::TraceCount("Schedule the timeout!"), 1u);
  EXPECT_FALSE(stream->StreamError);
  // The client's stop finds no transfer pending and returns.
  EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  EXPECT_FALSE(stream->IsoStreamStarted);
  EXPECT_EQ(InterlockedCompareExchange(&stream->PendingIrps, 0, 0), 0);
}

TEST_F(StreamTest, ReadTimeOutAsksForAResetOnlyOnOldUsbStacks) {
  for (ULONG version : {0x200u, 0x300u}) {
    SCOPED_TRACE(version);
    Rig setup;
    setup.usbdiVersion = version;
    Run(setup);
    auto read = Read();  // the camera sends only filler: no frame ever comes
    bool oldStack = version <= 0x200;
    if (oldStack) {
      // The reset drains the stream, which answers the waiting read as cancelled.
      ASSERT_TRUE(read->Wait());
      EXPECT_EQ(read->Status(), STATUS_CANCELLED);
      ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Here doing IsoUsb_RestartIsoStream()"); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return read->TimeoutCalls() >= 2; }));
      EXPECT_FALSE(read->Completed());
    }
    EXPECT_EQ(km::TraceContains("AdapterTimeoutPacket(): OS <= WIN98 SE"), oldStack);
    EXPECT_EQ(km::TraceContains("AdapterTimeoutPacket(): OS > WIN98 SE, so do nothing"), !oldStack);
    EXPECT_EQ(km::TraceContains("Schedule the timeout!"), oldStack);
    ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->CompletionCount(), 1);
    km::FlushWorkItems();
    EXPECT_EQ(Dev()->ResetCount, -1);
    TearDown();
    km::ClearTrace();
  }
}

}  // namespace
}  // namespace drvtest
