// Frame delivery: encoded camera frames handed to read requests as the streaming engine hands
// them, decoded into the client's buffer, time-stamped and completed exactly once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "decmp.h"
#include "driver_fixture.h"
#include "zr_encoder.h"

namespace drvtest {
namespace {

constexpr ULONG kIYUV = 0x56555949;
constexpr LONGLONG kSecond = 10000000;
constexpr LONGLONG kFrameTime = 333333;
constexpr int kQuality = 2;

struct StreamFormat {
  int range;  // 0 RGB24, 1 IYUV
  LONG width, height;
  bool iyuv() const { return range == 1; }
  ULONG bytes() const {
    ULONG pixels = static_cast<ULONG>(width * height);
    return iyuv() ? pixels * 3 / 2 : pixels * 3;
  }
};

// A picture with detail in every block and colour in both chroma planes.
camsim::RgbImage TestPicture(int width, int height, int seed) {
  camsim::RgbImage picture{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.rgb.push_back(static_cast<uint8_t>((x * 3 + seed * 17) & 0xFF));
      picture.rgb.push_back(static_cast<uint8_t>((y * 5 + x / 7) & 0xFF));
      picture.rgb.push_back(static_cast<uint8_t>(((x ^ y) * 2 + seed) & 0xFF));
    }
  }
  return picture;
}

class FrameTest : public DriverTest {
 protected:
  void TearDown() override {
    km::SetTimeScale(kTimeScale);
    if (strm_ != nullptr) {
      km::FlushWorkItems();
      Dcmp_Release(strm_->pDecmpExt);
      strm_->pDecmpExt = nullptr;
    }
    DriverTest::TearDown();
  }

  // Stream 0 open in `format` and paused (counters cleared, a start time wanted), with the
  // decoder set up as a stream start does.
  void Start(const StreamFormat& format, const Rig& rig = {}) {
    Ready(rig);
    format_ = format;
    KS_DATAFORMAT_VIDEOINFOHEADER open = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[format.range]);
    open.VideoInfoHeader.bmiHeader.biWidth = format.width;
    open.VideoInfoHeader.bmiHeader.biHeight = format.height;
    open.VideoInfoHeader.bmiHeader.biSizeImage = format.bytes();
    ASSERT_EQ(Host().OpenStream(0, &open, sizeof(open))->Status(), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
    strm_ = Dev()->pStrmEx[0];
    ASSERT_NE(strm_, nullptr);
    strm_->pDecmpExt = NewDecoder(format, Dev()->Sensor);
    ASSERT_NE(strm_->pDecmpExt, nullptr);
  }

  static DecmpExt* NewDecoder(const StreamFormat& format, UCHAR sensor) {
    DecmpExt* ctx = Dcmp_AllocateContext();
    if (ctx == nullptr) return nullptr;
    ctx->OutWidth = static_cast<uint32_t>(format.width);
    ctx->OutHeight = static_cast<uint32_t>(format.height);
    ctx->SensorType = sensor;
    ctx->Quality = kQuality;
    if (Dcmp_Initialize(ctx) != 1) {
      Dcmp_Release(ctx);
      return nullptr;
    }
    return ctx;
  }

  // A frame of the size the camera is asked to send, as the decoder of this stream reads it.
  // Encoding is slow under the sanitizers: each frame is made once per test program.
  std::vector<uint8_t> Frame(int seed) {
    camsim::EncodeOptions options;
    options.width = static_cast<int>(strm_->pDecmpExt->DecodeWidth);
    options.height = static_cast<int>(strm_->pDecmpExt->DecodeHeight);
    options.quality = kQuality;
    options.frameNumber = 1 + seed % 63;
    options.biomorphicTables = Dev()->Sensor == 8 || Dev()->Sensor == 12;
    static std::map<std::tuple<int, int, bool, int>, std::vector<uint8_t>> made;
    std::vector<uint8_t>& stream = made[{options.width, options.height, options.biomorphicTables, seed}];
    if (stream.empty()) {
      EXPECT_EQ(camsim::EncodePicture(TestPicture(options.width, options.height, seed), options, stream),
                camsim::EncodeError::None);
    }
    return stream;
  }

  // A read request taken off the queue with `frame` as its raw frame and recorded in pSrb, as
  // the engine does before the hand-off.
  sc::RequestPtr Take(const std::vector<uint8_t>& frame, ULONG bufferSize) {
    sc::RequestPtr request = Host().Read(0, bufferSize);
    PHW_STREAM_REQUEST_BLOCK srb = VideoQueueRemoveSRB(Dev(), 0);
    EXPECT_EQ(srb, request->Srb());
    if (srb == nullptr) return request;
    auto* ext = static_cast<SrbExt*>(srb->SRBExtension);
    EXPECT_LT(frame.size(), RAW_FRAME_BUFFER_SIZE);
    if (!frame.empty()) std::memcpy(ext->RawFrameBuffer, frame.data(), frame.size());
    ext->RawFrameBuffer[frame.size()] = 0;
    ext->RawFrameLength = static_cast<ULONG>(frame.size());
    strm_->pDecmpExt->FrameLength = ext->RawFrameLength;
    // The first frame after a start is skipped, which sets the counter to 1.
    if (strm_->FrameCounter == 0) strm_->FrameCounter = 1;
    __atomic_add_fetch(&strm_->FrameCounter, 1, __ATOMIC_ACQ_REL);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&strm_->pSrb), srb);
    return request;
  }

  static void HandOff(StrmEx* strm, PHW_STREAM_REQUEST_BLOCK srb) {
    km::IrqlGuard dispatch(DISPATCH_LEVEL);
    IsoUsb_CompleteProcessVideoFrame(strm, srb);
  }

  sc::RequestPtr Deliver(const std::vector<uint8_t>& frame, ULONG bufferSize = 0) {
    sc::RequestPtr request = Take(frame, bufferSize != 0 ? bufferSize : format_.bytes());
    HandOff(strm_, request->Srb());
    EXPECT_TRUE(request->Wait());
    return request;
  }

  // Waits (model time running) until the next frame is due for a button poll.
  void PastPollDeadline() {
    LONGLONG deadline = __atomic_load_n(&strm_->PollDeadline, __ATOMIC_ACQUIRE);
    ASSERT_NE(deadline, 0);
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetSystemTime() < deadline) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  StreamFormat format_{};
  StrmEx* strm_ = nullptr;
};

// ---- Pixels and sizes.

class FrameDecodeTest : public FrameTest, public ::testing::WithParamInterface<StreamFormat> {};

TEST_P(FrameDecodeTest, ClientBufferHoldsTheDecodersOwnPicture) {
  const StreamFormat format = GetParam();
  Start(format);
  std::vector<uint8_t> frame = Frame(3);

  auto request = Deliver(frame);
  ASSERT_EQ(request->Status(), STATUS_SUCCESS);
  EXPECT_EQ(request->DataUsed(), format.bytes());

  DecmpExt* reference = NewDecoder(format, Dev()->Sensor);
  ASSERT_NE(reference, nullptr);
  std::vector<uint8_t> expected(Dcmp_OutputBytes(reference, format.iyuv()), 0);
  Dcmp_SetOutput(reference, expected.data(), static_cast<uint32_t>(expected.size()), format.iyuv());
  reference->pData = frame.data();
  reference->DataSize = static_cast<uint32_t>(frame.size());
  int produced = format.iyuv() ? Dcmp_Decmpfrm420_IYUV(reference) : Dcmp_Decmpfrm420(reference);
  Dcmp_Release(reference);
  ASSERT_EQ(produced, 1);
  ASSERT_EQ(expected.size(), format.bytes());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request->Buffer().begin()));
  EXPECT_EQ(static_cast<SrbExt*>(request->Srb()->SRBExtension)->RawFrameBuffer, nullptr);
  EXPECT_EQ(strm_->pSrb, nullptr);
}

// Native size, the decoder's work frame scaled into the client buffer, and both IYUV mappings.
INSTANTIATE_TEST_SUITE_P(Formats, FrameDecodeTest,
                         ::testing::Values(StreamFormat{0, 320, 240}, StreamFormat{0, 176, 144},
                                           StreamFormat{1, 320, 240}, StreamFormat{1, 160, 120}));

TEST_F(FrameTest, BadFramesCompleteCancelledWithoutDataAndTheNextFrameIsServed) {
  Start({0, 320, 240});
  std::vector<uint8_t> good = Frame(1);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 3));
  std::vector<uint8_t> garbage(good.size(), 0xA5);
  garbage[0] = 0;
  garbage[1] = 5;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    ULONG buffer;
  } cases[] = {
      {"truncated", truncated, 0},
      {"garbage", garbage, 0},
      {"empty", {}, 0},
      {"buffer too small for the picture", good, 320 * 240 * 3 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = Deliver(c.frame, c.buffer);
    EXPECT_EQ(request->Status(), STATUS_CANCELLED);
    EXPECT_EQ(request->DataUsed(), 0u);
    auto next = Deliver(good);
    EXPECT_EQ(next->Status(), STATUS_SUCCESS);
    EXPECT_EQ(next->DataUsed(), 320u * 240 * 3);
  }
}

// Frames handed over faster than they decode queue up behind one work item of the stream: no
// system worker is taken per frame (to wait on the others), and they complete in order.
TEST_F(FrameTest, FramesHandedOverTogetherShareOneWorkItemAndCompleteInOrder) {
  Start({0, 320, 240});
  constexpr int kFrames = 8;
  const std::vector<uint8_t> frame = Frame(1);
  std::vector<sc::RequestPtr> requests;
  for (int i = 0; i < kFrames; ++i) requests.push_back(Take(frame, 320 * 240 * 3));
  Host().ClearCompletions();
  LONG busiest = 0;
  {
    km::IrqlGuard dispatch(DISPATCH_LEVEL);
    for (const sc::RequestPtr& request : requests) {
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&strm_->pSrb), request->Srb());
      IsoUsb_CompleteProcessVideoFrame(strm_, request->Srb());
      busiest = std::max(busiest, InterlockedCompareExchange(&strm_->FrameWorkItems, 0, 0));
    }
  }
  // One item, and for a moment a second one queued while the first is on its way out.
  EXPECT_LE(busiest, 2);
  for (const sc::RequestPtr& request : requests) {
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(request->Status(), STATUS_SUCCESS);
    EXPECT_EQ(request->DataUsed(), 320u * 240 * 3);
  }
  std::vector<sc::Completion> order = Host().Completions();
  ASSERT_EQ(order.size(), requests.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].request, requests[i]) << i;
  km::FlushWorkItems();
  EXPECT_EQ(strm_->FrameWorkItems, 0);
}

// ---- Time stamps, picture numbers and drop counts.

TEST_F(FrameTest, PictureNumbersFollowTheMasterClockFromTheFirstFrameAfterPause) {
  Start({0, 320, 240});
  ASSERT_EQ(Host().IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  Camera().ClearLog();
  // Model time stands (nearly) still, so only the clock settings below move stream time.
  km::SetTimeScale(1e-4);
  const LONGLONG start = 50 * kSecond;
  Host().SetMasterClockTime(start);
  auto first = Deliver(Frame(1));
  ASSERT_EQ(first->Status(), STATUS_SUCCESS);
  const KSSTREAM_HEADER* header = first->StreamHeader();
  EXPECT_EQ(first->FrameInfo()->PictureNumber, 1);
  EXPECT_EQ(first->FrameInfo()->DropCount, 0);
  EXPECT_NEAR(static_cast<double>(header->PresentationTime.Time), static_cast<double>(start), 1000.0);
  EXPECT_EQ(header->PresentationTime.Numerator, 1u);
  EXPECT_EQ(header->PresentationTime.Denominator, 1u);
  EXPECT_EQ(header->Duration, kFrameTime);
  const ULONG timed = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  EXPECT_EQ(header->OptionsFlags & timed, timed);
  EXPECT_NE(header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT, 0u);

  // One second after the start the driver took: on a loaded machine the model time that passed
  // before it took it would otherwise eat the microsecond 31 frames leave to spare.
  Host().SetMasterClockTime(strm_->StreamStartTime + kSecond);
  auto second = Deliver(Frame(2));
  ASSERT_EQ(second->Status(), STATUS_SUCCESS);
  EXPECT_EQ(second->FrameInfo()->PictureNumber, 31);
  // Three frames counted by the engine (the skipped one included): 28 pictures never came.
  EXPECT_EQ(second->FrameInfo()->DropCount, 28);
  // A one-second mark passed; this camera's sensor has no exposure check.
  EXPECT_TRUE(Requests(VND_REGISTER_READ).empty());

  km::SetTimeScale(kTimeScale);
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  ASSERT_EQ(Host().GetProperty(0, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, dropped)->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(dropped.PictureNumber, 31);
  EXPECT_EQ(dropped.DropCount, 28);
  EXPECT_EQ(dropped.AverageFrameSize, 320u * 240 * 3);

  // Without the clock a frame has time 0, before the start time taken with the clock: it is
  // the first picture again, not a number wrapped around below zero.
  ASSERT_EQ(Host().IndicateMasterClock(0, false)->Status(), STATUS_SUCCESS);
  auto unclocked = Deliver(Frame(1));
  EXPECT_EQ(unclocked->StreamHeader()->PresentationTime.Time, 0);
  EXPECT_EQ(unclocked->FrameInfo()->PictureNumber, 1);
  EXPECT_EQ(unclocked->FrameInfo()->DropCount, 0);
}

TEST_F(FrameTest, WithoutAClockEveryFrameIsPictureOneAtTimeZero) {
  Start({1, 320, 240});
  for (int i = 0; i < 3; ++i) {
    auto request = Deliver(Frame(i));
    ASSERT_EQ(request->Status(), STATUS_SUCCESS);
    const KSSTREAM_HEADER* header = request->StreamHeader();
    EXPECT_EQ(header->PresentationTime.Time, 0);
    EXPECT_EQ(header->OptionsFlags & (KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID), 0u);
    EXPECT_EQ(header->Duration, kFrameTime);
    EXPECT_EQ(request->FrameInfo()->PictureNumber, 1);
    EXPECT_EQ(request->FrameInfo()->DropCount, 0);
  }
}

TEST_F(FrameTest, AFrameAfterAParkedOneCarriesTheDiscontinuity) {
  Start({0, 320, 240});
  // The engine had to park a finished frame: no request was waiting.
  InterlockedExchange(reinterpret_cast<LONG volatile*>(&strm_->FrameDiscontinuity), 1);
  auto after = Deliver(Frame(1));
  auto next = Deliver(Frame(2));
  EXPECT_NE(after->StreamHeader()->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
  EXPECT_EQ(next->StreamHeader()->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
  EXPECT_EQ(strm_->FrameDiscontinuity, 0u);
}

TEST_F(FrameTest, AFormatWithoutFrameDurationCountsPicturesInsteadOfDividingByZero) {
  Start({0, 320, 240});
  KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  format.VideoInfoHeader.AvgTimePerFrame = 0;
  ASSERT_EQ(Host().SetFormat(0, &format, sizeof(format))->Status(), STATUS_SUCCESS);
  ASSERT_EQ(Host().IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Deliver(Frame(1))->FrameInfo()->PictureNumber, 1);
  EXPECT_EQ(Deliver(Frame(2))->FrameInfo()->PictureNumber, 2);
}

// ---- Once-per-interval duties.

TEST_F(FrameTest, SensorExposureSwitchesTheOutlierFilterWithAGap) {
  Rig rig;
  rig.camera.capabilities.sensor = 8;
  Start({0, 320, 240}, rig);
  ASSERT_EQ(Host().IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  Host().SetMasterClockTime(10 * kSecond);
  ASSERT_EQ(Deliver(Frame(0))->Status(), STATUS_SUCCESS);  // sets the first one-second mark
  struct Step {
    int exposure;  // -1: the read fails
    uint32_t filter;
  } steps[] = {{361, 0}, {362, 1}, {340, 1}, {326, 0}, {1023, 1}, {-1, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.exposure);
    if (step.exposure < 0) {
      Camera().ArmFault(MakeFault(Fault::Kind::Stall, VND_REGISTER_READ));
    } else {
      Camera().SetSensorExposure(static_cast<uint16_t>(step.exposure));
    }
    Camera().ClearLog();
    Host().SetMasterClockTime(strm_->FrameTime + kSecond + kSecond / 10);
    ASSERT_EQ(Deliver(Frame(0))->Status(), STATUS_SUCCESS);
    km::FlushWorkItems();  // the camera is asked beside the frames
    EXPECT_EQ(static_cast<uint32_t>(strm_->OutlierSwitch), step.filter);
    auto reads = Requests(VND_REGISTER_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].setup.wValue, 8);
    EXPECT_EQ(reads[0].setup.wIndex, 1);
    EXPECT_EQ(reads[0].setup.wLength, 3);
  }
  // Within the second no exposure is read (model time held so the second cannot run out).
  km::SetTimeScale(1e-4);
  Host().SetMasterClockTime(strm_->FrameTime + kSecond / 2);
  Camera().ClearLog();
  ASSERT_EQ(Deliver(Frame(0))->Status(), STATUS_SUCCESS);
  km::FlushWorkItems();
  EXPECT_TRUE(Requests(VND_REGISTER_READ).empty());
}

struct ButtonCase {
  const char* name;
  ULONG before;  // "TriggerEvent" when streaming
  uint8_t key;   // the camera's button byte
  ULONG after;
  size_t keyReads;  // at the first poll
};

class ButtonTest : public FrameTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonTest, ShutterButtonRaisesTriggerEventOnlyWhileItIsZero) {
  const ButtonCase c = GetParam();
  Start({0, 320, 240});
  km::RegSetDword(kParameters, L"TriggerEvent", c.before);
  Camera().SetKey(c.key);
  ASSERT_EQ(Deliver(Frame(0))->Status(), STATUS_SUCCESS);  // sets the first poll deadline
  km::FlushWorkItems();
  EXPECT_TRUE(Requests(VND_GET_KEY).empty());
  PastPollDeadline();
  ASSERT_EQ(Deliver(Frame(1))->Status(), STATUS_SUCCESS);
  km::FlushWorkItems();  // the button is read beside the frames
  EXPECT_EQ(Requests(VND_GET_KEY).size(), c.keyReads);
  EXPECT_EQ(Registry(L"TriggerEvent"), c.after);
  // A raised event stops the polling until someone resets it.
  PastPollDeadline();
  ASSERT_EQ(Deliver(Frame(2))->Status(), STATUS_SUCCESS);
  km::FlushWorkItems();
  EXPECT_EQ(Requests(VND_GET_KEY).size(), c.keyReads + (c.after == 0 ? 1 : 0));
  EXPECT_EQ(Registry(L"TriggerEvent"), c.after);
}

INSTANTIATE_TEST_SUITE_P(Button, ButtonTest,
                         ::testing::Values(ButtonCase{"Pressed", 0, 4, 1, 1}, ButtonCase{"Released", 0, 0, 0, 1},
                                           ButtonCase{"EventNotConsumedYet", 1, 4, 1, 0}),
                         [](const ::testing::TestParamInfo<ButtonCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- Exactly once.

// The watchdog takes whatever request is recorded in pSrb and completes it, and drains the
// queue, while the engine's hand-off and the work item run on other threads.
TEST_F(FrameTest, WatchdogAndFrameWorkItemCompleteEachRequestExactlyOnce) {
  Start({0, 320, 240});
  const std::vector<uint8_t> frame = Frame(1);
  int decoded = 0;
  int cancelled = 0;
  for (int i = 0; i < 60; ++i) {
    auto handed = Take(frame, 320 * 240 * 3);
    auto queued = Host().Read(0, 320 * 240 * 3);
    std::atomic<int> ready{0};
    std::thread watchdog([&] {
      km::IrqlGuard dispatch(DISPATCH_LEVEL);
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      auto* recorded = static_cast<PHW_STREAM_REQUEST_BLOCK>(
          InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&strm_->pSrb), nullptr));
      if (recorded != nullptr) ISOUSB_CompleteRead(strm_, recorded, STATUS_CANCELLED, 0);
      while (PHW_STREAM_REQUEST_BLOCK srb = VideoQueueRemoveSRB(Dev(), 0)) {
        ISOUSB_CompleteRead(strm_, srb, STATUS_CANCELLED, 0);
      }
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    HandOff(strm_, handed->Srb());
    watchdog.join();
    ASSERT_TRUE(handed->Wait());
    ASSERT_TRUE(queued->Wait());
    km::FlushWorkItems();
    EXPECT_EQ(handed->CompletionCount(), 1);
    EXPECT_EQ(queued->CompletionCount(), 1);
    EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
    if (handed->Status() == STATUS_SUCCESS) {
      ++decoded;
      EXPECT_EQ(handed->DataUsed(), 320u * 240 * 3);
    } else {
      ++cancelled;
      EXPECT_EQ(handed->Status(), STATUS_CANCELLED);
      EXPECT_EQ(handed->DataUsed(), 0u);
    }
  }
  EXPECT_EQ(decoded + cancelled, 60);
  EXPECT_EQ(strm_->FrameWorkItems, 0);
}

// A client changing the format while frames are decoded: the frame path never reads a freed
// format copy (ASan, TSan) and every frame is still answered.
TEST_F(FrameTest, FormatChangesWhileFramesAreDelivered) {
  Start({0, 320, 240});
  const std::vector<uint8_t> frame = Frame(1);
  FormatFlipper client(Host());
  for (int i = 0; i < 20; ++i) {
    auto request = Deliver(frame);
    EXPECT_EQ(request->Status(), STATUS_SUCCESS);
    EXPECT_EQ(request->DataUsed(), 320u * 240 * 3);
    LONGLONG duration = request->StreamHeader()->Duration;
    EXPECT_TRUE(duration == 333333 || duration == 666666) << duration;
  }
}

TEST(FrameTime, SystemTimeKeepsTheFractionOfEverySecond) {
  // Past 2^32 counts of the performance counter the upper half alone holds a fraction of a
  // second that splitting the counter would drop.
  km::SetTimeScale(1e6);
  while (km::Now() < 1300 * kSecond) std::this_thread::sleep_for(std::chrono::microseconds(100));
  km::SetTimeScale(1e-3);
  LARGE_INTEGER frequency;
  LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
  LONGLONG system = GetSystemTime();
  ASSERT_GE(counter, 1LL << 32);
  double exact = static_cast<double>(counter) / static_cast<double>(frequency.QuadPart) * 1e7;
  EXPECT_NEAR(static_cast<double>(system), exact, 1000.0);
  km::SetTimeScale(kTimeScale);
}

}  // namespace
}  // namespace drvtest
