#include "video_stream.h"

#include <algorithm>
#include <cmath>

#include "scene.h"
#include "zr_encoder.h"
#include "zr_format.h"
#include "zr_transport.h"

namespace camsim::usbcam {

using usbmodel::IsoPacketReply;

namespace {

constexpr size_t kUnit = kUnitBytes;
constexpr uint8_t kKeyPressed = 4;
// Oversize frames run this far past the driver's limit, still inside its 152,400-byte buffer.
constexpr size_t kOversizeBytes = kMaxVideoFrameBytes + 1024;

int NextNumber(int number) { return number % 63 + 1; }

constexpr size_t kStoreKeys = 4;  // settings whose pictures are kept, the most recent first

// Never destroyed: a camera still streaming at exit may reach it.
std::mutex& StoreMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

VideoStream::VideoStream(double framesPerSecond, std::function<void(uint8_t)> pressKey)
    : pressKey_(std::move(pressKey)) {
  SetFrameRate(framesPerSecond);
}

VideoStream::~VideoStream() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void VideoStream::Wake() {
  // The thread starts with the first work: most cameras of a test run never stream.
  if (!worker_.joinable()) worker_ = std::thread([this] { Worker(); });
  work_.notify_all();
}

void VideoStream::SetFrameRate(double framesPerSecond) {
  std::lock_guard lock(mu_);
  period_ = framesPerSecond > 0 ? 1000.0 / framesPerSecond : 0;
}

bool VideoStream::ArmFault(const StreamFault& fault) {
  std::lock_guard lock(mu_);
  if (fault.kind == StreamFault::Kind::Unplug && !unplugHandler_) return false;
  armed_.push_back(fault);
  return true;
}

void VideoStream::ClearFaults() {
  std::lock_guard lock(mu_);
  armed_.clear();
  hits_.clear();
}

void VideoStream::SetUnplugHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  unplugHandler_ = std::move(handler);
}

void VideoStream::SetFrameListener(std::function<void(const SentFrame&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

StreamCounters VideoStream::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::optional<SentFrame> VideoStream::Frame(int number) const {
  if (number < 1 || number > 63) return std::nullopt;
  std::lock_guard lock(mu_);
  return sentFrames_[static_cast<size_t>(number)];
}

bool VideoStream::WaitForFrames(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return sent_.wait_for(lock, timeout, [&] { return counters_.framesSent >= count; });
}

// ---- encoding

std::optional<VideoStream::Key> VideoStream::KeyOf(const StreamSettings& s) {
  // The encoder's limits: whole macroblocks, at most 255 of them a side and 4096 in all.
  if (s.width == 0 || s.height == 0 || s.width % 16 != 0 || s.height % 16 != 0 || s.width / 16 > 255 ||
      s.height / 16 > 255 || (s.width / 16) * (s.height / 16) > 4096)
    return std::nullopt;
  Key key;
  key.width = s.width;
  key.height = s.height;
  key.qGain = static_cast<uint8_t>(std::min<int>(s.qGain, 7));
  key.mirror = (s.videoControlMode & 1) != 0;
  // The driver decodes sensor types 8 and 12 with the biomorphic tables.
  key.biomorphic = s.sensor == 8 || s.sensor == 12;
  return key;
}

VideoStream::Data VideoStream::Encode(const Key& key, int number) {
  EncodeOptions options;
  options.width = key.width;
  options.height = key.height;
  options.quality = key.qGain;
  options.mirror = key.mirror;
  options.frameNumber = number;
  options.biomorphicTables = key.biomorphic;
  auto out = std::make_shared<std::vector<uint8_t>>();
  if (EncodePicture(RenderScene(key.width, key.height, number), options, *out) != EncodeError::None) return nullptr;
  out->resize((out->size() + kUnit - 1) / kUnit * kUnit, 0xFF);
  // A unit that read as filler would vanish at the receiver and shift everything after it.
  for (size_t at = 0; at < out->size(); at += kUnit)
    if (IsFillerUnit(std::span<const uint8_t>(out->data() + at, kUnit))) return nullptr;
  return out;
}

std::vector<uint8_t> VideoStream::EncodeFrame(const StreamSettings& settings, int number) {
  std::optional<Key> key = KeyOf(settings);
  Data data = key && number >= 1 && number <= 63 ? Encode(*key, number) : nullptr;
  return data ? *data : std::vector<uint8_t>{};
}

std::deque<std::pair<VideoStream::Key, std::array<VideoStream::Data, 64>>>& VideoStream::Store() {
  static auto* store = new std::deque<std::pair<Key, std::array<Data, 64>>>;
  return *store;
}

VideoStream::Data VideoStream::Cached(const Key& key, int number) {
  std::lock_guard lock(StoreMutex());
  for (const auto& [k, pictures] : Store())
    if (k == key) return pictures[static_cast<size_t>(number)];
  return nullptr;
}

void VideoStream::Keep(const Key& key, int number, Data data) {
  std::lock_guard lock(StoreMutex());
  auto& store = Store();
  auto it = std::find_if(store.begin(), store.end(), [&](const auto& entry) { return entry.first == key; });
  if (it == store.end()) {
    if (store.size() == kStoreKeys) store.pop_back();
    it = store.insert(store.begin(), {key, {}});
  }
  it->second[static_cast<size_t>(number)] = std::move(data);
}

void VideoStream::Want(const Key& key, int number) {
  if (Cached(key, number)) return;
  for (const Job& job : jobs_)
    if (job.key == key && job.number == number) return;
  jobs_.push_back({key, number});
  Wake();
}

void VideoStream::Worker() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return stop_ || unplugDue_ || !jobs_.empty(); });
    if (stop_) return;
    if (unplugDue_) {
      unplugDue_ = false;
      std::function<void()> handler = unplugHandler_;
      lock.unlock();
      if (handler) handler();
      lock.lock();
      continue;
    }
    const Job job = jobs_.front();
    lock.unlock();
    Data data = Encode(job.key, job.number);
    // An empty picture marks a frame that cannot be sent, so the stream skips it.
    if (!data) data = std::make_shared<const std::vector<uint8_t>>();
    Keep(job.key, job.number, std::move(data));
    lock.lock();
    if (!jobs_.empty() && jobs_.front().key == job.key && jobs_.front().number == job.number) jobs_.pop_front();
  }
}

// ---- packets

void VideoStream::Restart(uint32_t frame) {
  dead_ = false;
  inFrame_ = false;
  waiting_ = false;
  nextNumber_ = 1;
  nextDue_ = frame;
  hits_.clear();
  sentFrames_.fill(std::nullopt);
}

// Opens the next frame when it is due and encoded; false while it is not.
bool VideoStream::StartFrame(const StreamSettings& settings, uint32_t frame,
                             std::vector<std::function<void()>>& after) {
  if (frame < nextDue_) return false;
  std::optional<Key> key = KeyOf(settings);
  if (!key) return false;
  if (!(*key == jobsKey_)) {
    jobsKey_ = *key;
    jobs_.clear();
  }
  Data data = Cached(*key, nextNumber_);
  if (data && data->empty()) {
    // Could not be encoded: skipped, the next number takes its place.
    counters_.refusedFrames++;
    nextNumber_ = NextNumber(nextNumber_);
    data = Cached(*key, nextNumber_);
  }
  if (!data) {
    if (!waiting_) counters_.lateFrames++;
    waiting_ = true;
    Want(*key, nextNumber_);
    return false;
  }
  waiting_ = false;

  // Faults armed for this frame; the others come one frame closer.
  hits_.clear();
  for (auto it = armed_.begin(); it != armed_.end();) {
    if (it->afterFrames-- > 0) {
      ++it;
      continue;
    }
    hits_.push_back(*it);
    it = armed_.erase(it);
  }
  bool oversize = false;
  for (auto it = hits_.begin(); it != hits_.end();) {
    if (it->kind == StreamFault::Kind::Oversize) {
      oversize = true;
    } else if (it->kind == StreamFault::Kind::Button) {
      buttonFrames_ = std::max(it->frames, 1) + 1;  // counted down below, this frame included
      if (pressKey_) after.push_back([press = pressKey_] { press(kKeyPressed); });
    } else {
      ++it;
      continue;
    }
    counters_.faultsApplied++;
    it = hits_.erase(it);
  }
  if (buttonFrames_ > 0 && --buttonFrames_ == 0 && pressKey_) after.push_back([press = pressKey_] { press(0); });
  if (oversize) {
    auto big = std::make_shared<std::vector<uint8_t>>(*data);
    big->resize(std::max(kOversizeBytes, big->size()), 0xA5);  // units that are neither filler nor a start
    data = std::move(big);
  }

  current_ = SentFrame{nextNumber_, data, settings, oversize, frame, 0};
  inFrame_ = true;
  cursor_ = 0;
  packetIndex_ = 0;
  counters_.framesStarted++;
  // The earliest start of the next frame: one period on, but never earlier than now, so a late
  // frame does not bring a burst after it.
  nextDue_ = std::max(nextDue_ + period_, static_cast<double>(frame));
  nextNumber_ = NextNumber(nextNumber_);
  Want(*key, nextNumber_);  // encoded while this one goes out
  return true;
}

IsoPacketReply VideoStream::SendPacket(std::span<uint8_t> packet, std::vector<std::function<void()>>& after) {
  const std::vector<uint8_t>& data = *current_.data;
  const size_t units = packet.size() / kUnit;
  size_t u = 0;
  auto filler = [&](size_t unit) { std::fill_n(packet.begin() + static_cast<std::ptrdiff_t>(unit * kUnit), kUnit, 0); };
  // Only the frame's first unit may open a packet looking like a frame start.
  if (cursor_ > 0 && LooksLikeFrameStart(std::span<const uint8_t>(data.data() + cursor_, kUnit))) filler(u++);
  for (; u < units && cursor_ < data.size(); ++u, cursor_ += kUnit)
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(cursor_), kUnit,
                packet.begin() + static_cast<std::ptrdiff_t>(u * kUnit));
  for (; u < units; ++u) filler(u);
  std::fill(packet.begin() + static_cast<std::ptrdiff_t>(units * kUnit), packet.end(), uint8_t{0xFF});
  const bool last = cursor_ >= data.size();
  IsoPacketReply reply{static_cast<uint32_t>(packet.size())};

  for (auto it = hits_.begin(); it != hits_.end();) {
    if (packetIndex_ < it->packet && !last) {
      ++it;
      continue;
    }
    using Kind = StreamFault::Kind;
    switch (it->kind) {
      case Kind::PacketError:
        reply.status = it->status;
        break;
      case Kind::ShortPacket: {
        uint32_t n = it->length != 0 ? it->length : static_cast<uint32_t>(units / 2 * kUnit);
        reply.length = std::clamp<uint32_t>(n, 1, static_cast<uint32_t>(packet.size()) - 1);
        break;
      }
      case Kind::FailTransfer:
        reply.status = USBD_SUCCESS(it->status) ? USBD_STATUS_DEV_NOT_RESPONDING : it->status;
        reply.failTransfer = true;
        break;
      case Kind::Unplug:
        reply = {};
        dead_ = true;
        unplugDue_ = true;
        Wake();
        break;
      default:
        break;
    }
    counters_.faultsApplied++;
    it = hits_.erase(it);
  }
  if (dead_) {
    inFrame_ = false;
    return {};
  }

  counters_.dataPackets++;
  packetIndex_++;
  current_.packets = packetIndex_;
  if (last) {
    inFrame_ = false;
    counters_.framesSent++;
    counters_.lastFrameNumber = current_.number;
    sentFrames_[static_cast<size_t>(current_.number)] = current_;
    sent_.notify_all();
    if (listener_) after.push_back([listener = listener_, done = current_] { listener(done); });
  }
  return reply;
}

IsoPacketReply VideoStream::Fill(const StreamSettings& settings, uint32_t frame, std::span<uint8_t> packet) {
  std::vector<std::function<void()>> after;  // calls out of the stream, made without its lock
  IsoPacketReply reply;
  {
    std::lock_guard lock(mu_);
    if (settings.streamStarts != seenStarts_) {
      seenStarts_ = settings.streamStarts;
      Restart(frame);
    }
    if (!settings.streaming || !settings.videoMode || dead_) {
      inFrame_ = false;
      return {};
    }
    // A packet must hold the frame's header unit and, after a filler unit, one more.
    if (packet.size() >= 2 * kUnit && (inFrame_ || StartFrame(settings, frame, after))) {
      reply = SendPacket(packet, after);
    } else {
      std::fill(packet.begin(), packet.end(), uint8_t{0});
      counters_.fillerPackets++;
      reply = {static_cast<uint32_t>(packet.size())};
    }
  }
  for (auto& call : after) call();
  return reply;
}

}  // namespace camsim::usbcam
