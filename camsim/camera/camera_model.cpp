/*
 * Keeps the simulated camera's state under lock_: pictures, connection, the armed transfer,
 * injected faults and serial settings. Pictures come in through Shoot or Store, which both end in
 * StoreEncoded, and go out through Picture or through ArmTransfer followed by ReadTransfer. New
 * pictures are encoded with lock_ released, so what was read before is checked again afterwards.
 * Listeners are also called unlocked. A second lock, preparerLock_, guards the thread that encodes
 * the next shot ahead of time.
 */
#include "camera_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "zr_encoder.h"
#include "zr_transport.h"

namespace camsim::camera {
namespace {

constexpr int kStoreQuality = 2;
constexpr std::size_t kSerialLogRecords = 4096;

}  // namespace

// The source is kept at stream size with no mirroring applied here, so that Current can encode it
// again for the other mirror setting. A failed encoding leaves `transport` empty, which
// StoreEncoded and PrepareShot take as failure.
StoredPicture EncodeStoredPicture(const RgbImage& source, StillSize size, bool mirror) {
  StoredPicture picture;
  picture.size = size;
  picture.mirror = mirror;
  picture.information = StillInformationByte(size, kStoreQuality, BlockLayout::Yuv420);
  const FrameSize frame = StillStreamSize(size);
  picture.source = source.width == frame.width && source.height == frame.height
                       ? source
                       : Resize(source, frame.width, frame.height);
  EncodeOptions options;
  options.width = frame.width;
  options.height = frame.height;
  options.quality = kStoreQuality;
  options.mirror = mirror;
  std::vector<std::uint8_t> stream;
  if (EncodePicture(picture.source, options, stream) == EncodeError::None) picture.transport = PackStillPicture(stream);
  return picture;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// plugged_ and speed_ read options_, since the parameter has been moved from; options_ must
// therefore be declared before them, as members are initialised in declaration order.
CameraModel::CameraModel(Options options)
    : options_(std::move(options)), plugged_(options_.plugged), speed_(options_.speed) {}

// Waits for a running preparation, which uses this object. PrepareShot takes lock_ and not
// preparerLock_, so it can finish while the join holds preparerLock_.
CameraModel::~CameraModel() {
  std::lock_guard guard(preparerLock_);
  if (preparer_.joinable()) preparer_.join();
}

// Call with lock_ held, as it reads shots_. Sizes repeat in order: with two listed, shots 0, 1, 2
// get the first, the second, the first.
StillSize CameraModel::NextShotSize() const {
  const auto& sizes = options_.shotSizes;
  return sizes.empty() ? StillSize::Vga : sizes[static_cast<std::size_t>(shots_) % sizes.size()];
}

// The shutter's picture number n at its size; an empty transport when there is no scene.
StoredPicture CameraModel::EncodeShot(int n, StillSize size, bool mirror) const {
  // Runs without lock_, on the preparer thread as well as on callers' threads, so two calls to the
  // scene source can overlap.
  const FrameSize frame = StillStreamSize(size);
  const RgbImage scene = options_.scenes(n, frame.width, frame.height);
  return scene.Valid() ? EncodeStoredPicture(scene, size, mirror) : StoredPicture{};
}

// Reserves a shot number under lock_, then uses the prepared picture or encodes one unlocked, and
// leaves storing to StoreEncoded. A full store returns before the number is taken; an encoding
// that fails has used its number up.
CameraModel::StoreResult CameraModel::Shoot() {
  int n;
  StillSize size;
  bool mirror;
  std::optional<StoredPicture> picture;
  {
    std::unique_lock guard(lock_);
    // The picture being prepared is nearer to done than one started now.
    preparedCv_.wait(guard, [this] { return preparingFor_ != shots_; });
    if (static_cast<int>(pictures_.size()) >= options_.limit) return StoreResult::Full;
    size = NextShotSize();
    mirror = mirror_;
    if (prepared_ && preparedFor_ == shots_) picture = std::move(prepared_);
    // Moving out of an optional leaves it engaged, so it has to be reset; this also drops a
    // picture prepared for another number.
    prepared_.reset();
    n = shots_++;
  }
  // A prepared picture may have an older mirror setting; Current encodes it again when it is next
  // used.
  return StoreEncoded(picture ? std::move(*picture) : EncodeShot(n, size, mirror));
}

// Claims the next shot number in preparingFor_, encodes without the lock and publishes the result
// if that number is still next. When another thread has the claim it returns at once, so a return
// doesn't mean that a picture is ready.
void CameraModel::PrepareShot() {
  int n;
  StillSize size;
  bool mirror;
  {
    std::lock_guard guard(lock_);
    if ((prepared_ && preparedFor_ == shots_) || preparingFor_ == shots_) return;
    n = shots_;
    preparingFor_ = n;
    size = NextShotSize();
    mirror = mirror_;
  }
  StoredPicture picture = EncodeShot(n, size, mirror);
  {
    std::lock_guard guard(lock_);
    // Cleared even when the encoding gave nothing, or a Shoot waiting for this number would go on
    // waiting.
    preparingFor_ = -1;
    if (shots_ == n && !picture.transport.empty()) {
      prepared_ = std::move(picture);
      preparedFor_ = n;
    }
  }
  preparedCv_.notify_all();
}

// Starts the preparation on a thread and returns without waiting for it; calls made while it runs
// start no second one.
void CameraModel::PrepareShotSoon() {
  {
    std::lock_guard guard(lock_);
    if (prepared_ && preparedFor_ == shots_) return;
  }
  std::lock_guard guard(preparerLock_);
  if (preparing_) return;
  // A thread that has finished is still joinable, and assigning over a joinable std::thread ends
  // the program.
  if (preparer_.joinable()) preparer_.join();
  preparing_ = true;
  preparer_ = std::thread([this] {
    PrepareShot();
    preparing_ = false;
  });
}

CameraModel::StoreResult CameraModel::Store(const RgbImage& source) {
  if (!source.Valid()) return StoreResult::Failed;
  StillSize size = StillSize::Vga;
  for (StillSize s : {StillSize::Qvga, StillSize::Svga}) {
    const FrameSize f = StillStreamSize(s);
    if (f.width == source.width && f.height == source.height) size = s;
  }
  if (Full()) return StoreResult::Full;
  return StoreEncoded(EncodeStoredPicture(source, size, Mirror()));
}

CameraModel::StoreResult CameraModel::StoreEncoded(StoredPicture picture) {
  if (picture.transport.empty()) return StoreResult::Failed;
  int index;
  std::function<void(int, const StoredPicture&)> listener;
  {
    std::lock_guard guard(lock_);
    // Checked again because the encoding ran unlocked and another picture may have taken the last
    // place.
    if (static_cast<int>(pictures_.size()) >= options_.limit) return StoreResult::Full;
    index = static_cast<int>(pictures_.size());
    // Stored as a copy: the listener below gets the local one, which an erase on another thread
    // can't remove.
    pictures_.push_back(picture);
    listener = storeListener_;
  }
  if (listener) listener(index, picture);
  return StoreResult::Stored;
}

int CameraModel::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(pictures_.size());
}

int CameraModel::Limit() const {
  std::lock_guard guard(lock_);
  return options_.limit;
}

void CameraModel::SetLimit(int limit) {
  std::lock_guard guard(lock_);
  options_.limit = std::max(limit, 0);
}

bool CameraModel::Full() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(pictures_.size()) >= options_.limit;
}

bool CameraModel::EraseLast() {
  std::lock_guard guard(lock_);
  if (pictures_.empty()) return false;
  pictures_.pop_back();
  return true;
}

void CameraModel::EraseAll() {
  std::lock_guard guard(lock_);
  pictures_.clear();
}

std::optional<StoredPicture> CameraModel::Picture(int index) {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(pictures_.size())) return std::nullopt;
  return Current(static_cast<std::size_t>(index));
}

bool CameraModel::Mirror() const {
  std::lock_guard guard(lock_);
  return mirror_;
}

void CameraModel::SetMirror(bool mirror) {
  std::lock_guard guard(lock_);
  if (mirror == mirror_) return;
  mirror_ = mirror;
}

// Pictures are brought in line with the mirror flag when they are next used, so that changing
// the flag costs nothing up front.
StoredPicture& CameraModel::Current(std::size_t index) {
  StoredPicture& p = pictures_[index];
  // Needs lock_ held and an index in range. The encoding runs under the lock, so the first use of
  // a picture after a mirror change holds up other calls.
  if (p.mirror != mirror_) p = EncodeStoredPicture(p.source, p.size, mirror_);
  return p;
}

void CameraModel::SetStoreListener(std::function<void(int, const StoredPicture&)> listener) {
  std::lock_guard guard(lock_);
  storeListener_ = std::move(listener);
}

bool CameraModel::Plugged() const {
  std::lock_guard guard(lock_);
  return plugged_;
}

// Raises the generation on unplugging, not on plugging in, so handles opened before stay refused
// after the camera is back. Setting the present state again tells no listener.
void CameraModel::SetPlugged(bool plugged) {
  {
    std::lock_guard guard(lock_);
    if (plugged_ == plugged) return;
    if (!plugged) {
      ++generation_;
      transferIndex_ = -1;
      transfer_.clear();
    }
    plugged_ = plugged;
  }
  NotifyConnection();
}

int CameraModel::AddConnectionListener(ConnectionListener listener) {
  std::lock_guard guard(lock_);
  connectionListeners_.emplace_back(nextListenerId_, std::move(listener));
  return nextListenerId_++;
}

void CameraModel::RemoveConnectionListener(int id) {
  std::lock_guard guard(lock_);
  std::erase_if(connectionListeners_, [id](const auto& entry) { return entry.first == id; });
}

void CameraModel::NotifyConnection() {
  std::vector<std::pair<int, ConnectionListener>> listeners;
  bool plugged;
  CameraMode mode;
  {
    std::lock_guard guard(lock_);
    // Calling a copy outside the lock lets a listener add or remove listeners; one removed
    // meanwhile may still get this call.
    listeners = connectionListeners_;
    plugged = plugged_;
    mode = mode_;
  }
  for (const auto& [id, listener] : listeners) listener(plugged, mode);
}

std::uint64_t CameraModel::PlugGeneration() const {
  std::lock_guard guard(lock_);
  return generation_;
}

CameraMode CameraModel::Mode() const {
  std::lock_guard guard(lock_);
  return mode_;
}

void CameraModel::SetMode(CameraMode mode) {
  {
    std::lock_guard guard(lock_);
    if (mode == mode_) return;
    // Switching modes re-enumerates the device: still handles opened before are gone.
    ++generation_;
    transferIndex_ = -1;
    transfer_.clear();
    mode_ = mode;
  }
  NotifyConnection();
}

bool CameraModel::StillInterfacePresent() const {
  std::lock_guard guard(lock_);
  return plugged_ && mode_ == CameraMode::Still;
}

// Takes a copy of the picture's bytes, so a later erase doesn't disturb the transfer, and replaces
// an unfinished one. A bad index leaves the current transfer as it was.
bool CameraModel::ArmTransfer(int index) {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(pictures_.size())) return false;
  transferIndex_ = index;
  transfer_ = Current(static_cast<std::size_t>(index)).transport;
  transferPos_ = 0;
  return true;
}

std::optional<std::vector<std::uint8_t>> CameraModel::ReadTransfer(std::uint32_t want) {
  std::lock_guard guard(lock_);
  if (transferIndex_ < 0) return std::nullopt;
  // A 100-byte picture read 64 at a time gives 64, then 36 bytes; handing out the last byte
  // disarms the transfer, so a third read returns nullopt.
  const std::size_t n = std::min<std::size_t>(want, transfer_.size() - transferPos_);
  std::vector<std::uint8_t> out(transfer_.begin() + static_cast<std::ptrdiff_t>(transferPos_),
                                transfer_.begin() + static_cast<std::ptrdiff_t>(transferPos_ + n));
  transferPos_ += n;
  if (transferPos_ >= transfer_.size()) {
    transferIndex_ = -1;
    transfer_.clear();
  }
  return out;
}

void CameraModel::SetBusy(int n) {
  std::lock_guard guard(lock_);
  busy_ = std::max(n, 0);
}

void CameraModel::SetStatusOverride(std::uint8_t status, int n) {
  std::lock_guard guard(lock_);
  status_ = status;
  statusCount_ = std::max(n, 0);
}

// Busy replies go first: SetBusy(2) with SetStatusOverride(5, 1) gives 1, 1, 5 and then nothing.
std::optional<std::uint8_t> CameraModel::TakeStatusOverride() {
  std::lock_guard guard(lock_);
  if (busy_ > 0) {
    --busy_;
    return std::uint8_t{1};
  }
  if (statusCount_ > 0) {
    --statusCount_;
    return status_;
  }
  return std::nullopt;
}

void CameraModel::SetFullFault(bool on) {
  std::lock_guard guard(lock_);
  fullFault_ = on;
}

bool CameraModel::FullFault() const {
  std::lock_guard guard(lock_);
  return fullFault_;
}

void CameraModel::SetSizeField(std::uint32_t value) {
  std::lock_guard guard(lock_);
  sizeField_ = value;
}

std::optional<std::uint32_t> CameraModel::TakeSizeField() {
  std::lock_guard guard(lock_);
  return std::exchange(sizeField_, std::nullopt);
}

void CameraModel::SetInfoByte(std::uint8_t value) {
  std::lock_guard guard(lock_);
  infoByte_ = value;
}

std::optional<std::uint8_t> CameraModel::TakeInfoByte() {
  std::lock_guard guard(lock_);
  return std::exchange(infoByte_, std::nullopt);
}

void CameraModel::SetPipeFault(PipeFault fault) {
  std::lock_guard guard(lock_);
  pipeFault_ = fault;
}

PipeFault CameraModel::TakePipeFault() {
  std::lock_guard guard(lock_);
  return std::exchange(pipeFault_, PipeFault{});
}

void CameraModel::SetFailIoctl(int n) {
  std::lock_guard guard(lock_);
  failIoctl_ = std::max(n, 0);
}

bool CameraModel::TakeIoctlFailure() {
  std::lock_guard guard(lock_);
  if (failIoctl_ == 0) return false;
  --failIoctl_;
  return true;
}

void CameraModel::NoteControlRequest(std::span<const std::uint8_t> input) {
  std::lock_guard guard(lock_);
  ++controlRequests_;
  lastControl_.assign(input.begin(), input.end());
}

std::uint64_t CameraModel::ControlRequests() const {
  std::lock_guard guard(lock_);
  return controlRequests_;
}

std::vector<std::uint8_t> CameraModel::LastControlInput() const {
  std::lock_guard guard(lock_);
  return lastControl_;
}

void CameraModel::ResetCounters() {
  std::lock_guard guard(lock_);
  controlRequests_ = 0;
  lastControl_.clear();
}

int CameraModel::Speed() const {
  std::lock_guard guard(lock_);
  return speed_;
}

void CameraModel::SetSpeed(int bps) {
  std::lock_guard guard(lock_);
  speed_ = bps;
}

SerialBehaviour CameraModel::Behaviour() const {
  std::lock_guard guard(lock_);
  return behaviour_;
}

void CameraModel::SetBehaviour(SerialBehaviour behaviour) {
  std::lock_guard guard(lock_);
  behaviour_ = behaviour;
}

void CameraModel::SetLiveLength(std::uint32_t length) {
  std::lock_guard guard(lock_);
  liveLength_ = length;
}

std::optional<std::uint32_t> CameraModel::TakeLiveLength() {
  std::lock_guard guard(lock_);
  return std::exchange(liveLength_, std::nullopt);
}

// Makes a bottom-up BGR frame from the next shot's scene, shifted sideways by the number of
// captures. The scaled scene is cached per shot number, so frames between shots need no new
// scaling.
std::vector<std::uint8_t> CameraModel::LiveFrame() {
  int n;
  StillSize size;
  RgbImage shrunk;
  std::uint32_t captures;
  {
    std::lock_guard guard(lock_);
    n = shots_;
    size = NextShotSize();
    if (liveSceneFor_ == n) shrunk = liveScene_;
    captures = liveCaptures_;
  }
  if (!shrunk.Valid()) {
    // The scene at the size the shutter prepares it, which the scene source has made already.
    const FrameSize frame = StillStreamSize(size);
    const RgbImage scene = options_.scenes(n, frame.width, frame.height);
    shrunk = scene.Valid() ? Resize(scene, kLiveFrameWidth, kLiveFrameHeight) : RgbImage{};
    if (!shrunk.Valid()) {
      // Without a scene the frame is black, and is cached for this shot like a real one.
      shrunk = RgbImage{kLiveFrameWidth, kLiveFrameHeight, std::vector<std::uint8_t>(kLiveFrameBytes)};
    }
    std::lock_guard guard(lock_);
    liveScene_ = shrunk;
    liveSceneFor_ = n;
  }
  // Reducing the capture count first keeps the product small. With a width of 160 and a step of 4,
  // say, capture 50 gives 200 % 160 = 40.
  const int pan = static_cast<int>(captures % kLiveFrameWidth) * kLivePanStep % kLiveFrameWidth;
  std::vector<std::uint8_t> frame(kLiveFrameBytes);
  for (int row = 0; row < kLiveFrameHeight; ++row) {
    const std::size_t y = static_cast<std::size_t>(kLiveFrameHeight - 1 - row);  // bottom row first
    for (int x = 0; x < kLiveFrameWidth; ++x) {
      const std::size_t from = (y * kLiveFrameWidth + static_cast<std::size_t>((x + pan) % kLiveFrameWidth)) * 3;
      std::uint8_t* bgr = &frame[(static_cast<std::size_t>(row) * kLiveFrameWidth + static_cast<std::size_t>(x)) * 3];
      bgr[0] = shrunk.rgb[from + 2];
      bgr[1] = shrunk.rgb[from + 1];
      bgr[2] = shrunk.rgb[from];
    }
  }
  return frame;
}

// LiveFrame doesn't advance the pan itself, so reading twice with no capture between gives the
// same frame while the shot number stays.
void CameraModel::CaptureLiveFrame() {
  std::lock_guard guard(lock_);
  ++liveCaptures_;
}

void CameraModel::LogSerial(int speed, std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(lock_);
  // At the limit the oldest record makes room. Bytes 0A 1B at speed 9600 are logged as 9600:0a1b.
  if (serialLog_.size() >= kSerialLogRecords) serialLog_.erase(serialLog_.begin());
  serialLog_.push_back(std::to_string(speed) + ":" + HexBytes(bytes));
}

std::vector<std::string> CameraModel::SerialLog() const {
  std::lock_guard guard(lock_);
  return serialLog_;
}

void CameraModel::ClearSerialLog() {
  std::lock_guard guard(lock_);
  serialLog_.clear();
}

}  // namespace camsim::camera
