// Hostile orders and inputs against the capture driver: each test states what a well-behaved
// driver must do and fails (or trips a sanitizer) where it does not.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "scripted_source.h"

namespace drvtest {
namespace {

constexpr uint8_t kGrey = 0x80;

// The thread that completes the last stream control request is held right after its
// completion call (as a preempted thread would be) while another client closes the stream and
// uninitialises the device. Once the uninitialisation completed the device extension is the
// system's: the control loop must not look at its queue in it afterwards.
TEST_F(StreamTest, ControlLoopLeavesTheDeviceExtensionAloneOnceUninitialised) {
  Run();
  std::mutex mu;
  std::condition_variable cv;
  bool tornDown = false;
  std::atomic<bool> armed{true};
  std::thread other;
  NTSTATUS closeStatus = STATUS_PENDING, uninitStatus = STATUS_PENDING;
  Host().OnCompletion([&](const sc::Completion& c) {
    if (c.command != SRB_SET_STREAM_STATE || !armed.exchange(false)) return;
    other = std::thread([&] {
      closeStatus = Close();
      uninitStatus = Uninitialize();
      std::lock_guard lock(mu);
      tornDown = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return tornDown; });
  });
  EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  other.join();
  Host().OnCompletion(nullptr);
  EXPECT_EQ(closeStatus, STATUS_SUCCESS);
  EXPECT_EQ(uninitStatus, STATUS_SUCCESS);
}

// Surprise removal: the system uninitialises the device while the stream is still open and
// running, the camera pulled out just before (no watchdog pass found the port empty yet) or
// still in its port. Nothing of the driver may run on the freed device extension afterwards.
TEST_F(StreamTest, UninitialiseWhileRunning) {
  for (bool unplugged : {true, false}) {
    SCOPED_TRACE(unplugged ? "camera pulled out" : "camera present");
    Run();
    auto read = Read();
    for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kGrey));
    ASSERT_TRUE(read->Wait());
    if (unplugged) Usb().Unplug();
    EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
    // Give the watchdog and transfer completions time to run on what is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    km::FlushWorkItems();
    km::FlushDpcs();
    TearDown();
  }
}

// Stored flags other than automatic (1) or manual (2), which a property set refuses, must not
// reach the camera at stream start either.
TEST_F(StreamTest, StoredFlagsOutsideAutoAndManualAreNotApplied) {
  Ready();
  km::RegSetDword(kParameters, L"WhiteBalanceFlags", 7);
  km::RegSetDword(kParameters, L"ExposureFlags", 0);
  km::RegSetDword(kParameters, L"Exposure", 100);
  ApplyRegistrySettings(Dev());
  EXPECT_TRUE(RegisterWrites(REG_AUTO_FLAGS).empty()) << "auto flags rewritten from a stored flags value of 7 / 0";
  EXPECT_TRUE(RegisterWrites(REG_EXPOSURE).empty()) << "exposure applied under stored flags 0";
}

// A format whose image size disagrees with its width and height: the client is told of a
// picture of the size it gave, not of the one decoded into its buffer.
TEST_F(StreamTest, AnImageSizeThatLiesIsNotWhatIsDelivered) {
  Ready();
  source_ = std::make_shared<ScriptedSource>();
  Camera().SetPacketSource(source_);
  KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  const LONG width = format.VideoInfoHeader.bmiHeader.biWidth;
  const LONG height = format.VideoInfoHeader.bmiHeader.biHeight < 0 ? -format.VideoInfoHeader.bmiHeader.biHeight
                                                                     : format.VideoInfoHeader.bmiHeader.biHeight;
  const ULONG real = static_cast<ULONG>(width * height * 3);
  format.VideoInfoHeader.bmiHeader.biSizeImage = 1000;  // far below width * height * 3
  NTSTATUS open = Host().OpenStream(0, &format, sizeof(format))->Status();
  if (open != STATUS_SUCCESS) GTEST_SKIP() << "refused at open: " << std::hex << open;
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  NTSTATUS run = Host().SetState(0, KSSTATE_RUN)->Status();
  if (run != STATUS_SUCCESS) GTEST_SKIP() << "refused at run: " << std::hex << run;
  auto read = Host().Read(0, real);
  for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kGrey));
  ASSERT_TRUE(read->Wait());
  // Either the format is refused, or what the client is told matches what it got.
  if (read->Status() == STATUS_SUCCESS) {
    EXPECT_EQ(read->DataUsed(), real) << "picture of " << width << "x" << height << " decoded, "
                                      << read->DataUsed() << " bytes reported";
    EXPECT_NEAR(MeanLevel(read), kGrey, 8);
  }
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
}

// Widths and heights no camera picture has: zero, negative, huge. Each start either fails or
// streams; nothing overflows and every read completes once.
TEST_F(StreamTest, MalformedPictureSizesAtStart) {
  struct Size {
    LONG width, height;
    ULONG image;
  };
  for (const Size s : {Size{0, 0, 0}, Size{-320, 240, 320 * 240 * 3}, Size{320, 0x7FFFFFFF, 0xFFFFFFFF},
                       Size{0x10000, 0x10000, 0}, Size{1, 1, 3}, Size{8, -8, 192}}) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    Ready();
    source_ = std::make_shared<ScriptedSource>();
    Camera().SetPacketSource(source_);
    KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
    format.VideoInfoHeader.bmiHeader.biWidth = s.width;
    format.VideoInfoHeader.bmiHeader.biHeight = s.height;
    format.VideoInfoHeader.bmiHeader.biSizeImage = s.image;
    if (Host().OpenStream(0, &format, sizeof(format))->Status() == STATUS_SUCCESS) {
      ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
      NTSTATUS run = Host().SetState(0, KSSTATE_RUN)->Status();
      auto read = Host().Read(0, 320 * 240 * 3);
      const camsim::usbcam::StreamSettings asked = Camera().Settings();
      std::printf("picture %dx%d image %u: run 0x%x, camera asked for %dx%d\n", static_cast<int>(s.width),
                  static_cast<int>(s.height), static_cast<unsigned>(s.image), static_cast<unsigned>(run),
                  static_cast<int>(asked.width), static_cast<int>(asked.height));
      // A start that asked the camera for no picture at all has nothing to decode.
      if (run == STATUS_SUCCESS) {
        EXPECT_GT(asked.width, 0);
        EXPECT_GT(asked.height, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
      ASSERT_TRUE(read->Wait());
      EXPECT_EQ(read->CompletionCount(), 1);
      if (read->Status() == STATUS_SUCCESS && read->DataUsed() != 0) {
        ADD_FAILURE() << "run " << std::hex << run << " delivered " << std::dec << read->DataUsed() << " bytes";
      }
    }
    TearDown();
  }
}


// The decode work item runs on a system worker: it must not wait on a driver lock. The button
// poll it does twice a second goes through the USB call lock; a worker holding up every frame
// behind a USB request of another thread (a property change on a slow camera) is what this shows.
TEST_F(StreamTest, DecodeWorkerWaitsOnTheUsbCallLock) {
  Run();
  auto first = Read();
  for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kGrey));
  ASSERT_TRUE(first->Wait());
  // Past the next button poll (half a second of model time).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  KeWaitForSingleObject(&Dev()->UsbCallLock, Executive, KernelMode, FALSE, nullptr);
  auto read = Read();
  for (int i = 0; i < 3; ++i) source_->PushFrame(GreyFrame(kGrey));
  bool completedWhileHeld = false;
  for (int i = 0; i < 400 && !completedWhileHeld; ++i) {  // two seconds, forty of model time
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    completedWhileHeld = read->Completed();
  }
  const bool workerBlocked = !completedWhileHeld;
  KeReleaseSemaphore(&Dev()->UsbCallLock, 0, 1, FALSE);
  ASSERT_TRUE(read->Wait());
  EXPECT_FALSE(workerBlocked) << "the frame waited in the decode worker for the USB call lock";
  EXPECT_TRUE(completedWhileHeld);
}

}  // namespace
}  // namespace drvtest
