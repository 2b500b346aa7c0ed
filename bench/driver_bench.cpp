// The capture driver's cost per frame beside the decoder's: the packet scan of a whole frame
// (the driver's per-byte work), decoding alone, and frames per second through the whole
// driver (transfers, scan, hand-off, decode work item, completion) with the simulated bus and
// camera unthrottled. The driver's own share is the whole-driver time per frame less decoding.
#include <benchmark/benchmark.h>

#include <time.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "decmp.h"
#include "km_host.h"
#include "sc_host.h"
#include "usb_camera.h"
#include "usb_host.h"
#include "video_stream.h"
#include "zrcap.h"

namespace {

using camsim::usbcam::StreamSettings;
using camsim::usbcam::VideoStream;

constexpr uint32_t kPacket = 1008;  // the largest alternate setting the driver selects

StreamSettings Camera(int width, int height) {
  StreamSettings s;
  s.streaming = true;
  s.videoMode = true;
  s.width = static_cast<uint16_t>(width);
  s.height = static_cast<uint16_t>(height);
  s.qGain = 0;  // the driver's default compression quality
  return s;
}

// The frame's units as the camera sends them: whole packets, a filler unit in front of a unit
// that would open a packet looking like a frame start, the last packet completed with filler.
std::vector<std::vector<uint8_t>> Packets(const std::vector<uint8_t>& units) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> packet;
  for (size_t at = 0; at + 8 <= units.size(); at += 8) {
    const uint8_t* unit = units.data() + at;
    if (packet.size() == kPacket) {
      packets.push_back(std::move(packet));
      packet.clear();
    }
    if (packet.empty() && at > 0 && unit[0] == 0 && unit[1] >= 1 && unit[1] <= 63) packet.assign(8, 0);
    packet.insert(packet.end(), unit, unit + 8);
  }
  packet.resize(kPacket, 0);
  packets.push_back(std::move(packet));
  return packets;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The driver's scan of every packet of one frame into its raw frame buffer.
void PacketScan(benchmark::State& state, int width, int height) {
  std::vector<uint8_t> units = VideoStream::EncodeFrame(Camera(width, height), 1);
  if (units.empty()) {
    state.SkipWithError("the camera cannot encode this size");
    return;
  }
  auto packets = Packets(units);
  auto strm = std::make_unique<StrmEx>();
  std::vector<uint8_t> raw(RAW_FRAME_BUFFER_SIZE), scratch(kPacket);
  strm->ActRawFrameBuffer = raw.data();
  for (auto _ : state) {
    ULONG scratchLength = 0;
    if (IsoUsb_ProcessUSBPacketOptimize(strm.get(), packets[0].data(), kPacket, scratch.data(), &scratchLength)) {
      std::memcpy(raw.data(), scratch.data(), scratchLength);
      strm->ActRawFrameLength = scratchLength;
      strm->FrameInProgress = TRUE;
    }
    for (size_t i = 1; i < packets.size(); ++i)
      IsoUsb_ProcessUSBPacketOptimize(strm.get(), packets[i].data(), kPacket, scratch.data(), &scratchLength);
    benchmark::DoNotOptimize(strm->ActRawFrameLength);
  }
  if (strm->ActRawFrameLength != units.size()) state.SkipWithError("the scan lost units");
  state.counters["frame_bytes"] = static_cast<double>(units.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packets.size() * kPacket));
}

// Decoding alone, as the frame work item calls it (RGB24 into the client's buffer).
void Decode(benchmark::State& state, int width, int height) {
  std::vector<uint8_t> units = VideoStream::EncodeFrame(Camera(width, height), 1);
  DecmpExt* ctx = Dcmp_AllocateContext();
  ctx->OutWidth = static_cast<uint32_t>(width);
  ctx->OutHeight = static_cast<uint32_t>(height);
  ctx->SensorType = 0;
  ctx->Quality = 0;
  if (units.empty() || !Dcmp_Initialize(ctx)) {
    Dcmp_Release(ctx);
    state.SkipWithError("no frame or no decoder for this size");
    return;
  }
  units.push_back(0);  // the driver ends every frame with a 0 byte
  std::vector<uint8_t> out(Dcmp_OutputBytes(ctx, false));
  for (auto _ : state) {
    ctx->pData = units.data();
    ctx->DataSize = static_cast<uint32_t>(units.size());
    ctx->FrameLength = static_cast<uint32_t>(units.size() - 1);
    Dcmp_SetOutput(ctx, out.data(), static_cast<uint32_t>(out.size()), false);
    if (!Dcmp_Decmpfrm420(ctx)) state.SkipWithError("the decoder refused the frame");
    benchmark::DoNotOptimize(out.data());
  }
  Dcmp_Release(ctx);
}

// The driver on its platform models with the simulated camera, stream 0 open at a size.
struct DriverRig {
  std::unique_ptr<usbmodel::UsbHost> usb;
  std::shared_ptr<camsim::usbcam::UsbCamera> camera;
  std::unique_ptr<sc::Host> host;
  ULONG bytes = 0;

  // The bus and the camera as fast as the transfers take their packets.
  bool Open(int width, int height) {
    usbmodel::HostOptions bus;
    bus.usbdiVersion = 0x300;
    bus.freeRunning = true;
    usb = std::make_unique<usbmodel::UsbHost>(bus);
    camsim::usbcam::CameraOptions options;
    options.framesPerSecond = 0;
    camera = std::make_shared<camsim::usbcam::UsbCamera>(options);
    host = std::make_unique<sc::Host>();
    PDEVICE_OBJECT pdo = usb->Plug(camera);
    if (pdo == nullptr || host->LoadDriver(DriverEntry) != STATUS_SUCCESS) return false;
    host->PlugDevice(pdo);
    if (!NT_SUCCESS(host->StartDevice())) return false;
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(host->StreamInfo(0)->StreamFormatsArray[0]);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range->DataRange;
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = range->VideoInfoHeader;
    format.VideoInfoHeader.bmiHeader.biWidth = width;
    format.VideoInfoHeader.bmiHeader.biHeight = height;
    bytes = static_cast<ULONG>(width * height * 3);
    format.VideoInfoHeader.bmiHeader.biSizeImage = bytes;
    format.DataFormat.SampleSize = bytes;
    return NT_SUCCESS(host->OpenStream(0, &format, sizeof(format))->Status()) &&
           NT_SUCCESS(host->SetState(0, KSSTATE_ACQUIRE)->Status()) &&
           NT_SUCCESS(host->SetState(0, KSSTATE_PAUSE)->Status());
  }

  // Stops and closes; answers the host's fault report (empty when every request was answered once).
  std::string Close() {
    std::string faults;
    if (host) {
      if (host->StreamOpen(0)) {
        host->SetState(0, KSSTATE_STOP);
        host->CloseStream(0);
      }
      host->UninitializeDevice();
      km::FlushWorkItems();
      host->OnCompletion(nullptr);
      faults = host->FaultReport();
    }
    host.reset();
    usb.reset();
    camera.reset();
    return faults;
  }
};

// The driver's completion of one read (time stamps, frame information, raw buffer freed, the
// stream class told), on a read taken from its queue as the engine takes it.
void Completion(benchmark::State& state, int width, int height) {
  DriverRig rig;
  if (!rig.Open(width, height)) {
    rig.Close();
    state.SkipWithError("the stream did not open");
    return;
  }
  auto* device = static_cast<HwDevExt*>(rig.host->DeviceExtension());
  auto* stream = static_cast<StrmEx*>(rig.host->StreamObject(0)->HwStreamExtension);
  for (auto _ : state) {
    state.PauseTiming();
    sc::RequestPtr read = rig.host->Read(0, rig.bytes);  // queued while paused
    state.ResumeTiming();
    PHW_STREAM_REQUEST_BLOCK srb = VideoQueueRemoveSRB(device, 0);
    if (srb != nullptr) ISOUSB_CompleteRead(stream, srb, STATUS_SUCCESS, rig.bytes);
    state.PauseTiming();
    if (srb == nullptr || !read->Completed()) state.SkipWithError("the read was not queued");
    std::vector<uint8_t>().swap(read->Buffer());
    state.ResumeTiming();
  }
  std::string faults = rig.Close();
  if (!faults.empty()) state.SkipWithError(faults.c_str());
}

// What the kernel model adds to a completion: freeing a raw frame buffer fills it (a real pool
// does not), timed the same way as Completion so that the difference is the driver's.
void RawBufferFree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PVOID block = ZrAlloc(RAW_FRAME_BUFFER_SIZE);
    state.ResumeTiming();
    if (block != nullptr) ZrFree(block);
  }
}

// The whole driver: one iteration is one frame delivered to a read.
void WholeDriver(benchmark::State& state, int width, int height) {
  km::SetTimeScale(10.0);  // the driver's 2 ms resubmission and 250 ms watchdog, ten times faster
  DriverRig rig;
  bool ok = rig.Open(width, height);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<sc::RequestPtr> reads;
  if (ok) {
    rig.host->OnCompletion([&](const sc::Completion&) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    for (int i = 0; i < 4; ++i) reads.push_back(rig.host->Read(0, rig.bytes));
    ok = NT_SUCCESS(rig.host->SetState(0, KSSTATE_RUN)->Status());
  }
  sc::Host* host = rig.host.get();
  const ULONG bytes = rig.bytes;
  // One frame: the oldest read completes and is handed back at once. -1: nothing came back.
  auto next = [&]() -> int {
    sc::RequestPtr read = reads.front();
    reads.pop_front();
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return read->Completed(); })) return -1;
    }
    reads.push_back(host->Read(0, bytes));
    const int good = read->Status() == STATUS_SUCCESS && read->DataUsed() == bytes ? 1 : 0;
    std::vector<uint8_t>().swap(read->Buffer());  // the host would keep it until it goes
    return good;
  };
  // The camera encodes its first cycle of 63 pictures while it streams; measure after it.
  for (int i = 0; ok && i < 80; ++i) ok = next() >= 0;
  uint64_t good = 0;
  const double cpuStart = ProcessCpuSeconds();
  for (auto _ : state) {
    int got = ok ? next() : -1;
    if (got < 0) {
      ok = false;
      break;
    }
    good += static_cast<uint64_t>(got);
  }
  const double cpu = ProcessCpuSeconds() - cpuStart;
  if (ok) {
    host->SetState(0, KSSTATE_STOP);
    for (auto& read : reads) read->Wait(30.0);
  }
  std::string faults = rig.Close();
  km::SetTimeScale(1.0);
  if (!ok) state.SkipWithError("the stream did not deliver frames");
  if (!faults.empty()) state.SkipWithError(faults.c_str());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
  state.counters["good"] = static_cast<double>(good);
  // Every thread of the process: driver, decoding, USB host and camera models, host.
  if (good > 0) state.counters["all_cpu_us_per_frame"] = cpu / static_cast<double>(good) * 1e6;
}

BENCHMARK_CAPTURE(PacketScan, 320x240, 320, 240);
BENCHMARK_CAPTURE(PacketScan, 640x480, 640, 480);
BENCHMARK_CAPTURE(Decode, 320x240, 320, 240);
BENCHMARK_CAPTURE(Decode, 640x480, 640, 480);
BENCHMARK_CAPTURE(Completion, 320x240, 320, 240)->Iterations(3000);
BENCHMARK_CAPTURE(Completion, 640x480, 640, 480)->Iterations(3000);
BENCHMARK(RawBufferFree)->Iterations(3000);
BENCHMARK_CAPTURE(WholeDriver, 320x240, 320, 240)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK_CAPTURE(WholeDriver, 640x480, 640, 480)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
