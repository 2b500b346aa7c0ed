// Stream recovery on the scripted camera: one reset at a time, transfer errors on a camera
// still on its port, a camera pulled out while streaming, and read time-outs by USB stack.
#include <atomic>
#include <deque>
#include <thread>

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

// Once the driver has stopped the stream itself (camera gone), the client sees a stopped stream
// and may change the picture, as on any stopped stream.
TEST_F(StreamTest, APictureChangeIsTakenOnceTheDriverStoppedTheStream) {
  Run();
  Usb().Unplug();
  ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Camera is unplugged"); }));
  ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&Dev()->ResetCount, 0, 0) == -1; }));
  ASSERT_EQ(Host().GetState(0)->Srb()->CommandData.StreamState, KSSTATE_STOP);
  KS_DATAFORMAT_VIDEOINFOHEADER smaller = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  smaller.VideoInfoHeader.bmiHeader.biWidth /= 2;
  smaller.VideoInfoHeader.bmiHeader.biHeight /= 2;
  smaller.VideoInfoHeader.bmiHeader.biSizeImage /= 4;
  EXPECT_EQ(Host().SetFormat(0, &smaller, sizeof(smaller))->Status(), STATUS_SUCCESS);
  EXPECT_FALSE(Stream()->IsoStreamStarted);
  EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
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

// Holds every worker of the critical work queue until released, so that a work item queued
// meanwhile waits; it runs once they are let go.
class CriticalQueueHold {
 public:
  CriticalQueueHold() {
    KeInitializeEvent(&release_, NotificationEvent, FALSE);
    // One more item at a time until one no longer starts: then every worker is taken.
    for (int i = 0; i < 64; ++i) {
      items_.emplace_back();
      ExInitializeWorkItem(&items_.back(), Hold, this);
      ExQueueWorkItem(&items_.back(), CriticalWorkQueue);
      if (!StartedWithin(static_cast<int>(items_.size()), 300)) return;
    }
    ADD_FAILURE() << "the critical queue took 64 blocking items";
  }
  ~CriticalQueueHold() { Release(); }
  void Release() {
    KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
    km::FlushWorkItems();
  }

 private:
  static void Hold(PVOID context) {
    auto* self = static_cast<CriticalQueueHold*>(context);
    self->started_.fetch_add(1);
    KeWaitForSingleObject(&self->release_, Executive, KernelMode, FALSE, nullptr);
  }
  bool StartedWithin(int count, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (started_.load() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return started_.load() >= count;
  }
  KEVENT release_;
  std::deque<WORK_QUEUE_ITEM> items_;
  std::atomic<int> started_{0};
};

// A reset queued just before the client stops or closes: the stream is not released while the
// reset's work item may still run (it would read freed stream and device records).
TEST_F(StreamTest, StopAndCloseWaitForAQueuedReset) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop, then close" : "close while running");
    Run();
    CriticalQueueHold hold;
    {
      km::IrqlGuard dispatch(DISPATCH_LEVEL);
      IsoUsb_ProcessResetRequest(Dev(), Stream());
    }
    ASSERT_EQ(InterlockedCompareExchange(&Dev()->ResetCount, 0, 0), 0);
    std::atomic<bool> closed{false};
    LONG afterClose = 99;
    std::thread client([&] {
      if (stopFirst) {
        EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
      }
      EXPECT_EQ(Close(), STATUS_SUCCESS);
      afterClose = InterlockedCompareExchange(&Dev()->ResetCount, 0, 0);
      closed = true;
    });
    // The close cannot finish before the reset has run (give it every chance to).
    for (int i = 0; i < 200 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(closed.load());
    hold.Release();
    client.join();
    EXPECT_EQ(afterClose, -1);
    EXPECT_TRUE(km::TraceContains("Reset: stream not running, nothing to do"));
    TearDown();
    km::ClearTrace();
  }
}

struct PictureChange {
  const char* name;
  int fromRange, fromWidth, fromHeight;  // range 0 RGB24, 1 IYUV
  int toRange, toWidth, toHeight;
};

class PictureChangeTest : public StreamTest, public ::testing::WithParamInterface<PictureChange> {
 protected:
  KS_DATAFORMAT_VIDEOINFOHEADER Format(int range, int width, int height) {
    KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[range]);
    const ULONG pixels = static_cast<ULONG>(width * height);
    format.VideoInfoHeader.bmiHeader.biWidth = width;
    format.VideoInfoHeader.bmiHeader.biHeight = height;
    format.VideoInfoHeader.bmiHeader.biSizeImage = range == 1 ? pixels * 3 / 2 : pixels * 3;
    format.DataFormat.SampleSize = format.VideoInfoHeader.bmiHeader.biSizeImage;
    return format;
  }
  void Running() {
    ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  }
  // One whole picture of the format in force (three frames alike: the first after a start is
  // skipped, and a frame is finished by the next one's start).
  void ExpectWholePicture(ULONG bytes, bool rgb) {
    auto read = Host().Read(0, bytes);
    for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kB));
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->DataUsed(), bytes);
    if (rgb) {
      EXPECT_NEAR(MeanLevel(read), kB, 8);
    }
  }
};

// The running decoder is built for the picture in force: a change of size or pixel format is
// refused while the stream runs (it used to be patched into the live decoder by the next reset,
// which then wrote a larger picture into the client's smaller buffer), and taken once stopped.
TEST_P(PictureChangeTest, RefusedWhileRunningAndTakenWhenStopped) {
  const PictureChange c = GetParam();
  Ready();
  source_ = std::make_shared<ScriptedSource>();
  Camera().SetPacketSource(source_);
  KS_DATAFORMAT_VIDEOINFOHEADER from = Format(c.fromRange, c.fromWidth, c.fromHeight);
  KS_DATAFORMAT_VIDEOINFOHEADER to = Format(c.toRange, c.toWidth, c.toHeight);
  ASSERT_EQ(Host().OpenStream(0, &from, sizeof(from))->Status(), STATUS_SUCCESS);
  Running();

  EXPECT_EQ(Host().SetFormat(0, &to, sizeof(to))->Status(), STATUS_INVALID_DEVICE_STATE);
  // A transfer error resets the stream: pictures keep the format in force.
  source_->PushFailedTransfer();
  ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Here doing IsoUsb_RestartIsoStream()"); }));
  ExpectWholePicture(from.VideoInfoHeader.bmiHeader.biSizeImage, c.fromRange == 0);

  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  ASSERT_EQ(Host().SetFormat(0, &to, sizeof(to))->Status(), STATUS_SUCCESS);
  Running();
  ExpectWholePicture(to.VideoInfoHeader.bmiHeader.biSizeImage, c.toRange == 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureChangeTest,
                         ::testing::Values(PictureChange{"RgbSmaller", 0, 320, 240, 0, 160, 120},
                                           PictureChange{"IyuvLarger", 1, 160, 120, 1, 320, 240},
                                           PictureChange{"RgbToIyuv", 0, 320, 240, 1, 320, 240}),
                         [](const ::testing::TestParamInfo<PictureChange>& param) {
                           return std::string(param.param.name);
                         });

// A start that failed before its transfers existed, on a USB stack whose read time-outs ask for
// a reset: the time-out finds nothing to reset (it used to touch events never set up).
TEST_F(StreamTest, ReadTimeOutAfterAFailedStartSchedulesNoReset) {
  Rig setup;
  setup.usbdiVersion = 0x200;
  setup.camera.alternateSettings = 2;  // the zero-bandwidth setting only: no pipe to stream from
  Ready(setup);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_DEVICE_DATA_ERROR);
  auto read = Read();
  ASSERT_TRUE(WaitFor([&] { return read->TimeoutCalls() >= 2; }));
  EXPECT_TRUE(km::TraceContains("AdapterTimeoutPacket(): OS <= WIN98 SE"));
  EXPECT_FALSE(km::TraceContains("Schedule the timeout!"));
  EXPECT_EQ(InterlockedCompareExchange(&Dev()->ResetCount, 0, 0), -1);
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(read->Wait());
  EXPECT_EQ(read->CompletionCount(), 1);
}

// Resets while the client replaces the format (same picture, another frame rate): the reset
// never reads a format copy that the change frees.
TEST_F(StreamTest, ResetsWhileTheFormatIsReplaced) {
  Run();
  {
    FormatFlipper client(Host());
    for (int i = 0; i < 5; ++i) {
      km::ClearTrace();
      source_->PushFailedTransfer();
      ASSERT_TRUE(WaitFor([&] { return km::TraceContains("Here doing IsoUsb_RestartIsoStream()"); }));
      ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&Dev()->ResetCount, 0, 0) == -1; }));
    }
  }
  auto read = Read();
  for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kB));
  ExpectPicture(read, kB);
}

}  // namespace
}  // namespace drvtest
