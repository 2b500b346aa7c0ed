// The camera's compressed video on the isochronous pipe, read back by a small receiver of our
// own (not the driver): frames that decode to the scene, their numbers, packet sizes, filler,
// frame pacing, the size and Q gain the vendor commands set, and every stream fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "camera_on_bus.h"
#include "decmp.h"
#include "scene.h"
#include "urb_calls.h"
#include "usb_camera.h"
#include "video_stream.h"
#include "zr_format.h"

namespace {

using namespace camsim::usbcam;
using usbtest::Vendor;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine under a sanitizer; conditions end the waits long before.
constexpr auto kDeadline = std::chrono::seconds(120);

struct Packet {
  ULONG length = 0;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  std::vector<uint8_t> bytes;  // the whole packet slot
};

// One frame as a receiver collects it: from a packet whose bytes 0 and 1 read 0 and 1..63 to
// the next such packet, filler units left out, every packet full and good.
struct Received {
  int number = 0;
  std::vector<uint8_t> data;
  size_t packets = 0;  // packets that carried some of it
  bool broken = false;  // a short or bad packet, or a gap, while collecting
};

bool IsFiller(const uint8_t* unit) { return unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 0; }

std::vector<Received> Reassemble(const std::vector<Packet>& packets, ULONG packetSize) {
  std::vector<Received> frames;
  for (const Packet& p : packets) {
    const bool full = USBD_SUCCESS(p.status) && p.length == packetSize;
    if (full && p.bytes[0] == 0 && p.bytes[1] >= 1 && p.bytes[1] <= 63) {
      frames.push_back({p.bytes[1], {}, 0, false});
    } else if (frames.empty()) {
      continue;
    } else if (!full) {
      if (p.length != 0 || !USBD_SUCCESS(p.status)) frames.back().broken = true;
      continue;
    }
    Received& f = frames.back();
    const size_t before = f.data.size();
    for (size_t at = 0; at + 8 <= p.length; at += 8)
      if (!IsFiller(&p.bytes[at])) f.data.insert(f.data.end(), p.bytes.begin() + at, p.bytes.begin() + at + 8);
    if (f.data.size() > before) f.packets++;
  }
  return frames;
}

double Luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Luminance PSNR of the driver decoder's bottom-up BGR picture against a scene picture.
double LumaPsnr(const camsim::RgbImage& scene, const std::vector<uint8_t>& bgr) {
  double se = 0;
  const size_t w = static_cast<size_t>(scene.width), h = static_cast<size_t>(scene.height);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* s = &scene.rgb[(y * w + x) * 3];
      const uint8_t* d = &bgr[((h - 1 - y) * w + x) * 3];
      const double diff = Luma(s[0], s[1], s[2]) - Luma(d[2], d[1], d[0]);
      se += diff * diff;
    }
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(w * h) / std::max(se, 1e-9));
}

// The frame through the driver's decoder as the capture driver sets it up; empty on failure.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& frame, const StreamSettings& s) {
  std::vector<uint8_t> out;
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (ctx == nullptr) return out;
  ctx->OutWidth = s.width;
  ctx->OutHeight = s.height;
  ctx->SensorType = s.sensor;
  ctx->Quality = s.qGain;
  ctx->Mirror = s.videoControlMode & 1;
  std::vector<uint8_t> input(frame);
  input.push_back(0);  // the driver ends a raw frame with a zero byte
  const bool ready = Dcmp_Initialize(ctx) == 1;
  EXPECT_EQ(ctx->DecodeWidth, s.width);
  EXPECT_EQ(ctx->DecodeHeight, s.height);
  if (ready && ctx->DecodeWidth == s.width && ctx->DecodeHeight == s.height) {
    out.assign(Dcmp_OutputBytes(ctx, false), 0);
    Dcmp_SetOutput(ctx, out.data(), static_cast<uint32_t>(out.size()), false);
    ctx->pData = input.data();
    ctx->DataSize = static_cast<uint32_t>(input.size());
    if (Dcmp_Decmpfrm420(ctx) != 1) out.clear();
  }
  Dcmp_Release(ctx);
  return out;
}

class VideoStreamTest : public CameraOnBus {
 protected:
  // Plugged in and configured (setting 0 of the interface).
  void Plug(CameraOptions options = {}) {
    CameraOnBus::Plug(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    auto config = usbtest::ReadConfiguration(pdo);
    configured = usbtest::Configure(pdo, config);
    ASSERT_EQ(configured.status, STATUS_SUCCESS);
  }
  uint8_t In(uint8_t request, uint16_t value, uint16_t index = 0, size_t length = 6) {
    std::vector<uint8_t> data(length, 0xCC);
    EXPECT_EQ(Vendor(pdo, true, request, value, index, data), STATUS_SUCCESS);
    return data[0];
  }
  void Select(int alternate) {
    std::vector<uint8_t> info;
    ASSERT_EQ(usbtest::SelectAlternate(pdo, configured.handle, static_cast<uint8_t>(alternate), 1, &info),
              STATUS_SUCCESS);
    pipe = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data())->Pipes[0];
  }
  // As the driver starts a stream: video mode, Q gain, frame size, streaming on.
  void Start(uint16_t width, uint16_t height, uint16_t qGain, int alternate = 7) {
    Select(alternate);
    In(kSetVideoMode, 0);
    In(kSetCmprssAttr, qGain);
    In(kSetImageSize, width, height);
    In(kVideoStreaming, 1);
  }
  // Transfers of `n` packets, one after another, until `done` holds (checked after each).
  std::vector<Packet> Run(const std::function<bool()>& done, ULONG n = 128, NTSTATUS* failed = nullptr) {
    std::vector<Packet> packets;
    const auto end = Clock::now() + kDeadline;
    while (!done()) {
      if (Clock::now() > end) {
        ADD_FAILURE() << "stream did not get there; frames sent " << camera->Stream().Counters().framesSent;
        break;
      }
      usbtest::IsoTransfer t(pipe.PipeHandle, n, pipe.MaximumPacketSize);
      usbtest::UrbCall call(pdo);
      NTSTATUS sent = call.Send(t.Urb());
      if (sent == STATUS_PENDING) host->AdvanceFrames(n);
      NTSTATUS status = call.Wait();
      if (!NT_SUCCESS(status)) {
        if (failed != nullptr) *failed = status;
      }
      for (ULONG i = 0; i < n; ++i) {
        const auto& d = t.T().IsoPacket[i];
        if (d.Status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) continue;
        const uint8_t* b = t.buffer.data() + d.Offset;
        packets.push_back({d.Length, d.Status, std::vector<uint8_t>(b, b + pipe.MaximumPacketSize)});
      }
      if (!NT_SUCCESS(status) && failed != nullptr) break;
    }
    return packets;
  }
  std::function<bool()> FramesSent(uint64_t count) {
    return [this, count] { return camera->Stream().Counters().framesSent >= count; };
  }

  usbtest::Configured configured;
  USBD_PIPE_INFORMATION pipe{};
};

TEST_F(VideoStreamTest, ReassembledFramesAreTheSentOnesAndDecodeToTheScene) {
  struct Case {
    const char* name;
    uint16_t width, height, qGain;
    int alternate;
    std::vector<uint16_t> packetSizes;
    uint8_t sensor, videoControlMode;
  };
  // Packet sizes that are not whole units leave a tail no receiver reads.
  const Case cases[] = {
      {"qvga, largest packets", 320, 240, 2, 7, {}, 0, 0},
      {"qvga, odd packet size, finer tables, mirrored", 320, 240, 0, 2, {16, 1020}, 8, 1},
      {"qvga, coarse, smaller packets", 320, 240, 5, 3, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions options;
    options.packetSizes = c.packetSizes;
    options.framesPerSecond = 0;
    options.capabilities.sensor = c.sensor;
    options.videoControlMode = c.videoControlMode;
    Plug(options);
    Start(c.width, c.height, c.qGain, c.alternate);
    const ULONG size = camera->PacketSize(c.alternate);
    ASSERT_EQ(pipe.MaximumPacketSize, size);
    const std::vector<Packet> packets = Run(FramesSent(2));
    for (const Packet& p : packets) {
      ASSERT_EQ(p.length, size) << "every packet is full";
      ASSERT_EQ(p.status, USBD_STATUS_SUCCESS);
    }
    const std::vector<Received> frames = Reassemble(packets, size);
    ASSERT_GE(frames.size(), 2u);
    const StreamSettings settings = camera->Settings();
    for (size_t i = 0; i + 1 < frames.size(); ++i) {  // the last may be incomplete
      const Received& f = frames[i];
      SCOPED_TRACE(f.number);
      EXPECT_EQ(f.number, static_cast<int>(i) + 1);
      EXPECT_FALSE(f.broken);
      std::optional<SentFrame> sent = camera->Stream().Frame(f.number);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(f.data, *sent->data) << "no unit lost or added";
      EXPECT_EQ(f.data, VideoStream::EncodeFrame(settings, f.number));
      EXPECT_EQ(f.packets, sent->packets);
      // Header: 0, the number, then the size in macroblocks and the quality.
      ASSERT_GE(f.data.size(), 8u);
      EXPECT_EQ(f.data[0], 0);
      EXPECT_EQ(f.data[2], c.width / 16);
      EXPECT_EQ(f.data[3], c.height / 16);
      EXPECT_EQ(f.data[4], c.qGain);
      const std::vector<uint8_t> picture = Decode(f.data, settings);
      ASSERT_FALSE(picture.empty());
      const double own = LumaPsnr(RenderScene(c.width, c.height, f.number), picture);
      const double later = LumaPsnr(RenderScene(c.width, c.height, f.number + 8), picture);
      EXPECT_GE(own, c.qGain >= 5 ? 26.0 : 30.0);
      EXPECT_GT(own, later + 3) << "the picture moves with the frame number";
    }
    host->Drain();
  }
}

TEST_F(VideoStreamTest, FrameNumbersWrapAndTheNominalRateCapsFrames) {
  CameraOptions options;
  options.framesPerSecond = 30;
  Plug(options);
  Start(64, 48, 0);  // small pictures: a whole cycle is encoded quickly
  std::vector<SentFrame> sent;
  camera->Stream().SetFrameListener([&](const SentFrame& f) { sent.push_back(f); });  // on the host's thread
  const std::vector<Packet> packets = Run(FramesSent(130));
  host->Drain();
  camera->Stream().SetFrameListener(nullptr);
  ASSERT_GE(sent.size(), 130u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].number, static_cast<int>(i % 63) + 1) << i;
  // Every picture of the cycle arrives whole: no unit of it reads as filler.
  const std::vector<Received> frames = Reassemble(packets, pipe.MaximumPacketSize);
  ASSERT_GE(frames.size(), 130u);
  for (size_t i = 0; i < 130; ++i) EXPECT_EQ(frames[i].data, *sent[i].data) << i;
  // Frames 64..127 come from pictures already encoded: exactly 30 per second of bus time.
  for (size_t i = 64; i < 127; ++i) {
    const uint32_t gap = sent[i + 1].startBusFrame - sent[i].startBusFrame;
    EXPECT_TRUE(gap == 33 || gap == 34) << i << ": " << gap;
  }
  EXPECT_NEAR(static_cast<double>(sent[124].startBusFrame - sent[64].startBusFrame), 2000.0, 1.0);
  // Between frames the packets are filler alone.
  const StreamCounters counters = camera->Stream().Counters();
  EXPECT_GT(counters.fillerPackets, counters.dataPackets);
}

TEST_F(VideoStreamTest, WithoutACapFramesFollowEachOtherAndTheLastPacketIsPadded) {
  CameraOptions options;
  options.framesPerSecond = 0;
  options.packetSizes = {64};
  Plug(options);
  Start(64, 48, 3, 1);
  std::vector<SentFrame> sent;
  camera->Stream().SetFrameListener([&](const SentFrame& f) { sent.push_back(f); });
  const std::vector<Packet> packets = Run(FramesSent(70));
  host->Drain();
  camera->Stream().SetFrameListener(nullptr);
  // Once every picture of the cycle is encoded, each frame opens the packet after the last one
  // of the frame before.
  for (size_t i = 64; i + 1 < sent.size(); ++i)
    EXPECT_EQ(sent[i + 1].startBusFrame, sent[i].startBusFrame + sent[i].packets) << i;
  // The packet that ends a frame: its data, then filler units only.
  const std::vector<Received> frames = Reassemble(packets, 64);
  ASSERT_GE(frames.size(), 3u);
  size_t pos = 0;
  for (const Packet& p : packets) {
    if (p.bytes[0] == 0 && p.bytes[1] == frames[1].number) break;
    ++pos;
  }
  const size_t lastPacket = pos + frames[1].packets - 1;
  ASSERT_LT(lastPacket + 1, packets.size());
  const std::vector<uint8_t>& tail = packets[lastPacket].bytes;
  size_t units = 0;
  while (units < 8 && !IsFiller(&tail[8 * units])) ++units;
  ASSERT_GT(units, 0u);
  for (size_t u = units; u < 8; ++u) EXPECT_TRUE(IsFiller(&tail[8 * u])) << u;
}

TEST_F(VideoStreamTest, SizeAndQGainSetByVendorCommandsApplyFromTheNextFrame) {
  CameraOptions options;
  options.framesPerSecond = 0;
  Plug(options);
  Start(320, 240, 2);
  Run(FramesSent(2));
  In(kSetCmprssAttr, 6);
  In(kSetImageSize, 176, 144);
  const uint64_t before = camera->Stream().Counters().framesStarted;
  const std::vector<Packet> packets = Run(FramesSent(before + 3));
  const std::vector<Received> frames = Reassemble(packets, pipe.MaximumPacketSize);
  ASSERT_GE(frames.size(), 3u);
  const Received& f = frames[frames.size() - 2];
  EXPECT_EQ(f.data[2], 176 / 16);
  EXPECT_EQ(f.data[3], 144 / 16);
  EXPECT_EQ(f.data[4], 6);
  StreamSettings settings = camera->Settings();
  EXPECT_EQ(f.data, VideoStream::EncodeFrame(settings, f.number));
  // Q gain above the camera's 7 is held at 7; a size the format cannot carry gives filler only.
  In(kSetCmprssAttr, 9);
  EXPECT_EQ(In(kGetCmprssAttr, 0, 0, 1), 7);
  In(kSetImageSize, 100, 100);
  host->Drain();
  const StreamCounters atStop = camera->Stream().Counters();
  Run([&] { return camera->Stream().Counters().fillerPackets >= atStop.fillerPackets + 300; });
  EXPECT_LE(camera->Stream().Counters().framesStarted, atStop.framesStarted + 1);
}

TEST_F(VideoStreamTest, NothingIsSentOutsideVideoStreamingAndAStreamStartsOverAtFrameOne) {
  CameraOptions options;
  options.framesPerSecond = 0;
  Plug(options);
  Select(7);
  In(kSetImageSize, 320, 240);
  std::vector<Packet> idle = Run([n = 0]() mutable { return n++ == 1; });
  for (const Packet& p : idle) EXPECT_EQ(p.length, 0u) << "streaming switch off";
  Start(320, 240, 2);
  Run(FramesSent(2));
  In(kVideoStreaming, 0);
  idle = Run([n = 0]() mutable { return n++ == 1; });
  for (const Packet& p : idle) EXPECT_EQ(p.length, 0u);
  In(kVideoStreaming, 1);
  const std::vector<Packet> packets = Run(FramesSent(4));
  const std::vector<Received> frames = Reassemble(packets, pipe.MaximumPacketSize);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().number, 1);
}

TEST_F(VideoStreamTest, StreamFaultsShowAsSpecified) {
  using Kind = StreamFault::Kind;
  struct Case {
    const char* name;
    StreamFault fault;
  };
  auto fault = [](Kind kind, uint32_t packet = 2) {
    StreamFault f;
    f.kind = kind;
    f.afterFrames = 1;
    f.packet = packet;
    return f;
  };
  StreamFault shortPacket = fault(Kind::ShortPacket);
  shortPacket.length = 40;
  const Case cases[] = {
      {"bad packet", fault(Kind::PacketError)},
      {"short packet", shortPacket},
      {"failed transfer", fault(Kind::FailTransfer)},
      {"oversize frame", fault(Kind::Oversize)},
      {"fault on a packet past the frame's end hits its last", fault(Kind::PacketError, 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions options;
    options.framesPerSecond = 0;
    Plug(options);
    Start(64, 48, 2, 1);  // small pictures in 144-byte packets: frames of a dozen packets
    ASSERT_TRUE(camera->Stream().ArmFault(c.fault));
    NTSTATUS failed = STATUS_SUCCESS;
    std::vector<Packet> packets = Run(FramesSent(2), 128, &failed);
    if (c.fault.kind == Kind::FailTransfer) {
      EXPECT_EQ(failed, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(camera->Stream().Counters().faultsApplied, 1u);
    }
    // Frames go on after the fault.
    const uint64_t sent = camera->Stream().Counters().framesSent;
    std::vector<Packet> more = Run(FramesSent(sent + 3));
    packets.insert(packets.end(), more.begin(), more.end());
    const std::vector<Received> frames = Reassemble(packets, pipe.MaximumPacketSize);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, *camera->Stream().Frame(1)->data) << "the first frame is untouched";
    const Received& hit = frames[1];
    EXPECT_EQ(hit.number, 2);
    const StreamCounters counters = camera->Stream().Counters();
    EXPECT_EQ(counters.faultsApplied, 1u);
    switch (c.fault.kind) {
      case Kind::PacketError:
        EXPECT_TRUE(hit.broken);
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                                [](const Packet& p) { return p.status == USBD_STATUS_CRC; }),
                  1);
        break;
      case Kind::ShortPacket:
        EXPECT_TRUE(hit.broken);
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.length == 40; }), 1);
        break;
      case Kind::FailTransfer:
        // The transfer ended with the packet; the frame's data went on without a receiver.
        EXPECT_LT(hit.data.size(), camera->Stream().Frame(2)->data->size());
        break;
      case Kind::Oversize:
        EXPECT_FALSE(hit.broken);
        EXPECT_TRUE(camera->Stream().Frame(2)->oversize);
        EXPECT_GT(hit.data.size(), camsim::kMaxVideoFrameBytes);
        EXPECT_EQ(hit.data, *camera->Stream().Frame(2)->data);
        break;
      default:
        break;
    }
    EXPECT_EQ(frames[2].data, VideoStream::EncodeFrame(camera->Settings(), 3)) << "the next frame is whole";
    EXPECT_FALSE(frames[2].broken);
    host->Drain();
  }
}

TEST_F(VideoStreamTest, UnplugMidFrameRunsTheHandlerOffTheHostThread) {
  CameraOptions options;
  options.framesPerSecond = 0;
  Plug(options);
  StreamFault unplug;
  unplug.kind = StreamFault::Kind::Unplug;
  EXPECT_FALSE(camera->Stream().ArmFault(unplug)) << "nobody to unplug the camera";
  camera->Stream().SetUnplugHandler([this] { host->Unplug(); });
  unplug.afterFrames = 1;
  unplug.packet = 3;
  ASSERT_TRUE(camera->Stream().ArmFault(unplug));
  Start(320, 240, 2);
  NTSTATUS failed = STATUS_SUCCESS;
  const std::vector<Packet> packets = Run([&] { return !host->Connected(); }, 32, &failed);
  EXPECT_FALSE(host->Connected());
  const std::vector<Received> frames = Reassemble(packets, pipe.MaximumPacketSize);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].number, 2);
  EXPECT_EQ(frames[1].packets, 3u) << "cut after three packets";
  EXPECT_EQ(camera->Stream().Counters().framesSent, 1u);
  // A new transfer is refused: the device is gone.
  usbtest::IsoTransfer t(pipe.PipeHandle, 4, pipe.MaximumPacketSize);
  usbtest::UrbCall call(pdo);
  call.Send(t.Urb());
  EXPECT_EQ(call.Wait(), STATUS_DEVICE_NOT_CONNECTED);
  // Plugged in again and started, it streams from frame 1.
  pdo = host->Plug(camera);
  ASSERT_NE(pdo, nullptr);
  auto config = usbtest::ReadConfiguration(pdo);
  configured = usbtest::Configure(pdo, config);
  Start(320, 240, 2, 7);
  const std::vector<Packet> again = Run(FramesSent(2));
  const std::vector<Received> restarted = Reassemble(again, pipe.MaximumPacketSize);
  ASSERT_FALSE(restarted.empty());
  EXPECT_EQ(restarted[0].number, 1);
}

TEST_F(VideoStreamTest, TheButtonIsHeldForTheArmedFrames) {
  CameraOptions options;
  options.framesPerSecond = 0;
  Plug(options);
  StreamFault button;
  button.kind = StreamFault::Kind::Button;
  button.afterFrames = 1;
  button.frames = 2;
  ASSERT_TRUE(camera->Stream().ArmFault(button));
  Start(160, 112, 2);
  std::vector<uint8_t> keyAtStart;  // the key as frames 1..4 end
  for (uint64_t n = 1; n <= 4; ++n) {
    Run(FramesSent(n), 1);
    keyAtStart.push_back(In(kGetKey, 0, 0, 1));
  }
  // Pressed from frame 2's start, released at frame 4's start; read when frames 2 and 3 end.
  EXPECT_EQ(keyAtStart, (std::vector<uint8_t>{0, 4, 4, 0}));
}

}  // namespace
