// The isochronous engine on the scripted camera: frame starts, frame assembly and hand-off to
// read requests, parked frames, broken and oversized frames, stop, and start failures.
#include "decmp.h"
#include "scripted_source.h"

namespace drvtest {
namespace {

constexpr uint8_t kA = 40, kB = 90, kC = 140, kD = 190;

TEST_F(StreamTest, FirstCompleteFrameIsSkippedAndTheSecondDelivered) {
  Run();
  auto read = Read();
  for (uint8_t level : {kA, kB, kC}) source_->PushFrame(GreyFrame(level));
  ExpectPicture(read, kB);
  EXPECT_EQ(km::TraceCount(" ###### skip first frame"), 1u);
  EXPECT_EQ(Registry(L"StreamRunning"), 1u);
  EXPECT_EQ(Registry(L"TriggerEvent"), 0u);
}

TEST_F(StreamTest, ParkedFrameGoesToTheNextRequestAndANewerOneReplacesIt) {
  Run();
  // A skipped; B finished with no request: parked; C finished: replaces B; D in progress.
  for (uint8_t level : {kA, kB, kC, kD}) source_->PushFrame(GreyFrame(level));
  WaitConsumed();
  auto read = Read();
  ExpectPicture(read, kC);
  // It waited for its request across transfers.
  EXPECT_NE(read->StreamHeader()->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
}

TEST_F(StreamTest, FrameLosingAPacketIsDropped) {
  enum class Damage { ShortPacket, BadPacket };
  for (Damage damage : {Damage::ShortPacket, Damage::BadPacket}) {
    SCOPED_TRACE(static_cast<int>(damage));
    Run();
    auto read = Read();
    size_t packet = Camera().PacketSize(Usb().AlternateSetting());
    source_->PushFrame(GreyFrame(kA));
    // B's first packet, the damage, then the rest of B (whose first byte starts no frame).
    std::vector<uint8_t> b = GreyFrame(kB);
    ASSERT_GT(b.size(), 2 * packet) << "the frame must span packets";
    source_->PushFrame(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(packet)));
    if (damage == Damage::ShortPacket) {
      source_->PushShortPacket(64);
    } else {
      source_->PushBadPacket();
    }
    std::vector<uint8_t> rest(b.begin() + static_cast<long>(packet), b.end());
    rest[0] = 0xEE;
    source_->PushFrame(rest);
    source_->PushFrame(GreyFrame(kC));
    source_->PushFrame(GreyFrame(kD));
    // A is skipped, B never finishes, C is the first frame delivered.
    ExpectPicture(read, kC);
    TearDown();
    km::ClearTrace();
  }
}

TEST_F(StreamTest, FrameReachingTheLimitIsAbandoned) {
  struct Case {
    size_t length;
    uint8_t delivered;
  };
  // The decoder reads what it needs from the front: a long tail still decodes as B.
  const Case cases[] = {{142232, kB}, {142240, kC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Run();
    auto read = Read();
    source_->PushFrame(GreyFrame(kA));
    std::vector<uint8_t> big = GreyFrame(kB);
    ASSERT_LT(big.size(), c.length);
    big.resize(c.length, 0x5A);
    source_->PushFrame(big);
    source_->PushFrame(GreyFrame(kC));
    source_->PushFrame(GreyFrame(kD));
    ExpectPicture(read, c.delivered);
    TearDown();
    km::ClearTrace();
  }
}

TEST_F(StreamTest, OnlyByteZeroZeroAndANumberFrom1To63StartAFrame) {
  struct Case {
    uint8_t byte0, byte1;
    bool start;
  };
  const Case cases[] = {{0, 1, true}, {0, 63, true}, {0, 64, false}, {1, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.byte0) << " " << int(c.byte1));
    Run();
    auto read = Read();
    constexpr uint8_t kX = 220;
    std::vector<uint8_t> x = GreyFrame(kX);
    x[0] = c.byte0;
    x[1] = c.byte1;
    // A, X, B, C: a frame start at X makes X the frame after the skipped one; otherwise X
    // is part of A and B is the first frame delivered.
    source_->PushFrame(GreyFrame(kA));
    source_->PushFrame(x);
    source_->PushFrame(GreyFrame(kB));
    source_->PushFrame(GreyFrame(kC));
    ExpectPicture(read, c.start ? kX : kB);
    TearDown();
    km::ClearTrace();
  }
}

TEST_F(StreamTest, StartTalksToTheCameraInOrderAndKeepsTheQGainInForce) {
  struct Case {
    const char* what;
    std::optional<FirmwareDate> firmware;
    std::vector<uint8_t> order;  // video mode, streaming switch, compression, image size
  };
  const Case cases[] = {
      {"current firmware", FirmwareDate{},
       {VND_SET_CMPRSS_ATTR, VND_GET_CMPRSS_ATTR, VND_SET_IMAGE_SIZE, VND_VIDEO_STREAMING}},
      // Put into video mode and switched on before anything else.
      {"old firmware", OldFirmware(),
       {VND_SET_VIDEO_MODE, VND_VIDEO_STREAMING, VND_SET_CMPRSS_ATTR, VND_GET_CMPRSS_ATTR, VND_SET_IMAGE_SIZE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig setup;
    setup.camera.firmware = c.firmware;
    Ready(setup);
    Camera().SetPacketSource(std::make_shared<ScriptedSource>());
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    Camera().ClearLog();
    Dev()->CompressionQuality = 9000;  // more than the camera takes
    ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
    std::vector<uint8_t> order;
    for (const LoggedRequest& r : Requests(-1)) {
      uint8_t q = r.setup.bRequest;
      if (q == VND_SET_VIDEO_MODE || q == VND_VIDEO_STREAMING || q == VND_SET_CMPRSS_ATTR ||
          q == VND_GET_CMPRSS_ATTR || q == VND_SET_IMAGE_SIZE) {
        order.push_back(q);
      }
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(Requests(VND_SET_CMPRSS_ATTR).front().setup.wValue, 9);
    auto size = Requests(VND_SET_IMAGE_SIZE).front().setup;
    EXPECT_EQ(size.wValue, 320);
    EXPECT_EQ(size.wIndex, 240);
    EXPECT_EQ(Requests(VND_VIDEO_STREAMING).front().setup.wValue, 1);
    // The camera keeps 7: decoder, device and stream take the value in force.
    EXPECT_EQ(Camera().Settings().qGain, 7);
    EXPECT_EQ(Stream()->pDecmpExt->Quality, 7u);
    EXPECT_EQ(Dev()->CompressionQuality, 7000);
    EXPECT_EQ(Stream()->CompressionQuality, 7000);
    EXPECT_TRUE(Camera().Settings().streaming);
    ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    EXPECT_FALSE(Camera().Settings().streaming);
    TearDown();
    km::ClearTrace();
  }
}

TEST_F(StreamTest, StopWaitsForBothTransfersAndCancelsEveryQueuedRead) {
  Rig setup;
  setup.manualClock = true;
  Run(setup);
  std::vector<sc::RequestPtr> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(Read());
  ASSERT_EQ(Usb().Counters().outstanding, 2u);  // both transfers wait for bus frames
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  // By the time the stop returned, both transfers were back and every read answered.
  usbmodel::HostCounters counters = Usb().Counters();
  EXPECT_EQ(counters.outstanding, 0u);
  EXPECT_EQ(counters.cancelled, 2u);
  EXPECT_EQ(InterlockedCompareExchange(&Stream()->PendingIrps, 0, 0), 0);
  for (const auto& read : reads) {
    ASSERT_TRUE(read->Completed());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->CompletionCount(), 1);
  }
  EXPECT_FALSE(Stream()->IsoStreamStarted);
  EXPECT_EQ(Registry(L"StreamRunning"), 0u);
  auto streaming = Requests(VND_VIDEO_STREAMING);
  ASSERT_FALSE(streaming.empty());
  EXPECT_EQ(streaming.back().setup.wValue, 0);
}

TEST_F(StreamTest, SizeTheDecoderCannotServeFailsTheStartAndKeepsNothing) {
  // Sensor 12 serves CIF sizes only; its format list still offers 640 x 480 RGB24.
  Rig setup;
  setup.camera.capabilities.sensor = 12;
  Ready(setup);
  ASSERT_EQ(Host().GetStreamInfo()->Status(), STATUS_SUCCESS);
  auto format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  format.VideoInfoHeader.bmiHeader.biWidth = 640;
  format.VideoInfoHeader.bmiHeader.biHeight = 480;
  format.VideoInfoHeader.bmiHeader.biSizeImage = 640 * 480 * 3;
  ASSERT_EQ(Host().OpenStream(0, &format, sizeof(format))->Status(), STATUS_SUCCESS);
  uint64_t before = km::Pool(ZRCAP_POOL_TAG).liveBlocks;
  EXPECT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(km::TraceContains(" Dcmp_Initialize() allocate memory error"));
  EXPECT_EQ(km::Pool(ZRCAP_POOL_TAG).liveBlocks, before) << km::PoolLeakReport(ZRCAP_POOL_TAG);
  EXPECT_FALSE(Stream()->IsoStreamStarted);
  EXPECT_EQ(Registry(L"StreamRunning"), 0u);
  EXPECT_EQ(Usb().Counters().outstanding, 0u);
  EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
}

TEST_F(StreamTest, EveryAllocationOfTheStartCanFail) {
  Ready();
  Camera().SetPacketSource(std::make_shared<ScriptedSource>());
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  uint64_t before = km::Pool().liveBlocks;
  bool failedOnce = false;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    km::FailNthAllocation(n);
    auto run = Host().SetState(0, KSSTATE_RUN);
    bool reached = km::PendingAllocationFailure() == 0;
    km::FailNthAllocation(0);
    NTSTATUS status = run->Status();
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
    failedOnce = failedOnce || status != STATUS_SUCCESS;
    ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    EXPECT_FALSE(Stream()->IsoStreamStarted);
    EXPECT_EQ(km::Pool().liveBlocks, before) << km::PoolLeakReport();
    EXPECT_EQ(Host().FaultReport(), "");
    if (!reached) break;  // the start needed fewer allocations than this
  }
  EXPECT_TRUE(failedOnce);
  // And a start with nothing failing still streams.
  ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  StrmEx* stream = Stream();
  EXPECT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&stream->TimesRecycled, 0, 0) > 2; }));
}

}  // namespace
}  // namespace drvtest
