/*
 * Runs one capture against a camera driver hosted in this process: it plugs a camera object into a
 * USB host object, loads the driver through DriverEntry, opens a video stream and keeps a queue of
 * reads filled until a limit, a stop or a stall ends the run. Completed frames go to the optional
 * video file and PNG sinks, and everything counted lands in the caller's Summary. A failure ends
 * the session and only the first one is kept, while problems pile up; either makes the result 1.
 * Teardown must precede closing the sinks, because stopping the stream still hands over queued
 * frames.
 */
#include "capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>

#include "km_host.h"
#include "sc_host.h"
#include "usb_camera.h"
#include "usb_host.h"
#include "video_stream.h"
#include "writers.h"
#include "zrcap.h"

namespace zrcap {

namespace {

using camsim::usbcam::CameraOptions;
using camsim::usbcam::UsbCamera;

// Compared with steady_clock and not with km::Now, so the session's time scale neither stretches
// nor shortens it. Failed and cancelled reads count as completions too and restart the wait.
constexpr double kStallSeconds = 10.0;  // real seconds without any completed read: give up

// Ticks are 100 ns units, as km::Now is used here: 25,000,000 ticks give 2.5 seconds.
double Seconds(LONGLONG ticks) { return static_cast<double>(ticks) / 1e7; }

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Trace lines of the driver that tell what the client cannot see for itself.
constexpr const char* kResetScheduled = "Schedule the timeout!";
// ReadTrace searches for these texts inside each line, so they must match the driver's wording.
// Without a match for this one, unplugged stays false and a failed stop after an unplug is
// reported as a problem.
constexpr const char* kCameraGone = "Camera is unplugged";
constexpr const wchar_t* kParameters = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";

// The shape selects the value structure ApplySettings sends. Only ProcAmp and CameraControl values
// are checked against the driver's range first.
struct Property {
  const char* name;
  const GUID* set;
  ULONG id;
  enum Shape { ProcAmp, CameraControl, VideoControlMode, Compression } shape;
};
// Setting names are compared exactly, case included, and the lookup keeps the last match, so a
// name must stay unique here.
const Property kProperties[] = {
    {"brightness", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, Property::ProcAmp},
    {"contrast", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, Property::ProcAmp},
    {"saturation", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, Property::ProcAmp},
    {"sharpness", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, Property::ProcAmp},
    {"whitebalance", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, Property::ProcAmp},
    {"gamma", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, Property::ProcAmp},
    {"backlight", &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, Property::ProcAmp},
    {"exposure", &PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, Property::CameraControl},
    {"mirror", &PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, Property::VideoControlMode},
    {"quality", &PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, Property::Compression},
};

// Options, summary and progress stream are held by reference and must outlive the session.
class Session {
 public:
  Session(const Options& options, Summary& summary, std::ostream& progress)
      : o_(options), s_(summary), progress_(progress) {}
  // Covers an exit by exception. After a normal Run, host_ is already null and TearDown returns at
  // once.
  ~Session() { TearDown(); }

  int Run();

 private:
  // Keeps the first cause, so a later and vaguer failure cannot replace it. It returns false so
  // that a step can end with "return Fail(...)".
  bool Fail(std::string text) {
    if (s_.failure.empty()) s_.failure = std::move(text);
    return false;
  }
  bool Start();
  bool ChooseFormat();
  bool ApplySettings();
  bool CheckRange(const Property& p, long value);
  void Capture();
  void Handle(const sc::RequestPtr& read);
  void PlayFault(const FaultPlan& fault);
  void ReadTrace();
  void Progress(bool last);
  void Stop();
  void TearDown();

  const Options& o_;
  Summary& s_;
  std::ostream& progress_;
  // The declaration order matters when TearDown finds no host: members go in reverse, so camera_
  // is released before usb_.
  std::unique_ptr<usbmodel::UsbHost> usb_;
  std::shared_ptr<UsbCamera> camera_;
  std::unique_ptr<sc::Host> host_;
  bool started_ = false, open_ = false, running_ = false;
  std::vector<uint8_t> format_;  // KS_DATAFORMAT_VIDEOINFOHEADER as intersected
  VideoFormat video_;
  // Both the size of each read and the exact number of bytes a read must deliver to count as a
  // frame.
  uint32_t frameBytes_ = 0;
  std::unique_ptr<FrameSink> file_, png_;
  // Outstanding reads in the order they were issued, oldest at the front.
  std::deque<sc::RequestPtr> reads_;
  std::mutex mu_;
  std::condition_variable completed_;
  uint64_t completions_ = 0;  // guarded by mu_
  LONGLONG runStart_ = 0;
  // Driver time of the last whole frame. It starts equal to runStart_ and marks the end of the
  // measured span.
  LONGLONG lastFrame_ = 0;
  bool stopped_ = false;  // the driver put the stream into stop (camera gone)
  std::chrono::steady_clock::time_point lastProgress_{};
};

// Builds the chain from the bus upwards: host, camera, driver, device. Time scale and trace are
// reset first, so that lines of an earlier session are not counted in this one.
bool Session::Start() {
  km::SetTimeScale(o_.timeScale);
  km::ClearTrace();
  usbmodel::HostOptions bus;
  bus.usbdiVersion = o_.usbdiVersion;
  bus.freeRunning = o_.unthrottled;
  usb_ = std::make_unique<usbmodel::UsbHost>(bus);
  CameraOptions camera;
  camera.firmware = camsim::usbcam::FirmwareDate{o_.fwYear, o_.fwMonth, o_.fwDay, 0};
  camera.capabilities.sensor = static_cast<uint8_t>(o_.sensor);
  // Unthrottled, frames follow each other as fast as the packets carry them.
  if (o_.unthrottled) camera.framesPerSecond = 0;
  camera_ = std::make_shared<UsbCamera>(camera);
  PDEVICE_OBJECT pdo = usb_->Plug(camera_);
  if (pdo == nullptr) return Fail("the USB host could not enumerate the camera");
  host_ = std::make_unique<sc::Host>();
  NTSTATUS status = host_->LoadDriver(DriverEntry);
  if (!NT_SUCCESS(status)) return Fail("the driver did not load: " + Hex(status));
  host_->PlugDevice(pdo);
  status = host_->StartDevice();
  // Set before the status is looked at, so that TearDown uninitializes the device even after a
  // start that failed halfway.
  started_ = true;
  if (!NT_SUCCESS(status)) return Fail("the driver did not start the device: " + Hex(status));
  // Only wakes Capture; the data stays in the request, which Capture takes from reads_. Other
  // commands are ignored, or a state change would pass for stream activity and postpone the stall
  // check. The callback holds this, so TearDown removes it before the session goes.
  host_->OnCompletion([this](const sc::Completion& c) {
    if (c.command != SRB_READ_DATA) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++completions_;
    completed_.notify_all();
  });
  return true;
}

// Intersects our wish (size, format) with the matching range of the driver's list and opens
// the stream with the result.
bool Session::ChooseFormat() {
  const HW_STREAM_INFORMATION* info = host_->StreamInfo(0);
  if (info == nullptr) return Fail("the driver gave no stream information");
  const GUID& wanted = o_.format == PixelFormat::Rgb24 ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_IYUV;
  const KS_DATARANGE_VIDEO* range = nullptr;
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
    // The first matching range wins. The FormatSize test has to pass before the cast below, since
    // a shorter entry would be read past its end.
    const KSDATARANGE* r = info->StreamFormatsArray[i];
    if (r != nullptr && r->FormatSize >= sizeof(KS_DATARANGE_VIDEO) && IsEqualGUID(r->SubFormat, wanted) &&
        IsEqualGUID(r->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
      range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
      break;
    }
  }
  if (range == nullptr) return Fail("the driver offers no " + std::string(o_.format == PixelFormat::Rgb24 ? "RGB24" : "IYUV") + " range");
  // Both limits are inclusive. The step between sizes is not checked here; a driver that rounds
  // the size is caught when its proposal is compared with the wish.
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
  if (o_.width < caps.MinOutputSize.cx || o_.height < caps.MinOutputSize.cy || o_.width > caps.MaxOutputSize.cx ||
      o_.height > caps.MaxOutputSize.cy) {
    return Fail("the driver serves " + std::to_string(caps.MinOutputSize.cx) + "x" +
                std::to_string(caps.MinOutputSize.cy) + " to " + std::to_string(caps.MaxOutputSize.cx) + "x" +
                std::to_string(caps.MaxOutputSize.cy) + " in this format, not " + std::to_string(o_.width) + "x" +
                std::to_string(o_.height));
  }
  // A copy, so the driver's own table stays as it is while the wished size is filled in.
  KS_DATARANGE_VIDEO mine = *range;
  KS_BITMAPINFOHEADER& bmi = mine.VideoInfoHeader.bmiHeader;
  bmi.biWidth = o_.width;
  bmi.biHeight = o_.height;
  VideoFormat probe{o_.width, o_.height, o_.format, range->VideoInfoHeader.AvgTimePerFrame};
  bmi.biSizeImage = FrameBytes(probe);
  mine.DataRange.SampleSize = bmi.biSizeImage;

  // Two rounds: a ULONG-sized buffer asks how many bytes the format takes, then a buffer of that
  // size fetches it. Completed is tested first, since an unfinished request has no final status.
  sc::RequestPtr size = host_->DataIntersection(0, &mine, sizeof(mine), sizeof(ULONG));
  if (!size->Completed() || !NT_SUCCESS(size->Status()) || size->BytesReturned() != sizeof(ULONG))
    return Fail("the driver's format intersection failed: " + Hex(size->Status()));
  ULONG needed = 0;
  std::memcpy(&needed, size->Buffer().data(), sizeof(needed));
  // The lower bound keeps the copy into chosen within the answer; the upper one stops an absurd
  // size from becoming an allocation.
  if (needed < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || needed > 4096)
    return Fail("the driver answered an unusable format size " + std::to_string(needed));
  sc::RequestPtr result = host_->DataIntersection(0, &mine, sizeof(mine), needed);
  if (!result->Completed() || !NT_SUCCESS(result->Status()))
    return Fail("the driver's format intersection failed: " + Hex(result->Status()));
  if (result->BytesReturned() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || result->BytesReturned() > needed)
    return Fail("the driver answered a format of " + std::to_string(result->BytesReturned()) + " bytes");
  // Keeps the bytes as returned, including what may follow the fixed header, because OpenStream
  // gets the whole block.
  format_.assign(result->Buffer().begin(), result->Buffer().begin() + result->BytesReturned());
  KS_DATAFORMAT_VIDEOINFOHEADER chosen{};
  std::memcpy(&chosen, format_.data(), sizeof(chosen));
  const KS_BITMAPINFOHEADER& got = chosen.VideoInfoHeader.bmiHeader;
  // A negative biHeight marks a top-down bitmap, so -240 and 240 both mean 240 rows here.
  video_ = VideoFormat{got.biWidth, std::abs(got.biHeight), o_.format, chosen.VideoInfoHeader.AvgTimePerFrame};
  frameBytes_ = FrameBytes(video_);
  if (got.biWidth != o_.width || std::abs(got.biHeight) != o_.height || got.biSizeImage != frameBytes_)
    return Fail("the driver proposed " + std::to_string(got.biWidth) + "x" + std::to_string(got.biHeight) + " (" +
                std::to_string(got.biSizeImage) + " bytes) instead of the size asked for");

  sc::RequestPtr open = host_->OpenStream(0, format_.data(), static_cast<ULONG>(format_.size()));
  // Asked of the host before the request's status is judged: if the stream counts as open despite
  // a failure, TearDown still closes it.
  open_ = host_->StreamOpen(0);
  if (!open->Completed() || !NT_SUCCESS(open->Status())) return Fail("the driver did not open the stream: " + Hex(open->Status()));
  return true;
}

// Reads the property's stepping range and refuses a value outside it.
bool Session::CheckRange(const Property& p, long value) {
  // Returns false only when a range was read and the value lies outside it. A driver that gives no
  // range, or a cut-off answer, lets the value through, and the set request then decides.
  KSPROPERTY request{};
  // Room for the description and two member lists of one stepping entry each, plus 16 spare bytes.
  std::vector<uint8_t> answer(sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                              2 * sizeof(KSPROPERTY_STEPPING_LONG) + 16);
  sc::RequestPtr r = host_->Property(-1, *p.set, p.id, KSPROPERTY_TYPE_BASICSUPPORT, &request, sizeof(request), nullptr,
                                     static_cast<ULONG>(answer.size()));
  if (!r->Completed() || !NT_SUCCESS(r->Status())) return true;  // no range to check against
  const std::vector<uint8_t>& out = r->Buffer();
  size_t got = std::min<size_t>(r->BytesReturned(), out.size());
  KSPROPERTY_DESCRIPTION description{};
  if (got < sizeof(description)) return true;
  std::memcpy(&description, out.data(), sizeof(description));
  size_t at = sizeof(description);
  // Walks the member lists one after another. The condition keeps at no larger than got, so the
  // subtraction got - at below cannot wrap around.
  for (ULONG i = 0; i < description.MembersListCount && at + sizeof(KSPROPERTY_MEMBERSHEADER) <= got; ++i) {
    KSPROPERTY_MEMBERSHEADER header{};
    std::memcpy(&header, out.data() + at, sizeof(header));
    at += sizeof(header);
    // Widened before multiplying, so two large 32-bit values cannot overflow into a small length
    // that would pass the next test.
    size_t bytes = static_cast<size_t>(header.MembersSize) * header.MembersCount;
    if (bytes > got - at) break;
    if ((header.MembersFlags == KSPROPERTY_MEMBER_RANGES || header.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
        header.MembersSize == sizeof(KSPROPERTY_STEPPING_LONG) &&
        header.MembersCount >= 1) {
      // Only the first entry is compared, and only its bounds: with 0 to 255, 300 is refused,
      // while a value between two steps passes.
      KSPROPERTY_STEPPING_LONG step{};
      std::memcpy(&step, out.data() + at, sizeof(step));
      if (value < step.Bounds.SignedMinimum || value > step.Bounds.SignedMaximum) {
        return Fail(std::string("--set ") + p.name + "=" + std::to_string(value) + ": the driver accepts " +
                    std::to_string(step.Bounds.SignedMinimum) + " to " + std::to_string(step.Bounds.SignedMaximum));
      }
    }
    at += bytes;
  }
  return true;
}

// Sends the settings in the order given and stops at the first refusal; those already sent stay in
// effect.
bool Session::ApplySettings() {
  for (const PropertySetting& setting : o_.settings) {
    const Property* p = nullptr;
    for (const Property& candidate : kProperties) {
      if (setting.name == candidate.name) p = &candidate;
    }
    if (p == nullptr) return Fail("--set: unknown property " + setting.name);
    // An automatic setting skips the range check, although its value is still sent along.
    if (!setting.automatic && (p->shape == Property::ProcAmp || p->shape == Property::CameraControl) &&
        !CheckRange(*p, setting.value))
      return false;
    // The camera control set uses the same numbers for these two flags, so one variable serves
    // both shapes. The mirror and quality structures are sent without it, so automatic changes
    // nothing for them.
    const LONG flags = setting.automatic ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    sc::RequestPtr r;
    switch (p->shape) {
      case Property::ProcAmp: {
        KSPROPERTY_VIDEOPROCAMP_S v{};
        v.Value = static_cast<LONG>(setting.value);
        v.Flags = flags;
        r = host_->SetProperty(-1, *p->set, p->id, v);
        break;
      }
      case Property::CameraControl: {
        KSPROPERTY_CAMERACONTROL_S v{};
        v.Value = static_cast<LONG>(setting.value);
        v.Flags = flags;
        r = host_->SetProperty(-1, *p->set, p->id, v);
        break;
      }
      case Property::VideoControlMode: {
        if (setting.value != 0 && setting.value != 1) return Fail("--set mirror wants 0 or 1");
        KSPROPERTY_VIDEOCONTROL_MODE_S v{};
        v.StreamIndex = 0;
        v.Mode = setting.value ? KS_VideoControlFlag_FlipHorizontal : 0;
        r = host_->SetProperty(-1, *p->set, p->id, v);
        break;
      }
      case Property::Compression: {
        KSPROPERTY_VIDEOCOMPRESSION_S v{};
        v.StreamIndex = 0;
        v.Value = static_cast<LONG>(setting.value);
        r = host_->SetProperty(-1, *p->set, p->id, v);
        break;
      }
    }
    if (!r->Completed() || !NT_SUCCESS(r->Status()))
      return Fail("--set " + setting.name + ": the driver refused it (" + Hex(r->Status()) + ")");
  }
  return true;
}

// Adds to the counts on every call, so it relies on each trace line being handed out once.
void Session::ReadTrace() {
  for (const std::string& line : km::TakeTraceLines()) {
    if (line.find(kResetScheduled) != std::string::npos) ++s_.resets;
    if (line.find(kCameraGone) != std::string::npos) s_.unplugged = true;
  }
}

// From the moment faultsPlayed is above 0, Handle also counts whole frames as framesAfterFaults.
void Session::PlayFault(const FaultPlan& fault) {
  ++s_.faultsPlayed;
  switch (fault.kind) {
    case FaultPlan::Kind::Unplug:
      usb_->Unplug();
      break;
    default: {
      camsim::usbcam::StreamFault f;
      using K = camsim::usbcam::StreamFault::Kind;
      switch (fault.kind) {
        case FaultPlan::Kind::TransferError: f.kind = K::FailTransfer; break;
        case FaultPlan::Kind::PacketError: f.kind = K::PacketError; break;
        case FaultPlan::Kind::ShortPacket: f.kind = K::ShortPacket; break;
        case FaultPlan::Kind::Oversize: f.kind = K::Oversize; break;
        default:
          f.kind = K::Button;
          // At 30 frames a second this lasts one second, which spans two such polls.
          f.frames = 30;  // held long enough for the driver's half-second poll
          break;
      }
      if (!camera_->Stream().ArmFault(f))
        s_.problems.push_back(std::string("the camera could not play ") + FaultName(fault.kind));
      break;
    }
  }
}

// Sorts a completed read into frame, cancelled, empty or error. A successful read that is only
// partly filled is an error: with frameBytes_ at 460800, 460000 bytes are no frame. Call it once
// per read, since it gives up the buffer at the end.
void Session::Handle(const sc::RequestPtr& read) {
  const NTSTATUS status = read->Status();
  const ULONG used = read->DataUsed();
  if (status == STATUS_SUCCESS && used == frameBytes_ && read->Buffer().size() >= used) {
    ++s_.frames;
    if (s_.faultsPlayed > 0) ++s_.framesAfterFaults;
    lastFrame_ = km::Now();
    if (const KS_FRAME_INFO* info = read->FrameInfo()) {
      // A negative firstPicture means none seen yet, so only the first frame sets it.
      if (s_.firstPicture < 0) s_.firstPicture = info->PictureNumber;
      s_.lastPicture = info->PictureNumber;
      // Assigned and not added, because the driver reports a running total. The clamp comes before
      // the cast: -1 would otherwise turn into a huge unsigned count.
      s_.dropped = static_cast<uint64_t>(std::max<std::int64_t>(info->DropCount, 0));
    }
    if (PKSSTREAM_HEADER header = read->StreamHeader()) {
      if (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) ++s_.discontinuities;
    }
    bool kept = false;
    if (file_ && file_->Error().empty()) kept = file_->Write(read->Buffer().data(), used);
    // Write stands left of the ||, so the PNG is written even when the file already took the
    // frame. A frame kept by both still counts once in written. A sink that has reported an error
    // gets no more frames.
    if (png_ && png_->Error().empty()) kept = png_->Write(read->Buffer().data(), used) || kept;
    if (kept) ++s_.written;
  } else if (status == STATUS_CANCELLED) {
    ++s_.cancelled;
  } else if (NT_SUCCESS(status) && used == 0) {
    ++s_.empty;
  } else {
    ++s_.errors;
  }
  // The host keeps every request until it goes; the picture itself is no longer needed.
  std::vector<uint8_t>().swap(read->Buffer());
}

// Prints at most every 500 ms of real time, except for the last call, which also ends the line.
// The carriage return makes each output overwrite the one before. Elapsed time is driver time: 150
// frames at 5.0 s show as 30.0 fps.
void Session::Progress(bool last) {
  if (o_.quiet) return;
  auto now = std::chrono::steady_clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(500)) return;
  lastProgress_ = now;
  double t = Seconds(km::Now() - runStart_);
  char line[200];
  std::snprintf(line, sizeof(line), "\rzrcap: %6.1f s %7llu frames %6.1f fps  dropped %llu  resets %llu  cancelled %llu ",
                t, static_cast<unsigned long long>(s_.frames), t > 0 ? static_cast<double>(s_.frames) / t : 0.0,
                static_cast<unsigned long long>(s_.dropped), static_cast<unsigned long long>(s_.resets),
                static_cast<unsigned long long>(s_.cancelled));
  progress_ << line;
  if (last) progress_ << "\n";
  progress_.flush();
}

void Session::Capture() {
  // Frames arrive in order; a request's completion is handled once it reaches the front.
  auto refill = [&] {
    while (!stopped_ && reads_.size() < static_cast<size_t>(o_.queue)) reads_.push_back(host_->Read(0, frameBytes_));
  };
  // One flag per planned fault, so each is played once however many rounds pass after its time.
  std::vector<bool> played(o_.faults.size(), false);
  runStart_ = km::Now();
  lastFrame_ = runStart_;
  auto lastCompletion = std::chrono::steady_clock::now();
  uint64_t seen = 0;
  refill();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The 50 ms limit keeps faults, progress and the time limits going while nothing completes.
      // Comparing with seen also catches completions that came in while the previous round was
      // working, when nobody was waiting.
      completed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return completions_ != seen; });
      if (completions_ != seen) lastCompletion = std::chrono::steady_clock::now();
      seen = completions_;
    }
    ReadTrace();
    // Handles everything finished at the front, so a round can pass the frame limit: with a limit
    // of 100, 98 frames so far and 4 ready, it ends at 102.
    while (!reads_.empty() && reads_.front()->Completed()) {
      sc::RequestPtr read = reads_.front();
      reads_.pop_front();
      Handle(read);
      // A read the driver answers at once without data: the stream is no longer running.
      if (NT_SUCCESS(read->Status()) && read->DataUsed() == 0) {
        // An empty read alone does not prove the end, so the driver is asked for its state. Once
        // it says stop, refill queues nothing more and the loop ends.
        sc::RequestPtr state = host_->GetState(0);
        if (state->Completed() && state->Srb()->CommandData.StreamState == KSSTATE_STOP) stopped_ = true;
      }
    }
    const double elapsed = Seconds(km::Now() - runStart_);
    for (size_t i = 0; i < o_.faults.size(); ++i) {
      if (!played[i] && elapsed >= o_.faults[i].atSeconds) {
        played[i] = true;
        PlayFault(o_.faults[i]);
      }
    }
    Progress(false);
    if (stopped_) break;
    // A frame or time limit of 0 means no limit.
    if (o_.frames > 0 && s_.frames >= static_cast<uint64_t>(o_.frames)) break;
    if (o_.seconds > 0 && elapsed >= o_.seconds) break;
    if (std::chrono::steady_clock::now() - lastCompletion > std::chrono::duration<double>(kStallSeconds)) {
      s_.problems.push_back("no read completed for " + std::to_string(static_cast<int>(kStallSeconds)) +
                            " s: the stream stalled");
      break;
    }
    // Comes after all the exits, so no new read is queued once the run is ending.
    refill();
  }
  // Measured to the last frame, so idle time at the end does not lower the frame rate: a last
  // frame at 4 s in a run ended at 5 s gives 4 s. Without frames the whole run counts.
  s_.seconds = Seconds((s_.frames > 0 ? lastFrame_ : km::Now()) - runStart_);
}

void Session::Stop() {
  // open_ alone is enough, which covers a session that failed between opening the stream and
  // running it.
  if (running_ || open_) {
    // Everything still queued comes back when the stream stops.
    sc::RequestPtr stop = host_->SetState(0, KSSTATE_STOP);
    running_ = false;
    // With the camera unplugged a failed stop is expected and not worth a problem.
    if (stop->Completed() && !NT_SUCCESS(stop->Status()) && !s_.unplugged)
      s_.problems.push_back("stopping the stream failed: " + Hex(stop->Status()));
    // Reads that come back now still go through Handle, so late frames are counted and written,
    // and the rest show up as cancelled, empty or errors.
    for (const sc::RequestPtr& read : reads_) {
      if (!read->Wait(30.0)) continue;  // recorded by the host as never completed
      Handle(read);
    }
    reads_.clear();
    ReadTrace();
  }
}

void Session::TearDown() {
  // Makes a second call harmless, as from the destructor after Run. It also covers a Start that
  // failed before the host existed.
  if (!host_) return;
  Stop();
  if (open_) {
    host_->CloseStream(0);
    open_ = false;
  }
  if (started_) {
    host_->UninitializeDevice();
    started_ = false;
  }
  // Deferred driver work has to finish while the host, bus and camera still exist. The trace is
  // read after that to catch the lines this work wrote.
  km::FlushWorkItems();
  km::FlushDpcs();
  ReadTrace();
  ULONG trigger = 0;
  if (km::RegGetDword(kParameters, L"TriggerEvent", &trigger) && trigger == 1) s_.trigger = true;
  // Runs before Faults is read, so that whatever it records is in the list copied to the problems.
  host_->CheckOutstanding();
  for (const sc::Fault& fault : host_->Faults())
    s_.problems.push_back(std::string("driver: ") + sc::FaultKindName(fault.kind) + ": " + fault.text);
  host_->OnCompletion(nullptr);
  // The host goes first, as the driver in it works on the device that the bus and the camera
  // provide.
  host_.reset();
  usb_.reset();
  camera_.reset();
  // Counted only after the host is gone, so blocks the driver frees on its way out are not taken
  // for leaks.
  const km::PoolStats pool = km::Pool(ZRCAP_POOL_TAG);
  if (pool.liveBlocks != 0)
    s_.problems.push_back("driver: " + std::to_string(pool.liveBlocks) + " pool blocks leaked\n" +
                          km::PoolLeakReport(ZRCAP_POOL_TAG));
}

int Session::Run() {
  if (!Start() || !ChooseFormat() || !ApplySettings()) {
    TearDown();
    return 1;
  }
  std::string error;
  if (!o_.output.empty()) {
    // Opened only now because the sinks need the size and frame time the driver settled on. An
    // output that cannot be opened ends the session before the stream runs.
    file_ = o_.format == PixelFormat::Rgb24 ? OpenAvi(o_.output, video_, error) : OpenY4m(o_.output, video_, error);
    if (!file_) {
      Fail(error);
      TearDown();
      return 1;
    }
  }
  if (!o_.pngDirectory.empty()) {
    png_ = OpenPngSequence(o_.pngDirectory, video_, error);
    if (!png_) {
      Fail(error);
      TearDown();
      return 1;
    }
  }
  if (o_.masterClock) {
    // The clock is set and announced before the first state change, so the driver has it when the
    // stream starts.
    host_->SetMasterClockTime(0);
    host_->IndicateMasterClock(0, true);
  }
  // The stream climbs one state at a time, acquire, pause, run, and a failed step prevents the
  // next.
  sc::RequestPtr state = host_->SetState(0, KSSTATE_ACQUIRE);
  if (NT_SUCCESS(state->Status())) state = host_->SetState(0, KSSTATE_PAUSE);
  if (!NT_SUCCESS(state->Status())) {
    Fail("the stream did not pause: " + Hex(state->Status()));
    TearDown();
    return 1;
  }
  running_ = true;
  // Reads queued while paused are waiting when the first frame arrives.
  for (int i = 0; i < o_.queue; ++i) reads_.push_back(host_->Read(0, frameBytes_));
  state = host_->SetState(0, KSSTATE_RUN);
  if (!NT_SUCCESS(state->Status())) {
    Fail("the stream did not run: " + Hex(state->Status()));
    TearDown();
    return 1;
  }
  Capture();
  Progress(true);
  // Dropped frames as the driver counts them, asked before the stream stops.
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  sc::RequestPtr r = host_->GetProperty(0, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, dropped);
  // Takes the larger of the driver's answer and the count seen in the frames, since drops after
  // the last delivered frame appear only in the former.
  if (r->Completed() && NT_SUCCESS(r->Status()) && dropped.DropCount > 0)
    s_.dropped = std::max<uint64_t>(s_.dropped, static_cast<uint64_t>(dropped.DropCount));
  TearDown();
  // Closed after TearDown, whose Stop may still write frames. Error is read after Close, so a
  // failure while finishing the file is reported too.
  for (FrameSink* sink : {file_.get(), png_.get()}) {
    if (sink != nullptr && (!sink->Close() || !sink->Error().empty())) s_.problems.push_back("output: " + sink->Error());
  }
  s_.fps = s_.seconds > 0 ? static_cast<double>(s_.frames) / s_.seconds : 0;
  // Changes nothing if an earlier failure is already recorded.
  if (s_.frames == 0) Fail("no frame was captured");
  return s_.failure.empty() && s_.problems.empty() ? 0 : 1;
}

}  // namespace

// Returns 0 only when there is neither a failure nor a problem, so a run that captured frames can
// still return 1.
int RunCapture(const Options& options, Summary& summary, std::ostream& progress) {
  Session session(options, summary, progress);
  return session.Run();
}

// One "name: value" line per result. Fault counts, camera, button, problem and failure lines
// appear only when they apply.
std::string FormatSummary(const Summary& s) {
  std::ostringstream out;
  char fps[32];
  std::snprintf(fps, sizeof(fps), "%.2f", s.fps);
  char secs[32];
  std::snprintf(secs, sizeof(secs), "%.2f", s.seconds);
  out << "frames: " << s.frames << "\n";
  out << "written: " << s.written << "\n";
  out << "seconds: " << secs << "\n";
  out << "frame rate: " << fps << "\n";
  out << "dropped frames: " << s.dropped << "\n";
  out << "first picture: " << s.firstPicture << "\n";
  out << "last picture: " << s.lastPicture << "\n";
  out << "discontinuities: " << s.discontinuities << "\n";
  out << "resets: " << s.resets << "\n";
  out << "cancelled reads: " << s.cancelled << "\n";
  out << "empty reads: " << s.empty << "\n";
  // Failed reads and problems together: 2 bad reads and 1 problem give 3. Cancelled and empty
  // reads have their own lines and are not included.
  out << "errors: " << s.errors + s.problems.size() << "\n";
  if (s.faultsPlayed > 0) {
    out << "faults played: " << s.faultsPlayed << "\n";
    out << "frames after faults: " << s.framesAfterFaults << "\n";
  }
  if (s.unplugged) out << "camera: unplugged\n";
  if (s.trigger) out << "button: pressed\n";
  for (const std::string& p : s.problems) out << "problem: " << p << "\n";
  if (!s.failure.empty()) out << "failed: " << s.failure << "\n";
  return out.str();
}

}  // namespace zrcap
