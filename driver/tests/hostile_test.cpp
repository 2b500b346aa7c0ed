// A seeded hostile client. Two or three client threads drive stream 0 through the stream class
// host with every request a capture client can send, in random order and at random times, while
// another thread makes the camera fail in every way it can, pulls it out or disables its port.
// After each sequence (plug, initialise, random steps, close, uninitialise, unplug) every request
// has been answered exactly once, every picture delivered is whole and of the format in force
// when its read was sent, nothing is left pending and the pool is empty once the device is gone.
//
// Environment:
//   HOSTILE_SEED          first sequence's seed (default: a fixed one, so the suite repeats)
//   HOSTILE_SEQUENCES     how many sequences, with successive seeds
//   HOSTILE_MINUTES       run successive seeds until the time is up (instead of a count)
//   HOSTILE_SKIP          comma-separated step and event kinds to leave out (triage only): the
//                         names in kStepKinds and kEventKinds, and formatwhilerunning (format
//                         changes only on a stopped stream) and oldusbstack (USBDI 0x300 only)
//   HOSTILE_STEP_SECONDS  real seconds any one step may take before it counts as a hang
//   HOSTILE_KEEP_GOING=1  run on past a failed sequence (to see more than the first fault)
//   HOSTILE_VERBOSE=1     print every sequence's set-up and every step as it starts
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "hostile_harness.h"
#include "video_stream.h"

#if defined(__SANITIZE_THREAD__)
// Called by ThreadSanitizer for each report it prints.
extern "C" void __tsan_on_report(void*) {
  drvtest::hostile::gRaceReports.fetch_add(1);
  drvtest::hostile::WriteReplay();
}
#endif

namespace drvtest {
namespace {

using namespace hostile;
using camsim::usbcam::StreamFault;

constexpr uint64_t kDefaultSeed = 0x5EED2001;
// Half a minute in either build on this machine, under a minute while it is busy
// (ThreadSanitizer runs sequences three times slower).
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultSequences = 80;
#else
constexpr int kDefaultSequences = 200;
#endif
constexpr double kDefaultStepSeconds = 10.0;
// A sequence makes a few dozen requests; this is far beyond any that is not stuck.
constexpr double kSequenceSeconds = 120.0;
constexpr int kMinSteps = 8, kMaxSteps = 30;  // per client and sequence
constexpr int kMaxEvents = 6;                 // per sequence
constexpr int kStepsAfterUnplug = 3;          // a client's steps once the camera is gone
constexpr size_t kMaxReadsPerClient = 6;      // each holds a raw frame buffer of the pool
constexpr int kForgetEvery = 8;               // steps between letting go of completed requests
constexpr double kSettleSeconds = 5.0;        // real time for reads to come back after a stop
constexpr int kCoverageSequences = 150;       // enough to insist that everything was exercised

// ---- What a client and the device do, with their weights.

template <class Kind>
struct KindInfo {
  Kind kind;
  const char* name;
  int weight;
};

enum class StepKind { Open, Close, State, GetState, Format, Read, Cancel, Wait, GetProperty, SetProperty,
                      BadProperty, StreamProperty };
constexpr KindInfo<StepKind> kStepKinds[] = {
    {StepKind::Open, "open", 6},           {StepKind::Close, "close", 2},
    {StepKind::State, "state", 10},        {StepKind::GetState, "getstate", 2},
    {StepKind::Format, "format", 5},       {StepKind::Read, "read", 12},
    {StepKind::Cancel, "cancel", 4},       {StepKind::Wait, "wait", 6},
    {StepKind::GetProperty, "getprop", 3}, {StepKind::SetProperty, "setprop", 3},
    {StepKind::BadProperty, "badprop", 2}, {StepKind::StreamProperty, "streamprop", 3},
};

enum class EventKind { FailTransfer, PacketError, ShortPacket, Oversize, StreamUnplug, Button, Busy, BusyForever,
                       Fail, Stall, Short, Timeout, ClearFaults, Unplug, DisablePort };
constexpr KindInfo<EventKind> kEventKinds[] = {
    // The stream's faults, each on a frame soon after it is armed.
    {EventKind::FailTransfer, "failtransfer", 6},
    {EventKind::PacketError, "packeterror", 4},
    {EventKind::ShortPacket, "shortpacket", 3},
    {EventKind::Oversize, "oversize", 2},
    {EventKind::StreamUnplug, "streamunplug", 1},
    {EventKind::Button, "button", 2},
    // Control-request faults, on one request or on every vendor request, and their end.
    {EventKind::Busy, "busy", 3},
    {EventKind::BusyForever, "busyforever", 1},
    {EventKind::Fail, "fail", 2},
    {EventKind::Stall, "stall", 2},
    {EventKind::Short, "short", 2},
    {EventKind::Timeout, "timeout", 1},
    {EventKind::ClearFaults, "clearfaults", 3},
    // The port.
    {EventKind::Unplug, "unplug", 1},
    {EventKind::DisablePort, "portdisable", 1},
};

// Switches that are not kinds of their own: format changes on a stream that is not stopped
// (acquire, pause, run), and the USB stack version that resets the stream on read time-outs.
constexpr const char* kFormatWhileRunning = "formatwhilerunning";
constexpr const char* kOldUsbStack = "oldusbstack";

template <class Kind, size_t N>
const char* NameOf(const KindInfo<Kind> (&table)[N], Kind kind) {
  for (const KindInfo<Kind>& k : table) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// Requests a control fault is armed for: any vendor request, those the driver sends while it
// runs (the mode commands at open and close), and the standard SET_INTERFACE of a stream start.
struct FaultTarget {
  int request;
  bool standard;
};
constexpr FaultTarget kFaultTargets[] = {
    {camsim::usbcam::kAnyRequest, false}, {VND_REGISTER_READ, false},   {VND_REGISTER_WRITE, false},
    {VND_SET_IMAGE_SIZE, false},          {VND_SET_CMPRSS_ATTR, false}, {VND_GET_CMPRSS_ATTR, false},
    {VND_VIDEO_STREAMING, false},         {VND_GET_KEY, false},         {VND_CHECK_READY, false},
    {VND_SET_VIDEO_MODE, false},          {VND_SET_STILL_MODE, false},  {usbmodel::kReqSetInterface, true},
};

// The picture controls: the video procamp set, and exposure in the camera control set. White
// balance and exposure read their flags back from the camera too.
struct PropertySpec {
  const char* name;
  ULONG id;
  bool exposure;

  const GUID& Set() const { return exposure ? PROPSETID_VIDCAP_CAMERACONTROL : PROPSETID_VIDCAP_VIDEOPROCAMP; }
  bool FlagsReadBack() const { return exposure || id == KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE; }
};
const PropertySpec kProperties[] = {
    {"brightness", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, false},
    {"contrast", KSPROPERTY_VIDEOPROCAMP_CONTRAST, false},
    {"saturation", KSPROPERTY_VIDEOPROCAMP_SATURATION, false},
    {"sharpness", KSPROPERTY_VIDEOPROCAMP_SHARPNESS, false},
    {"whitebalance", KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, false},
    {"gamma", KSPROPERTY_VIDEOPROCAMP_GAMMA, false},
    {"backlight", KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, false},
    {"exposure", KSPROPERTY_CAMERACONTROL_EXPOSURE, true},
};

constexpr KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_RUN};
// The VGA, SVGA and CIF format lists; mostly VGA, since the camera encodes its pictures slowly
// and keeps those of only a few picture sizes.
constexpr uint8_t kSensors[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 12};

const char* StateName(KSSTATE state) {
  switch (state) {
    case KSSTATE_STOP: return "STOP";
    case KSSTATE_ACQUIRE: return "ACQUIRE";
    case KSSTATE_PAUSE: return "PAUSE";
    case KSSTATE_RUN: return "RUN";
  }
  return "?";
}

// ---- Settings from the environment.

struct Settings {
  uint64_t seed = kDefaultSeed;
  int sequences = kDefaultSequences;
  double minutes = 0;
  double stepSeconds = kDefaultStepSeconds;
  std::set<std::string> skip;
  bool keepGoing = false;
  bool verbose = false;

  bool Skipped(const char* name) const { return skip.count(name) != 0; }
  std::string SkipList() const {
    std::string list;
    for (const std::string& name : skip) list += (list.empty() ? "" : ",") + name;
    return list;
  }
};

bool KnownKind(const std::string& name) {
  for (const auto& k : kStepKinds) {
    if (name == k.name) return true;
  }
  for (const auto& k : kEventKinds) {
    if (name == k.name) return true;
  }
  return name == kFormatWhileRunning || name == kOldUsbStack;
}

// Empty when the settings are good, else what is wrong with them.
std::string ReadSettings(Settings* s) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  char* end = nullptr;
  if (auto v = env("HOSTILE_SEED")) {
    s->seed = std::strtoull(v->c_str(), &end, 0);
    if (*end != '\0') return "HOSTILE_SEED is not a number: " + *v;
  }
  if (auto v = env("HOSTILE_SEQUENCES")) {
    s->sequences = static_cast<int>(std::strtol(v->c_str(), &end, 10));
    if (*end != '\0' || s->sequences < 1) return "HOSTILE_SEQUENCES is not a positive count: " + *v;
  }
  if (auto v = env("HOSTILE_MINUTES")) {
    s->minutes = std::strtod(v->c_str(), &end);
    if (*end != '\0' || !(s->minutes > 0)) return "HOSTILE_MINUTES is not a positive number: " + *v;
  }
  if (auto v = env("HOSTILE_STEP_SECONDS")) {
    s->stepSeconds = std::strtod(v->c_str(), &end);
    if (*end != '\0' || !(s->stepSeconds > 0)) return "HOSTILE_STEP_SECONDS is not a positive number: " + *v;
  }
  if (auto v = env("HOSTILE_SKIP")) {
    std::istringstream names(*v);
    for (std::string name; std::getline(names, name, ',');) {
      if (name.empty()) continue;
      if (!KnownKind(name)) return "HOSTILE_SKIP names an unknown kind: " + name;
      s->skip.insert(name);
    }
  }
  s->keepGoing = env("HOSTILE_KEEP_GOING").value_or("0") != "0";
  s->verbose = env("HOSTILE_VERBOSE").value_or("0") != "0";
  return "";
}

// ---- Seeds: one per sequence, and from it one per client and one for the device events, each
// the source of all of that thread's decisions.

uint64_t Mix(uint64_t seed, uint64_t salt) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (salt + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

template <class Kind, size_t N>
std::optional<Kind> PickWeighted(std::mt19937_64& rng, const KindInfo<Kind> (&table)[N], const Settings& settings) {
  int total = 0;
  for (const auto& k : table) total += settings.Skipped(k.name) ? 0 : k.weight;
  if (total == 0) return std::nullopt;
  int at = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& k : table) {
    if (settings.Skipped(k.name)) continue;
    if (at < k.weight) return k.kind;
    at -= k.weight;
  }
  return std::nullopt;
}

// One step or event, its parameters drawn with the plan: the seed fixes every decision, whatever
// the other threads do.
using Draws = std::array<uint32_t, 3>;
struct Step {
  StepKind kind;
  Draws p;
};
struct Event {
  EventKind kind;
  uint32_t delayMs;
  Draws p;
};

Draws Draw(std::mt19937_64& rng) {
  return {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
}

std::vector<Step> MakePlan(uint64_t seed, bool opensFirst, const Settings& settings) {
  std::mt19937_64 rng(seed);
  const int steps = kMinSteps + static_cast<int>(rng() % (kMaxSteps - kMinSteps + 1));
  std::vector<Step> plan;
  for (int i = 0; i < steps; ++i) {
    std::optional<StepKind> kind = PickWeighted(rng, kStepKinds, settings);
    if (!kind) break;
    if (i == 0 && opensFirst && !settings.Skipped("open")) kind = StepKind::Open;
    plan.push_back({*kind, Draw(rng)});
  }
  return plan;
}

std::vector<Event> MakeEvents(uint64_t seed, const Settings& settings) {
  std::mt19937_64 rng(seed);
  const int count = static_cast<int>(rng() % (kMaxEvents + 1));
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    std::optional<EventKind> kind = PickWeighted(rng, kEventKinds, settings);
    if (!kind) break;
    const auto delay = static_cast<uint32_t>(rng() % 20);
    events.push_back({*kind, delay, Draw(rng)});
  }
  return events;
}

// ---- Formats the driver offers: every size of every range, on the range's granularity.

struct VideoFormat {
  KS_DATAFORMAT_VIDEOINFOHEADER data{};
  bool iyuv = false;
  LONG width = 0, height = 0;
  ULONG image = 0;     // bytes of one picture
  ULONG rowBytes = 0;  // one row of the picture (RGB24: padded to 4 bytes; IYUV: of the Y plane)

  bool Same(const VideoFormat& o) const { return iyuv == o.iyuv && width == o.width && height == o.height; }
  std::string Name() const { return Str(iyuv ? "IYUV " : "RGB24 ", width, 'x', height); }
};

VideoFormat MakeFormat(const KSDATAFORMAT* range, bool iyuv, LONG width, LONG height) {
  VideoFormat f;
  f.data = FormatFromRange(range);
  f.iyuv = iyuv;
  f.width = width;
  f.height = height;
  // Our own sums, not the driver's: RGB24 rows are padded to 4 bytes, IYUV has two quarter
  // chroma planes after the luma plane.
  const auto w = static_cast<ULONG>(width), h = static_cast<ULONG>(height);
  f.rowBytes = iyuv ? w : (w * 24 + 31) / 32 * 4;
  f.image = iyuv ? w * h + 2 * (w / 2) * (h / 2) : f.rowBytes * h;
  KS_BITMAPINFOHEADER& bmi = f.data.VideoInfoHeader.bmiHeader;
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biSizeImage = f.image;
  f.data.DataFormat.SampleSize = f.image;
  return f;
}

std::vector<VideoFormat> OfferedFormats(const HW_STREAM_INFORMATION& info) {
  std::vector<VideoFormat> formats;
  for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
    const KSDATAFORMAT* range = info.StreamFormatsArray[i];
    if (!IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) continue;
    const auto& caps = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range)->ConfigCaps;
    const bool iyuv = IsEqualGUID(range->SubFormat, MEDIASUBTYPE_IYUV);
    auto step = [](int granularity, LONG from, LONG to) {
      return std::max<LONG>(1, granularity > 0 ? granularity : to - from);
    };
    const LONG stepX = step(caps.OutputGranularityX, caps.MinOutputSize.cx, caps.MaxOutputSize.cx);
    const LONG stepY = step(caps.OutputGranularityY, caps.MinOutputSize.cy, caps.MaxOutputSize.cy);
    for (LONG w = caps.MinOutputSize.cx; w <= caps.MaxOutputSize.cx; w += stepX) {
      for (LONG h = caps.MinOutputSize.cy; h <= caps.MaxOutputSize.cy; h += stepY) {
        formats.push_back(MakeFormat(range, iyuv, w, h));
      }
    }
  }
  return formats;
}

// Half the picks are IYUV and half RGB24 (the RGB24 range has a hundred times more sizes);
// half are at most CIF wide, which the camera encodes four times faster than VGA.
const VideoFormat& PickFormat(const std::vector<VideoFormat>& formats, uint32_t r) {
  constexpr LONG kSmall = 352;
  std::vector<const VideoFormat*> kind;
  for (const VideoFormat& f : formats) {
    if (f.iyuv == ((r & 1) != 0) && ((r & 2) == 0 || f.width <= kSmall)) kind.push_back(&f);
  }
  if (kind.empty()) return formats[(r >> 2) % formats.size()];
  return *kind[(r >> 2) % kind.size()];
}

// A read's buffer: the picture's size, a short one (down to none at all), or odd ones on
// either side.
ULONG BufferSize(uint32_t kind, ULONG image, uint32_t r) {
  switch (kind % 3) {
    case 0:
      return image;
    case 1:
      return r % 8 == 0 ? 0 : image - 1 - r % (image - 1);
    default:
      switch (r % 4) {
        case 0: return image + 1;
        case 1: return (image - 2) | 1;
        case 2: return 2 * image + 1;
        default: return (r % (2 * image)) | 1;
      }
  }
}

// ---- The format in force, as a client can know it: a format becomes possible when its
// change is sent and certain when that change succeeded with no other change beside it.
// A read (or a stream property request) is judged against every format possible at any time
// while it was being sent. The book also keeps the state of the last state change answered.

class FormatBook {
 public:
  using Window = int;

  void Opened(const VideoFormat& f) {
    std::lock_guard lock(mu_);
    possible_ = {f};
    changes_.clear();
    windows_.clear();
    lastState_ = KSSTATE_STOP;
    lastStateOk_ = true;
  }
  std::vector<VideoFormat> Possible() const {
    std::lock_guard lock(mu_);
    return PossibleLocked();
  }

  int BeginChange(const VideoFormat& f) {
    std::lock_guard lock(mu_);
    for (Change& c : changes_) c.overlapped = true;
    changes_.push_back({next_, f, !changes_.empty()});
    for (auto& [token, formats] : windows_) Add(formats, f);
    return next_++;
  }
  void EndChange(int token, bool succeeded) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(changes_.begin(), changes_.end(), [&](const Change& c) { return c.token == token; });
    if (it == changes_.end()) return;
    if (succeeded) {
      if (!it->overlapped) possible_.clear();
      Add(possible_, it->format);
    }
    changes_.erase(it);
  }

  Window Begin() {
    std::lock_guard lock(mu_);
    windows_[next_] = PossibleLocked();
    return next_++;
  }
  std::vector<VideoFormat> End(Window window) {
    std::lock_guard lock(mu_);
    auto node = windows_.extract(window);
    return node.empty() ? std::vector<VideoFormat>{} : std::move(node.mapped());
  }

  void StateAnswered(KSSTATE state, bool ok) {
    std::lock_guard lock(mu_);
    lastState_ = state;
    lastStateOk_ = ok;
  }
  KSSTATE LastState() const {
    std::lock_guard lock(mu_);
    return lastState_;
  }
  bool Stopped() const {
    std::lock_guard lock(mu_);
    return lastState_ == KSSTATE_STOP && lastStateOk_;
  }

 private:
  struct Change {
    int token;
    VideoFormat format;
    bool overlapped;
  };
  static void Add(std::vector<VideoFormat>& formats, const VideoFormat& f) {
    if (std::none_of(formats.begin(), formats.end(), [&](const VideoFormat& g) { return g.Same(f); })) {
      formats.push_back(f);
    }
  }
  std::vector<VideoFormat> PossibleLocked() const {
    std::vector<VideoFormat> all = possible_;
    for (const Change& c : changes_) Add(all, c.format);
    return all;
  }

  mutable std::mutex mu_;
  std::vector<VideoFormat> possible_;
  std::vector<Change> changes_;
  std::map<int, std::vector<VideoFormat>> windows_;
  int next_ = 0;
  KSSTATE lastState_ = KSSTATE_STOP;  // a stream opens stopped
  bool lastStateOk_ = true;
};

// ---- Counts for the summary, and to insist that a run did what it is for.

struct Stats {
  std::mutex mu;
  uint64_t readsSent = 0, readsWithPicture = 0, readsEmpty = 0, readsFailed = 0;
  std::map<std::string, uint64_t> formatAnswers;  // "RUN: 0xc0000184" -> count
  std::map<std::string, uint64_t> steps, events;
  std::map<std::string, double> seconds;  // per step kind and per phase of a sequence

  void Count(std::map<std::string, uint64_t>& map, const std::string& key) {
    std::lock_guard lock(mu);
    ++map[key];
  }
  void Time(const std::string& key, Clock::time_point since) {
    std::lock_guard lock(mu);
    seconds[key] += SecondsSince(since);
  }
  std::string Summary() {
    std::lock_guard lock(mu);
    std::string s = Str("  reads: ", readsSent, " sent, ", readsWithPicture, " with a picture, ", readsEmpty,
                        " without, ", readsFailed, " failed or cancelled\n");
    auto list = [&](const char* title, const auto& map) {
      s += title;
      for (const auto& [key, n] : map) s += Str(" [", key, "] ", n);
      s += "\n";
    };
    list("  format changes by the state they met and the answer:", formatAnswers);
    list("  steps:", steps);
    list("  device events:", events);
    s += "  seconds:";
    for (const auto& [key, n] : seconds) s += Str(" [", key, "] ", Fixed(n, 1));
    return s + "\n";
  }
};

// ---- One sequence.

// One read as the client sent it.
struct ReadRecord {
  sc::RequestPtr request;
  std::vector<VideoFormat> formats;  // possible while it was sent
  ULONG buffer = 0;
  std::string where;
};

struct Client {
  int index = 0;
  int step = 0;
  std::string where;  // the step running, for messages
  std::vector<ReadRecord> reads;
};

// The camera's unplug handler runs on the camera's own thread: it may reach the USB host only
// while the sequence still has one.
struct UnplugGate {
  std::mutex mu;
  usbmodel::UsbHost* usb = nullptr;
  std::atomic<bool>* unplugged = nullptr;
};

// Everything of one sequence the threads share.
struct Sequence {
  uint64_t seed = 0;
  std::string setup;  // camera and bus, for messages
  std::vector<uint64_t> clientSeeds;
  uint64_t eventSeed = 0;
  std::vector<std::vector<Step>> plans;
  std::vector<Event> events;
  std::vector<VideoFormat> formats;
  std::vector<sc::PropertyRange> ranges;  // per kProperties, as the driver announces them

  FormatBook book;
  std::shared_mutex streamLock;  // open and close alone; any other stream request beside others
  std::shared_mutex quiet;       // stream starts (they write the stored settings) vs read-back checks
  std::mutex propertyMu;         // a set and its read-back are not split by another set
  std::mutex formatStateMu;      // with format changes only when stopped: format vs state

  std::atomic<bool> unplugged{false}, portDisabled{false}, streamUnplugArmed{false};
  std::atomic<bool> controlFaultsArmed{false}, busyForever{false};
  std::atomic<int> faultEpoch{0};  // changes whenever a control fault is armed or cleared
  std::atomic<bool> stepsDone{false}, abandon{false};
  std::mutex cameraMu;  // the camera, for the watchdog's rescue
  std::shared_ptr<UsbCamera> camera;

  Clock::time_point start = Clock::now();
  std::mutex failMu;
  std::vector<std::string> failures;
  std::vector<std::string> fired;  // device events, for the report

  void Fail(const std::string& where, const std::string& what) {
    std::lock_guard lock(failMu);
    failures.push_back(where + ": " + what);
  }
  void Fired(const std::string& what) {
    std::lock_guard lock(failMu);
    fired.push_back(what);
  }
  // No fault that could make a property request miss the camera.
  bool Undisturbed() const {
    return !controlFaultsArmed.load() && !unplugged.load() && !portDisabled.load() && !streamUnplugArmed.load();
  }
};

class HostileTest : public DriverTest {
 protected:
  // Time runs at the fixture's scale: faster, a sanitized build on a busy machine answers
  // control requests too late for the driver's 5-second waits.
  void SetUp() override {
    DriverTest::SetUp();
    InstallCrashReports();
  }

  void WarmUp();
  // Runs the sequence of `seed`; false when it failed (the failure is reported).
  bool RunSequence(uint64_t seed);

  Settings settings_;
  Stats stats_;
  std::unique_ptr<Watchdog> dog_;

 private:
  static constexpr int kMainSlot = kSlots - 1;
  static constexpr int kEventSlot = kSlots - 2;

  std::string Replay(uint64_t seed) const;
  Rig Plan();
  bool Start(const Rig& rig);
  void OnCompletion(const sc::Completion& c);
  std::string Describe(const Step& s) const;
  void RunClient(Client& c);
  void RunEvents();
  void Finish(std::vector<Client>& clients);
  void Report(const std::vector<std::string>& failures);

  // One function per step kind.
  void Open(Client& c, const Step& s);
  void Close(Client& c);
  void State(Client& c, const Step& s);
  void GetState(Client& c);
  void Format(Client& c, const Step& s);
  void Read(Client& c, const Step& s);
  void Cancel(Client& c, const Step& s);
  void Wait(Client& c, const Step& s);
  void GetProperty(Client& c, const Step& s);
  void SetProperty(Client& c, const Step& s);
  void BadProperty(Client& c, const Step& s);
  void StreamProperty(Client& c, const Step& s);
  // One device event.
  void Fire(const Event& e);

  // Checks of every request and every read.
  void Answered(const sc::RequestPtr& r, const std::string& where);
  bool CheckRead(const ReadRecord& r);  // false while the read is pending
  void CheckReads(Client& c);
  void WaitForReads(std::vector<Client>& clients, const char* when);

  std::unique_ptr<Sequence> seq_;
  std::shared_ptr<UnplugGate> gate_;
  CameraReaper reaper_;
};

std::string HostileTest::Replay(uint64_t seed) const {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string skip = settings_.skip.empty() ? "" : " HOSTILE_SKIP=" + settings_.SkipList();
  return Str("HOSTILE_SEED=", seed, " HOSTILE_SEQUENCES=1", skip, " ./zrcap2_hostile_test --gtest_filter=",
             info->test_suite_name(), ".", info->name());
}

// The camera, the bus, the number of clients and every thread's seed, from the sequence's seed.
Rig HostileTest::Plan() {
  Sequence& q = *seq_;
  std::mt19937_64 rng(q.seed);
  Rig rig;
  // Older stacks also reset the stream when a read times out.
  rig.usbdiVersion = rng() % 2 && !settings_.Skipped(kOldUsbStack) ? 0x200 : 0x300;
  rig.camera.capabilities.sensor = kSensors[rng() % std::size(kSensors)];
  const int clients = 2 + static_cast<int>(rng() % 2);
  for (int i = 0; i < clients; ++i) {
    q.clientSeeds.push_back(Mix(q.seed, static_cast<uint64_t>(i)));
    q.plans.push_back(MakePlan(q.clientSeeds.back(), i == 0, settings_));
  }
  q.eventSeed = Mix(q.seed, 100);
  q.events = MakeEvents(q.eventSeed, settings_);
  q.setup = Str("sensor ", static_cast<unsigned>(rig.camera.capabilities.sensor), ", USBDI ",
                Hex(rig.usbdiVersion, 3), ", ", clients, " clients, ", q.events.size(), " device events");
  return rig;
}

bool HostileTest::Start(const Rig& rig) {
  Sequence& q = *seq_;
  Activity a(*dog_, kMainSlot, "plug and initialise");
  Plug(rig);
  if (host_ == nullptr || usb_ == nullptr) {
    q.Fail("start", "the camera could not be plugged");
    return false;
  }
  const NTSTATUS init = Initialize();
  if (init != STATUS_SUCCESS || Host().StreamInfo(0) == nullptr) {
    q.Fail("start", "initialisation answered " + StatusText(init));
    return false;
  }
  {
    std::lock_guard lock(q.cameraMu);
    q.camera = camera_;
  }
  gate_ = std::make_shared<UnplugGate>();
  gate_->usb = usb_.get();
  gate_->unplugged = &q.unplugged;
  Camera().Stream().SetUnplugHandler([gate = gate_] {
    std::lock_guard lock(gate->mu);
    if (gate->usb == nullptr) return;
    gate->unplugged->store(true);
    gate->usb->Unplug();
  });
  q.formats = OfferedFormats(*Host().StreamInfo(0));
  if (q.formats.empty()) {
    q.Fail("start", "the driver offers no format");
    return false;
  }
  for (const PropertySpec& p : kProperties) {
    sc::PropertyRange range;
    if (!Host().ReadPropertyRange(-1, p.Set(), p.id, &range) || !range.hasRange || range.maximum < range.minimum) {
      q.Fail("start", Str("no range announced for ", p.name));
      return false;
    }
    q.ranges.push_back(range);
  }
  host_->OnCompletion([this](const sc::Completion& c) { OnCompletion(c); });
  return true;
}

// Called in the driver's order of answers: each format change meets the state of the last
// state change answered before it.
void HostileTest::OnCompletion(const sc::Completion& c) {
  Sequence& q = *seq_;
  if (c.command == SRB_SET_STREAM_STATE) {
    q.book.StateAnswered(c.request->Srb()->CommandData.StreamState, NT_SUCCESS(c.status));
  } else if (c.command == SRB_SET_DATA_FORMAT) {
    const KSSTATE state = q.book.LastState();
    stats_.Count(stats_.formatAnswers, Str(StateName(state), ": ", StatusText(c.status)));
    // Refused or taken while the stream is not stopped; a format the driver offers is taken
    // when it is.
    if (state == KSSTATE_STOP && q.book.Stopped() && !NT_SUCCESS(c.status)) {
      q.Fail("format change", "an offered format was refused on a stopped stream: " + StatusText(c.status));
    } else if (state != KSSTATE_STOP && c.status != STATUS_SUCCESS && c.status != STATUS_INVALID_DEVICE_STATE) {
      q.Fail("format change", Str("answered ", StatusText(c.status), " in state ", StateName(state)));
    }
  }
}

std::string HostileTest::Describe(const Step& s) const {
  static const char* const kBuffers[] = {"good", "short", "odd"};
  const char* name = NameOf(kStepKinds, s.kind);
  switch (s.kind) {
    case StepKind::Open:
    case StepKind::Format:
      return Str(name, " ", PickFormat(seq_->formats, s.p[0]).Name());
    case StepKind::State:
      return Str(name, " ", StateName(kStates[s.p[0] % std::size(kStates)]));
    case StepKind::Read:
      return Str(name, " ", 1 + s.p[0] % 3, " x ", kBuffers[s.p[1] % 3]);
    case StepKind::GetProperty:
    case StepKind::SetProperty:
    case StepKind::BadProperty:
      return Str(name, " ", kProperties[s.p[0] % std::size(kProperties)].name);
    case StepKind::StreamProperty:
      return Str(name, s.p[0] % 2 ? " allocator framing" : " dropped frames");
    default:
      return name;
  }
}

void HostileTest::RunClient(Client& c) {
  const std::vector<Step>& plan = seq_->plans[static_cast<size_t>(c.index)];
  int afterUnplug = 0;
  for (c.step = 0; c.step < static_cast<int>(plan.size()); ++c.step) {
    if (seq_->abandon.load()) break;
    if (seq_->unplugged.load() && afterUnplug++ == kStepsAfterUnplug) break;
    const Step& s = plan[static_cast<size_t>(c.step)];
    c.where = Str("client ", c.index, " step ", c.step, " (", Describe(s), ")");
    if (settings_.verbose) fprintf(stderr, "hostile: %s\n", c.where.c_str());
    stats_.Count(stats_.steps, NameOf(kStepKinds, s.kind));
    const Clock::time_point began = Clock::now();
    {
      Activity a(*dog_, c.index, c.where);
      switch (s.kind) {
        case StepKind::Open: Open(c, s); break;
        case StepKind::Close: Close(c); break;
        case StepKind::State: State(c, s); break;
        case StepKind::GetState: GetState(c); break;
        case StepKind::Format: Format(c, s); break;
        case StepKind::Read: Read(c, s); break;
        case StepKind::Cancel: Cancel(c, s); break;
        case StepKind::Wait: Wait(c, s); break;
        case StepKind::GetProperty: GetProperty(c, s); break;
        case StepKind::SetProperty: SetProperty(c, s); break;
        case StepKind::BadProperty: BadProperty(c, s); break;
        case StepKind::StreamProperty: StreamProperty(c, s); break;
      }
    }
    stats_.Time(NameOf(kStepKinds, s.kind), began);
    CheckReads(c);
    // The host keeps every request until it ends: completed ones go (a late second
    // completion of one is still reported, as an unknown SRB).
    if (c.step % kForgetEvery == kForgetEvery - 1) host_->ForgetCompleted();
  }
}

// ---- The steps.

void HostileTest::Open(Client& c, const Step& s) {
  std::unique_lock stream(seq_->streamLock);
  const VideoFormat& f = PickFormat(seq_->formats, s.p[0]);
  const bool wasOpen = Host().StreamOpen(0);
  sc::RequestPtr r = Host().OpenStream(0, &f.data, sizeof(f.data));
  Answered(r, c.where);
  if (!NT_SUCCESS(r->Status())) return;
  if (wasOpen) {
    seq_->Fail(c.where, "a second open of stream 0 succeeded");
  } else {
    seq_->book.Opened(f);
  }
}

void HostileTest::Close(Client& c) {
  std::unique_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  sc::RequestPtr r = Host().CloseStream(0);
  Answered(r, c.where);
  if (r->Completed() && !NT_SUCCESS(r->Status())) seq_->Fail(c.where, "close answered " + StatusText(r->Status()));
}

void HostileTest::State(Client& c, const Step& s) {
  const KSSTATE target = kStates[s.p[0] % std::size(kStates)];
  std::shared_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  std::shared_lock quiet(seq_->quiet, std::defer_lock);
  if (target == KSSTATE_RUN) quiet.lock();
  std::unique_lock formatState(seq_->formatStateMu, std::defer_lock);
  if (settings_.Skipped(kFormatWhileRunning)) formatState.lock();
  sc::RequestPtr r = Host().SetState(0, target);
  Answered(r, c.where);
  // Any state may be refused, but never the stop: it is how a client gets its buffers back.
  if (target == KSSTATE_STOP && r->Completed() && !NT_SUCCESS(r->Status())) {
    seq_->Fail(c.where, "stop answered " + StatusText(r->Status()));
  }
}

void HostileTest::GetState(Client& c) {
  std::shared_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  sc::RequestPtr r = Host().GetState(0);
  Answered(r, c.where);
  const NTSTATUS status = r->Status();
  const KSSTATE state = r->Srb()->CommandData.StreamState;
  if ((NT_SUCCESS(status) || status == STATUS_NO_DATA_DETECTED) && (state < KSSTATE_STOP || state > KSSTATE_RUN)) {
    seq_->Fail(c.where, Str("the stream's state reads ", static_cast<int>(state)));
  }
}

void HostileTest::Format(Client& c, const Step& s) {
  std::shared_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  std::unique_lock formatState(seq_->formatStateMu, std::defer_lock);
  if (settings_.Skipped(kFormatWhileRunning)) {
    formatState.lock();
    if (!seq_->book.Stopped()) return;
  }
  const VideoFormat& f = PickFormat(seq_->formats, s.p[0]);
  const int change = seq_->book.BeginChange(f);
  sc::RequestPtr r = Host().SetFormat(0, &f.data, sizeof(f.data));
  Answered(r, c.where);
  seq_->book.EndChange(change, r->Completed() && NT_SUCCESS(r->Status()));
}

void HostileTest::Read(Client& c, const Step& s) {
  std::shared_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  const std::vector<VideoFormat> possible = seq_->book.Possible();
  if (possible.empty()) return;
  const VideoFormat& f = possible[s.p[2] % possible.size()];
  const uint32_t count = 1 + s.p[0] % 3;
  for (uint32_t k = 0; k < count; ++k) {
    // A client with its fill of reads gives up its oldest one first.
    if (c.reads.size() >= kMaxReadsPerClient) {
      Host().Cancel(c.reads.front().request);
      CheckReads(c);
      if (c.reads.size() >= kMaxReadsPerClient) continue;
    }
    const ULONG size = BufferSize(s.p[1], f.image, s.p[2] + k);
    const FormatBook::Window window = seq_->book.Begin();
    sc::RequestPtr r = Host().Read(0, size);
    c.reads.push_back({r, seq_->book.End(window), size, c.where});
    std::lock_guard lock(stats_.mu);
    ++stats_.readsSent;
  }
}

void HostileTest::Cancel(Client& c, const Step& s) {
  std::shared_lock stream(seq_->streamLock);
  if (c.reads.empty() || !Host().StreamOpen(0)) return;
  Host().Cancel(c.reads[s.p[0] % c.reads.size()].request);
}

// Gives a running stream time to fill a read: until one of the client's comes back, or a while.
void HostileTest::Wait(Client& c, const Step& s) {
  if (c.reads.empty() || seq_->book.LastState() != KSSTATE_RUN) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.p[0] % 10));
    return;
  }
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(s.p[0] % 300);
  const size_t before = c.reads.size();
  while (Clock::now() < until && !seq_->abandon.load()) {
    CheckReads(c);
    if (c.reads.size() < before) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct PropertyAnswer {
  NTSTATUS status = STATUS_PENDING;
  LONG value = 0;
  ULONG flags = 0;
};

PropertyAnswer SendProperty(sc::Host& host, const PropertySpec& p, bool set, LONG value, ULONG flags) {
  // Both records are a KSPROPERTY then Value, Flags and Capabilities.
  static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == sizeof(KSPROPERTY_CAMERACONTROL_S));
  KSPROPERTY_VIDEOPROCAMP_S s{};
  s.Value = value;
  s.Flags = flags;
  sc::RequestPtr r = set ? host.SetProperty(-1, p.Set(), p.id, s) : host.GetProperty(-1, p.Set(), p.id, s);
  return {r->Completed() ? r->Status() : STATUS_PENDING, s.Value, s.Flags};
}

void HostileTest::GetProperty(Client& c, const Step& s) {
  const bool undisturbed = seq_->Undisturbed();
  const PropertyAnswer got = SendProperty(Host(), kProperties[s.p[0] % std::size(kProperties)], false, 0, 0);
  if (got.status == STATUS_PENDING) {
    seq_->Fail(c.where, "not answered");
  } else if (undisturbed && seq_->Undisturbed() && got.status != STATUS_SUCCESS) {
    seq_->Fail(c.where, "answered " + StatusText(got.status) + " with the camera willing");
  }
}

// A value on the announced stepping, set by hand and read back, unless a fault could have made
// it miss the camera meanwhile.
void HostileTest::SetProperty(Client& c, const Step& s) {
  const size_t index = s.p[0] % std::size(kProperties);
  const PropertySpec& p = kProperties[index];
  const sc::PropertyRange& range = seq_->ranges[index];
  const LONG step = std::max<LONG>(1, static_cast<LONG>(range.step));
  const auto values = static_cast<uint32_t>((range.maximum - range.minimum) / step + 1);
  const LONG value = range.minimum + static_cast<LONG>(s.p[1] % values) * step;
  const ULONG manual = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  std::lock_guard property(seq_->propertyMu);
  std::unique_lock quiet(seq_->quiet);
  const int epoch = seq_->faultEpoch.load();
  const bool undisturbed = seq_->Undisturbed();
  const PropertyAnswer set = SendProperty(Host(), p, true, value, manual);
  const PropertyAnswer got = SendProperty(Host(), p, false, 0, 0);
  if (set.status == STATUS_PENDING || got.status == STATUS_PENDING) {
    seq_->Fail(c.where, "not answered");
    return;
  }
  if (!undisturbed || !seq_->Undisturbed() || epoch != seq_->faultEpoch.load()) return;
  if (set.status != STATUS_SUCCESS || got.status != STATUS_SUCCESS) {
    seq_->Fail(c.where, Str("set ", value, " answered ", StatusText(set.status), ", get ", StatusText(got.status)));
  } else if (got.value != value || (p.FlagsReadBack() && got.flags != manual)) {
    seq_->Fail(c.where, Str("set ", value, " (manual), read back ", got.value, " (flags ", got.flags, ")"));
  }
}

void HostileTest::BadProperty(Client& c, const Step& s) {
  const size_t index = s.p[0] % std::size(kProperties);
  const sc::PropertyRange& range = seq_->ranges[index];
  const LONG far = static_cast<LONG>(s.p[2] % 1000);
  const LONG values[] = {range.minimum - 1, range.maximum + 1, range.minimum - 1 - far, range.maximum + 1 + far,
                         INT32_MIN, INT32_MAX};
  const LONG value = values[s.p[1] % std::size(values)];
  std::lock_guard property(seq_->propertyMu);
  const bool undisturbed = seq_->Undisturbed();
  const PropertyAnswer set =
      SendProperty(Host(), kProperties[index], true, value, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
  if (set.status == STATUS_PENDING) {
    seq_->Fail(c.where, "not answered");
  } else if (undisturbed && seq_->Undisturbed() && set.status != STATUS_SUCCESS &&
             set.status != STATUS_INVALID_PARAMETER) {
    seq_->Fail(c.where, Str("set ", value, " answered ", StatusText(set.status)));
  }
}

// The frame size a stream property reports is the picture size of the format in force.
void HostileTest::StreamProperty(Client& c, const Step& s) {
  std::shared_lock stream(seq_->streamLock);
  if (!Host().StreamOpen(0)) return;
  const bool framing = s.p[0] % 2 != 0;
  KSALLOCATOR_FRAMING allocator{};
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  const FormatBook::Window window = seq_->book.Begin();
  sc::RequestPtr r = framing
      ? Host().GetProperty(0, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, allocator)
      : Host().GetProperty(0, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, dropped);
  const std::vector<VideoFormat> formats = seq_->book.End(window);
  Answered(r, c.where);
  if (!r->Completed()) return;
  if (r->Status() != STATUS_SUCCESS) {
    seq_->Fail(c.where, "answered " + StatusText(r->Status()) + " on an open stream");
    return;
  }
  const ULONG size = framing ? allocator.FrameSize : dropped.AverageFrameSize;
  if (std::none_of(formats.begin(), formats.end(), [&](const VideoFormat& f) { return f.image == size; })) {
    seq_->Fail(c.where, Str("reports frames of ", size, " bytes; the format is ",
                            formats.empty() ? "?" : formats.front().Name()));
  }
  if (!framing && (dropped.PictureNumber < 0 || dropped.DropCount < 0)) {
    seq_->Fail(c.where, Str("picture ", dropped.PictureNumber, ", dropped ", dropped.DropCount));
  }
}

// ---- Device events.

std::string DescribeEvent(const Event& e) {
  const char* name = NameOf(kEventKinds, e.kind);
  switch (e.kind) {
    case EventKind::Busy:
    case EventKind::BusyForever:
    case EventKind::Fail:
    case EventKind::Stall:
    case EventKind::Short:
    case EventKind::Timeout: {
      const FaultTarget& t = kFaultTargets[e.p[0] % std::size(kFaultTargets)];
      if (t.request == camsim::usbcam::kAnyRequest) return Str(name, " on any vendor request");
      return Str(name, " on ", t.standard ? "standard" : "vendor", " request ",
                 Hex(static_cast<uint64_t>(t.request), 2));
    }
    case EventKind::FailTransfer:
    case EventKind::PacketError:
    case EventKind::ShortPacket:
    case EventKind::Oversize:
    case EventKind::StreamUnplug:
    case EventKind::Button:
      return Str(name, " after ", e.p[0] % 3, " frames");
    default:
      return name;
  }
}

void HostileTest::RunEvents() {
  Sequence& q = *seq_;
  for (size_t i = 0; i < q.events.size(); ++i) {
    const Event& e = q.events[i];
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(e.delayMs);
    while (Clock::now() < due && !q.stepsDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (q.stepsDone.load() || q.unplugged.load() || q.abandon.load()) return;
    stats_.Count(stats_.events, NameOf(kEventKinds, e.kind));
    const std::string where = Str("event ", i, " (", DescribeEvent(e), ")");
    if (settings_.verbose) fprintf(stderr, "hostile: %s\n", where.c_str());
    q.Fired(Str(where, " at ", Fixed(1000 * SecondsSince(q.start), 0), " ms"));
    Activity a(*dog_, kEventSlot, where);
    Fire(e);
  }
}

void HostileTest::Fire(const Event& e) {
  Sequence& q = *seq_;
  auto streamFault = [&](StreamFault::Kind kind) {
    StreamFault f;
    f.kind = kind;
    f.afterFrames = static_cast<int>(e.p[0] % 3);
    f.packet = e.p[1] % 4;
    f.length = e.p[2] % 2 ? 0 : 8 * (1 + e.p[2] % 8);
    f.frames = 1 + static_cast<int>(e.p[2] % 3);
    if (!Camera().Stream().ArmFault(f)) q.Fail("device event", "the camera refused a stream fault");
  };
  auto controlFault = [&](Fault::Kind kind, int times) {
    const FaultTarget& t = kFaultTargets[e.p[0] % std::size(kFaultTargets)];
    // Marked before it is armed: a read-back begun before can no longer pass for undisturbed.
    q.controlFaultsArmed = true;
    ++q.faultEpoch;
    Camera().ArmFault(MakeFault(kind, t.request, times, e.p[2] % 6, 0, t.standard));
  };
  const int times = 1 + static_cast<int>(e.p[1] % 3);
  switch (e.kind) {
    case EventKind::FailTransfer: streamFault(StreamFault::Kind::FailTransfer); break;
    case EventKind::PacketError: streamFault(StreamFault::Kind::PacketError); break;
    case EventKind::ShortPacket: streamFault(StreamFault::Kind::ShortPacket); break;
    case EventKind::Oversize: streamFault(StreamFault::Kind::Oversize); break;
    case EventKind::Button: streamFault(StreamFault::Kind::Button); break;
    case EventKind::StreamUnplug:
      q.streamUnplugArmed = true;
      streamFault(StreamFault::Kind::Unplug);
      break;
    case EventKind::Busy: controlFault(Fault::Kind::Busy, 1 + static_cast<int>(e.p[1] % 5)); break;
    case EventKind::BusyForever:
      q.busyForever = true;
      controlFault(Fault::Kind::Busy, -1);
      break;
    case EventKind::Fail: controlFault(Fault::Kind::Fail, times); break;
    case EventKind::Stall: controlFault(Fault::Kind::Stall, times); break;
    case EventKind::Short: controlFault(Fault::Kind::Short, times); break;
    case EventKind::Timeout: controlFault(Fault::Kind::Timeout, 1 + times % 2); break;
    case EventKind::ClearFaults:
      // A camera busy for ever stays so until the steps are over.
      if (q.busyForever.load()) break;
      Camera().ClearFaults();
      q.controlFaultsArmed = false;
      ++q.faultEpoch;
      break;
    case EventKind::Unplug:
      q.unplugged = true;
      Usb().Unplug();
      break;
    case EventKind::DisablePort:
      q.portDisabled = true;
      Usb().DisablePort();
      break;
  }
}

// ---- Checks.

// A synchronous request came back, with a status.
void HostileTest::Answered(const sc::RequestPtr& r, const std::string& where) {
  if (!r->Completed()) {
    seq_->Fail(where, "not answered within the host's hang guard");
  } else if (r->Status() == STATUS_PENDING) {
    seq_->Fail(where, "answered with STATUS_PENDING");
  }
}

// A picture of the camera's scene has no row without a single lit byte: an empty row was never
// written.
bool WholePicture(const std::vector<uint8_t>& data, const VideoFormat& f) {
  if (data.size() < f.image || f.rowBytes == 0) return false;
  for (size_t at = 0; at + f.rowBytes <= f.image; at += f.rowBytes) {
    const auto row = data.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = row + static_cast<std::ptrdiff_t>(f.rowBytes);
    if (std::all_of(row, end, [](uint8_t b) { return b == 0; })) return false;
  }
  return true;
}

// A read answered once, with a status; with a picture only on success, and then a whole picture
// of a format in force while the read was sent.
bool HostileTest::CheckRead(const ReadRecord& r) {
  if (!r.request->Completed()) return false;
  const NTSTATUS status = r.request->Status();
  const ULONG used = r.request->DataUsed();
  if (status == STATUS_PENDING) {
    seq_->Fail(r.where, "a read was answered with STATUS_PENDING");
  } else if (!NT_SUCCESS(status) || used == 0) {
    if (used != 0) seq_->Fail(r.where, Str("a failed read (", StatusText(status), ") claims ", used, " bytes"));
    std::lock_guard lock(stats_.mu);
    ++(NT_SUCCESS(status) ? stats_.readsEmpty : stats_.readsFailed);
  } else {
    std::string sent;
    for (const VideoFormat& f : r.formats) sent += (sent.empty() ? "" : " or ") + f.Name();
    const auto ofSize = [&](const VideoFormat& f) { return f.image == used; };
    const auto whole = [&](const VideoFormat& f) { return f.image == used && WholePicture(r.request->Buffer(), f); };
    const std::string delivered = Str("a read of ", r.buffer, " bytes delivered ", used, " bytes");
    if (std::none_of(r.formats.begin(), r.formats.end(), ofSize)) {
      seq_->Fail(r.where, Str(delivered, ", sent with ", sent));
    } else if (std::none_of(r.formats.begin(), r.formats.end(), whole)) {
      seq_->Fail(r.where, Str(delivered, " of ", sent, " with rows never written"));
    }
    std::lock_guard lock(stats_.mu);
    ++stats_.readsWithPicture;
  }
  return true;
}

void HostileTest::CheckReads(Client& c) {
  c.reads.erase(std::remove_if(c.reads.begin(), c.reads.end(), [&](const ReadRecord& r) { return CheckRead(r); }),
                c.reads.end());
}

// Every read comes back soon, `when` the test waits for them.
void HostileTest::WaitForReads(std::vector<Client>& clients, const char* when) {
  const Clock::time_point start = Clock::now();
  for (Client& c : clients) {
    for (CheckReads(c); !c.reads.empty() && SecondsSince(start) < kSettleSeconds; CheckReads(c)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const ReadRecord& r : c.reads) seq_->Fail(r.where, Str("the read is still pending ", when));
    c.reads.clear();
  }
}

// The end of every sequence, and its checks: a willing camera again, stop, close, uninitialise,
// unplug; nothing pending, every request answered once, everything the driver held given back.
void HostileTest::Finish(std::vector<Client>& clients) {
  Sequence& q = *seq_;
  auto step = [&](const char* what, const std::function<void()>& body) {
    Activity a(*dog_, kMainSlot, Str("teardown: ", what));
    body();
  };
  auto mustSucceed = [&](const char* what, NTSTATUS status) {
    if (status != STATUS_SUCCESS) q.Fail("teardown", Str(what, " answered ", StatusText(status)));
  };
  if (camera_ != nullptr) {
    step("clear the camera's faults", [&] {
      Camera().ClearFaults();
      Camera().Stream().ClearFaults();
    });
  }
  if (host_ != nullptr && Host().StreamOpen(0)) {
    // The driver completes a read sent to a stopped stream at once: one still pending slipped
    // past a stop.
    if (q.book.Stopped()) WaitForReads(clients, "while the stream is stopped");
    step("stop", [&] { mustSucceed("stop", Host().SetState(0, KSSTATE_STOP)->Status()); });
    WaitForReads(clients, "after the stop");
    step("close", [&] { mustSucceed("close", Host().CloseStream(0)->Status()); });
  }
  WaitForReads(clients, "with the stream closed");
  auto flush = [] {
    km::FlushWorkItems();
    km::FlushDpcs();
  };
  step("flush work items and DPCs", flush);
  if (host_ != nullptr) {
    if (const size_t pending = Host().Outstanding(); pending != 0) {
      q.Fail("teardown", Str(pending, " requests pending with the stream closed and the driver idle"));
      Host().CheckOutstanding();  // names them in the fault report
    }
    if (initialised_) step("uninitialise", [&] { mustSucceed("uninitialise", Uninitialize()); });
    step("flush work items and DPCs", flush);
    host_->OnCompletion(nullptr);
    if (const std::string report = Host().FaultReport(); !report.empty()) q.Fail("stream class host", report);
  }
  if (gate_ != nullptr) {
    std::lock_guard lock(gate_->mu);
    gate_->usb = nullptr;
  }
  {
    std::lock_guard lock(q.cameraMu);
    q.camera.reset();
  }
  step("unplug", [&] {
    host_.reset();
    usb_.reset();
    reaper_.Take(std::move(camera_));
  });
  if (km::Pool(ZRCAP_POOL_TAG).liveBlocks != 0) {
    q.Fail("device gone", "the driver's pool is not empty:\n" + km::PoolLeakReport(ZRCAP_POOL_TAG));
  }
}

void HostileTest::Report(const std::vector<std::string>& failures) {
  const Sequence& q = *seq_;
  std::string seeds;
  for (uint64_t s : q.clientSeeds) {
    seeds += ' ';  // appended apart: GCC 12 at -O3 takes " " + string for an overlapping copy
    seeds += Hex(s, 16);
  }
  std::string text = Str("sequence ", q.seed, " failed (", q.setup, "; client seeds", seeds, ", event seed ",
                         Hex(q.eventSeed, 16), "):\n");
  constexpr size_t kShown = 20;
  for (size_t i = 0; i < failures.size() && i < kShown; ++i) text += "  " + failures[i] + "\n";
  if (failures.size() > kShown) text += Str("  ... and ", failures.size() - kShown, " more\n");
  if (!q.fired.empty()) {
    text += "device events:";
    for (const std::string& e : q.fired) text += " [" + e + "]";
    text += "\n";
  }
  ADD_FAILURE() << text << "replay: " << Replay(q.seed);
}

bool HostileTest::RunSequence(uint64_t seed) {
  seq_ = std::make_unique<Sequence>();
  Sequence& q = *seq_;
  q.seed = seed;
  const Rig rig = Plan();
  SetReplay(Replay(seed));
  km::RegClear();
  km::ClearTrace();
  dog_->Begin(Replay(seed), [&q] {
    q.abandon = true;
    {
      std::lock_guard lock(q.cameraMu);
      if (q.camera != nullptr) {
        q.camera->ClearFaults();
        q.camera->Stream().ClearFaults();
      }
    }
    constexpr size_t kTraceLines = 60;
    const std::vector<std::string> trace = km::TraceLines();
    std::string text = "device events so far:";
    {
      std::lock_guard lock(q.failMu);
      for (const std::string& e : q.fired) text += " [" + e + "]";
    }
    // The last lines, each once: a pass that repeats itself would fill them all.
    std::vector<std::string> last;
    for (auto line = trace.rbegin(); line != trace.rend() && last.size() < kTraceLines; ++line) {
      if (std::find(last.begin(), last.end(), *line) == last.end()) last.push_back(*line);
    }
    text += "\nthe driver's last distinct trace lines:\n";
    for (auto line = last.rbegin(); line != last.rend(); ++line) text += "  " + *line + "\n";
    return text;
  });
  if (settings_.verbose) fprintf(stderr, "hostile: sequence %s: %s\n", Str(seed).c_str(), q.setup.c_str());
  const int racesBefore = gRaceReports.load();

  std::vector<Client> clients(q.plans.size());
  Clock::time_point phase = Clock::now();
  if (Start(rig)) {
    stats_.Time("start", phase);
    phase = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i].index = static_cast<int>(i);
      threads.emplace_back([this, &c = clients[i]] { RunClient(c); });
    }
    std::thread events([this] { RunEvents(); });
    for (std::thread& t : threads) t.join();
    q.stepsDone = true;
    events.join();
    stats_.Time("steps", phase);
    phase = Clock::now();
  }
  Finish(clients);
  stats_.Time("finish", phase);
  dog_->End();

  std::vector<std::string> failures = q.failures;
  if (const std::string hangs = dog_->Hangs(); !hangs.empty()) failures.insert(failures.begin(), hangs);
  if (const int races = gRaceReports.load() - racesBefore; races > 0) {
    failures.push_back(Str("ThreadSanitizer reported ", races, " races during the sequence"));
  }
  if (failures.empty()) return true;
  Report(failures);
  return false;
}

// The camera encodes its pictures slowly and keeps them for every camera of the process. The
// first pictures at the two camera sizes most formats use are made before the first sequence,
// so that a sequence replayed alone meets the camera much as it was in the suite.
void HostileTest::WarmUp() {
  constexpr uint64_t kPictures[] = {6, 3};  // at 320 and at 640 wide
  constexpr auto kWarmLimit = std::chrono::minutes(2);
  Ready();
  const std::vector<VideoFormat> formats = OfferedFormats(*Host().StreamInfo(0));
  for (size_t size = 0; size < std::size(kPictures); ++size) {
    const LONG width = size == 0 ? 320 : 640;
    auto f = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& g) {
      return !g.iyuv && g.width == width && g.height == width * 3 / 4;
    });
    ASSERT_NE(f, formats.end()) << "no RGB24 format " << width << " wide";
    ASSERT_EQ(Host().OpenStream(0, &f->data, sizeof(f->data))->Status(), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
    uint64_t pictures = 0;
    const Clock::time_point limit = Clock::now() + kWarmLimit;
    while (pictures < kPictures[size] && Clock::now() < limit) {
      sc::RequestPtr r = Host().Read(0, f->image);
      r->Wait();
      pictures += r->Completed() && NT_SUCCESS(r->Status()) && r->DataUsed() == f->image ? 1 : 0;
    }
    EXPECT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    EXPECT_EQ(DriverTest::Close(), STATUS_SUCCESS);
    EXPECT_EQ(pictures, kPictures[size]) << "the camera's first pictures of " << f->Name() << " did not come";
  }
}

TEST_F(HostileTest, RandomClientsAndDeviceEvents) {
  ASSERT_EQ(ReadSettings(&settings_), "");
  const Clock::time_point warm = Clock::now();
  WarmUp();
  DriverTest::TearDown();
  ASSERT_FALSE(HasFailure());
  dog_ = std::make_unique<Watchdog>(settings_.stepSeconds, kSequenceSeconds);
  const std::string length =
      settings_.minutes > 0 ? Str(settings_.minutes, " minutes") : Str(settings_.sequences, " sequences");
  const std::string skip = settings_.skip.empty() ? "" : ", skipping " + settings_.SkipList();
  printf("hostile: seed %s, %s%s (warm-up %s s)\n", Str(settings_.seed).c_str(), length.c_str(), skip.c_str(),
         Fixed(SecondsSince(warm), 1).c_str());
  fflush(stdout);

  const Clock::time_point start = Clock::now();
  int run = 0, failed = 0;
  while ((failed == 0 || settings_.keepGoing) &&
         (settings_.minutes > 0 ? SecondsSince(start) < settings_.minutes * 60 : run < settings_.sequences)) {
    if (!RunSequence(settings_.seed + static_cast<uint64_t>(run))) ++failed;
    ++run;
  }
  const double seconds = SecondsSince(start);
  printf("hostile: %d sequences (%d failed) in %s s, %s ms per sequence\n%s", run, failed, Fixed(seconds, 1).c_str(),
         Fixed(1000 * seconds / run, 1).c_str(), stats_.Summary().c_str());
  dog_.reset();

  // A run long enough must have exercised what it checks.
  if (failed != 0 || run < kCoverageSequences) return;
  EXPECT_GT(stats_.readsWithPicture, 0u) << "no read ever got a picture: the picture checks checked nothing";
  if (!settings_.Skipped("format") && !settings_.Skipped(kFormatWhileRunning)) {
    EXPECT_TRUE(std::any_of(stats_.formatAnswers.begin(), stats_.formatAnswers.end(),
                            [](const auto& entry) { return entry.first.rfind("RUN", 0) == 0; }))
        << "no format change ever met a running stream";
  }
  for (const auto& k : kEventKinds) {
    if (!settings_.Skipped(k.name)) {
      EXPECT_GT(stats_.events[k.name], 0u) << k.name << " never happened";
    }
  }
}

}  // namespace
}  // namespace drvtest
