// The capture driver hosted in the capture process: the simulated camera on the USB model,
// ZRCap2 on the stream class host, and a host thread that keeps reads queued on the capture
// pin and turns every completed frame into a bottom-up BGR picture.
#include "video_host.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "km_host.h"
#include "sc_host.h"
#include "usb_camera.h"
#include "usb_host.h"
#include "video_stream.h"
#include "zrcap.h"

namespace capture {

namespace {

using camsim::usbcam::UsbCamera;

constexpr ULONG kFourccIyuv = 0x56555949;  // 'IYUV'
constexpr size_t kQueuedReads = 4;
// Output sizes a capture client is offered, where a range of the driver admits them.
constexpr struct { LONG w, h; } kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}, {800, 600}};
// Trace lines are not read here; only the latest few are kept.
constexpr size_t kTraceLines = 256;
// A read the host waits for at Stop: the driver completes every queued read when the stream
// stops, so this only guards against a hang.
constexpr double kReadGuardSeconds = 10.0;

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

bool Ok(const sc::RequestPtr& r) { return r && r->Completed() && NT_SUCCESS(r->Status()); }

// Image bytes as the driver counts them: rows padded to 4 bytes.
uint32_t ImageBytes(uint32_t width, uint32_t height, uint16_t bits) {
  return static_cast<uint32_t>((((static_cast<uint64_t>(width) * bits + 31) / 8) & ~3ull) * height);
}

struct PropertyEntry {
  const char* name;
  const GUID* set;
  ULONG id;
  bool cameraControl;  // KSPROPERTY_CAMERACONTROL_S rather than KSPROPERTY_VIDEOPROCAMP_S
};
const PropertyEntry kProperties[] = {
    {"Brightness", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, false},
    {"Contrast", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, false},
    {"Saturation", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, false},
    {"Sharpness", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, false},
    {"White Balance", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, false},
    {"Gamma", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, false},
    {"Backlight Compensation", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, false},
    {"Exposure", &PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, true},
};

// A driver range and the format a client sees for one size of it.
struct Offer {
  VideoFormat format;
  const KS_DATARANGE_VIDEO* range;
};

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Planar IYUV (top-down) into a bottom-up BGR body with rows padded to 4.
void IyuvToBgr(const uint8_t* yuv, uint32_t w, uint32_t h, uint32_t stride, uint8_t* out) {
  const uint8_t* yPlane = yuv;
  const uint8_t* uPlane = yPlane + static_cast<size_t>(w) * h;
  const uint8_t* vPlane = uPlane + static_cast<size_t>(w / 2) * (h / 2);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out + static_cast<size_t>(h - 1 - y) * stride;
    const uint8_t* ys = yPlane + static_cast<size_t>(y) * w;
    size_t c = static_cast<size_t>(std::min(y / 2, h / 2 - 1)) * (w / 2);
    for (uint32_t x = 0; x < w; ++x) {
      size_t cx = c + std::min(x / 2, w / 2 - 1);
      int luma = 298 * (ys[x] - 16);
      int u = uPlane[cx] - 128, v = vPlane[cx] - 128;
      row[3 * x + 0] = Clamp((luma + 516 * u + 128) >> 8);
      row[3 * x + 1] = Clamp((luma - 100 * u - 208 * v + 128) >> 8);
      row[3 * x + 2] = Clamp((luma + 409 * v + 128) >> 8);
    }
  }
}

class DriverHost final : public VideoHost {
 public:
  ~DriverHost() override { TearDown(); }

  bool Bring(std::string& error);

  std::vector<VideoFormat> Formats() override {
    std::vector<VideoFormat> out;
    for (const Offer& o : offers_) out.push_back(o.format);
    return out;
  }
  // Also from the frame callback, while another thread waits in Stop.
  VideoFormat CurrentFormat() override {
    std::lock_guard<std::mutex> lock(stateMu_);
    return current_;
  }
  bool SetFormat(const VideoFormat& format) override;
  bool Start() override {
    std::lock_guard<std::mutex> api(api_);
    return StartLocked();
  }
  void Stop() override {
    std::lock_guard<std::mutex> api(api_);
    StopLocked();
  }
  bool Running() override {
    std::lock_guard<std::mutex> lock(stateMu_);
    return running_;
  }
  void SetFrameCallback(std::function<void(const Frame&)> callback) override {
    std::lock_guard<std::mutex> lock(frameMu_);
    callback_ = std::move(callback);
  }
  bool LatestFrame(Frame& frame) override {
    std::lock_guard<std::mutex> lock(frameMu_);
    if (latest_.bgr.empty()) return false;
    frame = latest_;
    return true;
  }
  std::vector<PropertyInfo> Properties() override { return properties_; }
  bool GetProperty(size_t index, long& value) override;
  bool SetProperty(size_t index, long value) override;
  void PressButton() override;

 private:
  void ReadOffers();
  void ReadProperties();
  bool Intersect(const Offer& offer, std::vector<uint8_t>& format);
  bool StartLocked();
  void StopLocked();
  void Pump();
  void Deliver(const sc::RequestPtr& read);
  void TearDown();
  void SetRunning(bool running) {
    std::lock_guard<std::mutex> lock(stateMu_);
    running_ = running;
  }

  // One client call at a time; the host thread never takes it, so the frame callback must not
  // call what takes it (Start, Stop, SetFormat, properties, the button).
  std::mutex api_;
  // current_ and running_ change under both api_ and this; the host thread reads current_
  // without it, since it changes only while that thread is stopped.
  std::mutex stateMu_;
  std::unique_ptr<usbmodel::UsbHost> usb_;
  std::shared_ptr<UsbCamera> camera_;
  std::unique_ptr<sc::Host> host_;
  bool started_ = false;
  std::vector<Offer> offers_;
  std::vector<PropertyInfo> properties_;
  VideoFormat current_;
  std::vector<uint8_t> format_;  // KS_DATAFORMAT_VIDEOINFOHEADER as intersected
  bool open_ = false, running_ = false;

  // Host thread.
  std::thread thread_;
  std::mutex pumpMu_;
  std::condition_variable pumpWake_;
  bool quit_ = false;      // guarded by pumpMu_
  uint64_t completions_ = 0;  // guarded by pumpMu_
  std::deque<sc::RequestPtr> reads_;  // the host thread's while it runs
  uint64_t frames_ = 0;

  std::mutex frameMu_;
  std::function<void(const Frame&)> callback_;
  Frame latest_;
};

bool DriverHost::Bring(std::string& error) {
  km::SetTraceCapacity(kTraceLines);
  usb_ = std::make_unique<usbmodel::UsbHost>();
  camera_ = std::make_shared<UsbCamera>();  // real time: the camera's own ~30 frames a second
  PDEVICE_OBJECT pdo = usb_->Plug(camera_);
  if (pdo == nullptr) {
    error = "the USB host could not enumerate the camera";
    return false;
  }
  host_ = std::make_unique<sc::Host>();
  NTSTATUS status = host_->LoadDriver(DriverEntry);
  if (!NT_SUCCESS(status)) {
    error = "the driver did not load: " + Hex(status);
    return false;
  }
  host_->PlugDevice(pdo);
  status = host_->StartDevice();
  started_ = true;
  if (!NT_SUCCESS(status)) {
    error = "the driver did not start the device: " + Hex(status);
    return false;
  }
  host_->OnCompletion([this](const sc::Completion& c) {
    if (c.command != SRB_READ_DATA) return;
    std::lock_guard<std::mutex> lock(pumpMu_);
    ++completions_;
    pumpWake_.notify_all();
  });
  ReadOffers();
  if (offers_.empty()) {
    error = "the driver offers no video format";
    return false;
  }
  ReadProperties();
  // The driver's own default: its first range at its default size.
  const KS_BITMAPINFOHEADER& bmi = offers_.front().range->VideoInfoHeader.bmiHeader;
  VideoFormat first = offers_.front().format;
  for (const Offer& o : offers_) {
    if (o.range == offers_.front().range && static_cast<LONG>(o.format.width) == bmi.biWidth &&
        static_cast<LONG>(o.format.height) == std::abs(bmi.biHeight))
      first = o.format;
  }
  if (!SetFormat(first)) {
    error = "the driver refused its own default format";
    return false;
  }
  return true;
}

// Every size of the standard list that a video-info range of the stream admits, range by range.
void DriverHost::ReadOffers() {
  const HW_STREAM_INFORMATION* info = host_->StreamInfo(0);
  if (info == nullptr || info->StreamFormatsArray == nullptr) return;
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
    const KSDATARANGE* r = info->StreamFormatsArray[i];
    if (r == nullptr || r->FormatSize < sizeof(KS_DATARANGE_VIDEO) ||
        !IsEqualGUID(r->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO))
      continue;
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
    const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
    const KS_BITMAPINFOHEADER& bmi = range->VideoInfoHeader.bmiHeader;
    for (const auto& size : kSizes) {
      if (size.w < caps.MinOutputSize.cx || size.h < caps.MinOutputSize.cy || size.w > caps.MaxOutputSize.cx ||
          size.h > caps.MaxOutputSize.cy)
        continue;
      if ((caps.OutputGranularityX > 0 && (size.w - caps.MinOutputSize.cx) % caps.OutputGranularityX != 0) ||
          (caps.OutputGranularityY > 0 && (size.h - caps.MinOutputSize.cy) % caps.OutputGranularityY != 0))
        continue;
      VideoFormat f;
      f.width = static_cast<uint32_t>(size.w);
      f.height = static_cast<uint32_t>(size.h);
      f.compression = bmi.biCompression;
      f.bitCount = bmi.biBitCount;
      f.imageSize = ImageBytes(f.width, f.height, f.bitCount);
      offers_.push_back(Offer{f, range});
    }
  }
}

// Ranges and defaults as the driver announces them (basic support of each property).
void DriverHost::ReadProperties() {
  for (const PropertyEntry& p : kProperties) {
    PropertyInfo info;
    info.name = p.name;
    sc::PropertyRange range;
    if (host_->ReadPropertyRange(-1, *p.set, p.id, &range)) {
      info.minimum = range.minimum;
      info.maximum = range.maximum;
      info.step = range.step > 0 ? static_cast<long>(range.step) : 1;
      info.defaultValue = range.defaultValue;
    }
    properties_.push_back(info);
  }
}

bool DriverHost::Intersect(const Offer& offer, std::vector<uint8_t>& format) {
  KS_DATARANGE_VIDEO mine = *offer.range;
  KS_BITMAPINFOHEADER& bmi = mine.VideoInfoHeader.bmiHeader;
  bmi.biWidth = static_cast<LONG>(offer.format.width);
  bmi.biHeight = static_cast<LONG>(offer.format.height);
  bmi.biSizeImage = offer.format.imageSize;
  mine.DataRange.SampleSize = bmi.biSizeImage;
  sc::RequestPtr size = host_->DataIntersection(0, &mine, sizeof(mine), sizeof(ULONG));
  if (!Ok(size) || size->BytesReturned() != sizeof(ULONG)) return false;
  ULONG needed = 0;
  std::memcpy(&needed, size->Buffer().data(), sizeof(needed));
  if (needed < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || needed > 4096) return false;
  sc::RequestPtr result = host_->DataIntersection(0, &mine, sizeof(mine), needed);
  if (!Ok(result) || result->BytesReturned() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) ||
      result->BytesReturned() > needed || result->Buffer().size() < result->BytesReturned())
    return false;
  KS_DATAFORMAT_VIDEOINFOHEADER chosen{};
  std::memcpy(&chosen, result->Buffer().data(), sizeof(chosen));
  const KS_BITMAPINFOHEADER& got = chosen.VideoInfoHeader.bmiHeader;
  // The driver must give what was asked for: the frame buffers are sized from it.
  if (got.biWidth != bmi.biWidth || std::abs(got.biHeight) != bmi.biHeight || got.biSizeImage != bmi.biSizeImage)
    return false;
  format.assign(result->Buffer().begin(), result->Buffer().begin() + result->BytesReturned());
  return true;
}

bool DriverHost::SetFormat(const VideoFormat& format) {
  std::lock_guard<std::mutex> api(api_);
  const Offer* offer = nullptr;
  for (const Offer& o : offers_) {
    if (o.format.width == format.width && o.format.height == format.height &&
        o.format.compression == format.compression && o.format.bitCount == format.bitCount)
      offer = &o;
  }
  if (offer == nullptr || !host_) return false;
  std::vector<uint8_t> chosen;
  if (!Intersect(*offer, chosen)) return false;
  const bool wasRunning = running_;
  StopLocked();
  format_ = std::move(chosen);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    current_ = offer->format;
  }
  return !wasRunning || StartLocked();
}

bool DriverHost::StartLocked() {
  if (running_) return true;
  if (!host_ || format_.empty()) return false;
  sc::RequestPtr open = host_->OpenStream(0, format_.data(), static_cast<ULONG>(format_.size()));
  open_ = host_->StreamOpen(0);
  if (!Ok(open)) {
    StopLocked();
    return false;
  }
  host_->SetMasterClockTime(0);
  host_->IndicateMasterClock(0, true);
  sc::RequestPtr state = host_->SetState(0, KSSTATE_ACQUIRE);
  if (Ok(state)) state = host_->SetState(0, KSSTATE_PAUSE);
  SetRunning(true);  // from here Stop has a stream to stop
  if (!Ok(state)) {
    StopLocked();
    return false;
  }
  // Reads queued while paused are waiting when the first frame arrives.
  for (size_t i = 0; i < kQueuedReads; ++i) reads_.push_back(host_->Read(0, current_.imageSize));
  state = host_->SetState(0, KSSTATE_RUN);
  if (!Ok(state)) {
    StopLocked();
    return false;
  }
  frames_ = 0;
  {
    std::lock_guard<std::mutex> lock(pumpMu_);
    quit_ = false;
  }
  thread_ = std::thread([this] { Pump(); });
  return true;
}

void DriverHost::StopLocked() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(pumpMu_);
      quit_ = true;
      pumpWake_.notify_all();
    }
    thread_.join();
  }
  if (running_) {
    // Everything still queued comes back when the stream stops.
    host_->SetState(0, KSSTATE_STOP);
    SetRunning(false);
    for (const sc::RequestPtr& read : reads_) read->Wait(kReadGuardSeconds);
  }
  reads_.clear();
  if (open_) {
    host_->CloseStream(0);
    open_ = false;
  }
  if (host_) host_->ForgetCompleted();
}

// The host thread: frames in the order they were asked for, reads refilled as they come back.
void DriverHost::Pump() {
  uint64_t seen = 0;
  bool stopped = false;  // the driver stopped the stream by itself (camera gone)
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pumpMu_);
      pumpWake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return quit_ || completions_ != seen; });
      if (quit_) return;
      seen = completions_;
    }
    while (!reads_.empty() && reads_.front()->Completed()) {
      sc::RequestPtr read = reads_.front();
      reads_.pop_front();
      Deliver(read);
      // A read answered at once without data: the stream is no longer running.
      if (NT_SUCCESS(read->Status()) && read->DataUsed() == 0) {
        sc::RequestPtr state = host_->GetState(0);
        if (state->Completed() && state->Srb()->CommandData.StreamState == KSSTATE_STOP) stopped = true;
      }
    }
    while (!stopped && reads_.size() < kQueuedReads) reads_.push_back(host_->Read(0, current_.imageSize));
    km::TakeTraceLines();
    host_->ForgetCompleted();
  }
}

void DriverHost::Deliver(const sc::RequestPtr& read) {
  const uint32_t w = current_.width, h = current_.height;
  const ULONG used = read->DataUsed();
  std::vector<uint8_t>& data = read->Buffer();
  if (read->Status() != STATUS_SUCCESS || used != current_.imageSize || data.size() < used) return;
  Frame frame;
  frame.width = w;
  frame.height = h;
  frame.number = frames_++;
  const uint32_t stride = (w * 3 + 3) & ~3u;
  frame.bgr.assign(static_cast<size_t>(stride) * h, 0);
  if (current_.compression == kFourccIyuv) {
    IyuvToBgr(data.data(), w, h, stride, frame.bgr.data());
  } else {
    // The driver's RGB24 is bottom-up BGR already, rows unpadded.
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(frame.bgr.data() + static_cast<size_t>(y) * stride, data.data() + static_cast<size_t>(y) * w * 3,
                  static_cast<size_t>(w) * 3);
  }
  std::vector<uint8_t>().swap(data);
  {
    std::lock_guard<std::mutex> lock(pumpMu_);
    if (quit_) return;  // Stop is waiting: nothing more goes out
  }
  std::function<void(const Frame&)> callback;
  {
    std::lock_guard<std::mutex> lock(frameMu_);
    latest_ = frame;
    callback = callback_;
  }
  if (callback) callback(frame);
}

bool DriverHost::GetProperty(size_t index, long& value) {
  std::lock_guard<std::mutex> api(api_);
  if (index >= std::size(kProperties) || !host_) return false;
  const PropertyEntry& p = kProperties[index];
  sc::RequestPtr r;
  if (p.cameraControl) {
    KSPROPERTY_CAMERACONTROL_S v{};
    r = host_->GetProperty(-1, *p.set, p.id, v);
    value = v.Value;
  } else {
    KSPROPERTY_VIDEOPROCAMP_S v{};
    r = host_->GetProperty(-1, *p.set, p.id, v);
    value = v.Value;
  }
  return Ok(r);
}

bool DriverHost::SetProperty(size_t index, long value) {
  std::lock_guard<std::mutex> api(api_);
  if (index >= std::size(kProperties) || !host_) return false;
  const PropertyEntry& p = kProperties[index];
  const PropertyInfo& info = properties_[index];
  if (info.maximum > info.minimum && (value < info.minimum || value > info.maximum)) return false;
  sc::RequestPtr r;
  if (p.cameraControl) {
    KSPROPERTY_CAMERACONTROL_S v{};
    v.Value = static_cast<LONG>(value);
    v.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    r = host_->SetProperty(-1, *p.set, p.id, v);
  } else {
    KSPROPERTY_VIDEOPROCAMP_S v{};
    v.Value = static_cast<LONG>(value);
    v.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    r = host_->SetProperty(-1, *p.set, p.id, v);
  }
  return Ok(r);
}

void DriverHost::PressButton() {
  std::lock_guard<std::mutex> api(api_);
  if (!camera_) return;
  camsim::usbcam::StreamFault press;
  press.kind = camsim::usbcam::StreamFault::Kind::Button;
  press.frames = 30;  // about a second: long enough for the driver's half-second poll
  camera_->Stream().ArmFault(press);
}

void DriverHost::TearDown() {
  std::lock_guard<std::mutex> api(api_);
  if (!host_) return;
  StopLocked();
  if (started_) {
    host_->UninitializeDevice();
    started_ = false;
  }
  km::FlushWorkItems();
  km::FlushDpcs();
  host_->OnCompletion(nullptr);
  host_.reset();
  usb_.reset();
  camera_.reset();
}

}  // namespace

std::unique_ptr<VideoHost> CreateDriverHost(std::string& error) {
  auto host = std::make_unique<DriverHost>();
  if (!host->Bring(error)) return nullptr;
  return host;
}

}  // namespace capture
