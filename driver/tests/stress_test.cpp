// A thousand stream cycles (open, run, read, pause, stop, close) with reads, cancels and
// property requests from other threads, transfer errors and unplugs: every request is
// completed exactly once, nothing hangs and the pool is empty whenever the device is gone.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "driver_fixture.h"
#include "video_stream.h"

namespace drvtest {
namespace {

constexpr int kCycles = 1000;  // about a minute under ThreadSanitizer
constexpr int kCyclesPerPlug = 40;  // the host keeps every request it sent until it goes
constexpr int kWidth = 160, kHeight = 120;
constexpr ULONG kFrameBytes = kWidth * kHeight * 3;
// Fast timers (the watchdog the stop waits for) without a bus so fast that it starves the rest.
constexpr double kStressTimeScale = 100.0;

class StressTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    km::SetTimeScale(kStressTimeScale);
  }

  void PlugAndStart() {
    Ready();
    host_->OnCompletion([this](const sc::Completion& c) {
      if (c.command != SRB_READ_DATA) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (NT_SUCCESS(c.status) && c.dataUsed == kFrameBytes) ++frames_;
      ++completions_;
      completed_.notify_all();
    });
  }

  // Device gone: everything the driver held is back in the pool, every request answered once.
  void Unplug(int cycle) {
    if (host_->StreamOpen(0)) Close();
    Uninitialize();
    km::FlushWorkItems();
    km::FlushDpcs();
    host_->OnCompletion(nullptr);
    EXPECT_EQ(host_->Outstanding(), 0u) << "cycle " << cycle;
    EXPECT_EQ(host_->FaultReport(), "") << "cycle " << cycle;
    host_.reset();
    usb_.reset();
    camera_.reset();
    EXPECT_EQ(km::Pool(ZRCAP_POOL_TAG).liveBlocks, 0u) << "cycle " << cycle << "\n" << km::PoolLeakReport(ZRCAP_POOL_TAG);
  }

  KS_DATAFORMAT_VIDEOINFOHEADER SmallFormat() {
    KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(host_->StreamInfo(0)->StreamFormatsArray[0]);
    format.VideoInfoHeader.bmiHeader.biWidth = kWidth;
    format.VideoInfoHeader.bmiHeader.biHeight = kHeight;
    format.VideoInfoHeader.bmiHeader.biSizeImage = kFrameBytes;
    format.DataFormat.SampleSize = kFrameBytes;
    return format;
  }

  // Waits (model-time independent, generous) until `count` more reads completed with a frame.
  bool WaitFrames(uint64_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t target = frames_ + count;
    return completed_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_ >= target; });
  }

  std::mutex mu_;
  std::condition_variable completed_;
  uint64_t frames_ = 0;
  uint64_t completions_ = 0;
};

TEST_F(StressTest, CyclesWithConcurrentRequestsAndFaults) {
  std::mt19937 random(20001215);
  PlugAndStart();
  int unplugs = 0, transferErrors = 0;
  uint64_t cyclesWithFrames = 0;
  for (int cycle = 0; cycle < kCycles && !HasFailure(); ++cycle) {
    if (cycle > 0 && cycle % kCyclesPerPlug == 0) {
      Unplug(cycle);
      PlugAndStart();
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format = SmallFormat();
    ASSERT_EQ(host_->OpenStream(0, &format, sizeof(format))->Status(), STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_EQ(host_->SetState(0, KSSTATE_ACQUIRE)->Status(), STATUS_SUCCESS);
    ASSERT_EQ(host_->SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) host_->Read(0, kFrameBytes);

    const int fault = static_cast<int>(random() % 16);  // 0-2 transfer error, 3 unplug
    std::atomic<bool> running{true};
    // Reads kept coming and some cancelled again while the stream runs.
    std::thread reader([&, seed = random()] {
      std::mt19937 r(seed);
      std::vector<sc::RequestPtr> mine;
      while (running.load()) {
        sc::RequestPtr read = host_->Read(0, kFrameBytes);
        mine.push_back(read);
        if (r() % 3 == 0) host_->Cancel(mine[r() % mine.size()]);
        std::unique_lock<std::mutex> lock(mu_);
        uint64_t seen = completions_;
        completed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return completions_ != seen || !running.load(); });
      }
    });
    // Property requests beside the stream: procamp get and set, the stream's dropped frames.
    std::thread properties([&, seed = random()] {
      std::mt19937 r(seed);
      for (int i = 0; i < 6 && running.load(); ++i) {
        KSPROPERTY_VIDEOPROCAMP_S value{};
        if (r() % 2) {
          NTSTATUS got = GetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &value);
          if (fault != 3) {
            EXPECT_EQ(got, STATUS_SUCCESS);
          }
        } else {
          SetProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, static_cast<LONG>(r() % 128), KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
        }
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
        host_->GetProperty(0, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, dropped);
      }
    });

    NTSTATUS run = host_->SetState(0, KSSTATE_RUN)->Status();
    EXPECT_EQ(run, STATUS_SUCCESS) << "cycle " << cycle;
    bool unplugged = false;
    if (fault <= 2) {
      camsim::usbcam::StreamFault f;
      f.kind = camsim::usbcam::StreamFault::Kind::FailTransfer;
      f.afterFrames = fault;
      EXPECT_TRUE(camera_->Stream().ArmFault(f));
      ++transferErrors;
    }
    // Frames flow: every few cycles one is waited for (all cycles would only cost time).
    if (fault > 3 && cycle % 8 == 0) {
      if (WaitFrames(1)) ++cyclesWithFrames;
    }
    if (fault == 3) {
      usb_->Unplug();
      unplugged = true;
      ++unplugs;
    }
    EXPECT_TRUE(NT_SUCCESS(host_->SetState(0, KSSTATE_PAUSE)->Status()) || unplugged) << "cycle " << cycle;
    running = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      completed_.notify_all();
    }
    reader.join();
    properties.join();
    NTSTATUS stop = host_->SetState(0, KSSTATE_STOP)->Status();
    EXPECT_TRUE(NT_SUCCESS(stop) || unplugged) << "cycle " << cycle << " stop " << std::hex << stop;
    NTSTATUS closed = Close();
    EXPECT_TRUE(closed == STATUS_SUCCESS || unplugged) << "cycle " << cycle;
    // Every read of the cycle came back once: stop and close leave nothing pending.
    km::FlushWorkItems();
    ASSERT_EQ(host_->Outstanding(), 0u) << "cycle " << cycle;
    ASSERT_EQ(host_->FaultReport(), "") << "cycle " << cycle;
    if (unplugged) {
      Unplug(cycle);
      PlugAndStart();
    }
  }
  Unplug(kCycles);
  // The faults and frames each took a fair share of the cycles.
  EXPECT_GT(unplugs, kCycles / 40);
  EXPECT_GT(transferErrors, kCycles / 10);
  EXPECT_GT(cyclesWithFrames, static_cast<uint64_t>(kCycles / 20));
}

}  // namespace
}  // namespace drvtest
