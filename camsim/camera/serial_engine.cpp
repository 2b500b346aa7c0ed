#include "serial_engine.h"

#include <algorithm>
#include <utility>

namespace camsim::camera {
namespace {

constexpr std::uint8_t kCount = 0xFA;
constexpr std::uint8_t kSetup = 0xFC;
constexpr std::uint8_t kShoot = 0xFD;
constexpr std::uint8_t kLive = 0xFE;
constexpr std::uint8_t kEraseLast = 0x10;
constexpr std::uint8_t kEraseAll = 0x11;
constexpr std::uint8_t kLiveOn = 0x00, kLiveOff = 0x01, kLiveFrame = 0x02, kLiveCapture = 0x03;

// The host purges and writes a whole request at once: a first byte left alone this long is a
// remnant, not the start of the next request.
constexpr std::chrono::milliseconds kPendingLifetime{200};
// The longest noise reply: FE 02 and a frame's 4-byte length.
constexpr std::size_t kGarbageBytes = 6;

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bool TwoByteRequest(std::uint8_t b) { return b == kSetup || b == kLive; }

}  // namespace

int SpeedOfCode(std::uint8_t code) {
  switch (code) {
    case 0x00: return 4800;
    case 0x01: return 9600;
    case 0x02: return 19200;
    case 0x03: return 38400;
    default: return 0;
  }
}

void SerialEngine::Settle(Clock::time_point now) {
  if (newSpeed_ && now >= settleUntil_) {
    model_.SetSpeed(*newSpeed_);
    newSpeed_.reset();
  }
}

SerialReply SerialEngine::Receive(std::span<const std::uint8_t> bytes, int hostSpeed, Clock::time_point now) {
  SerialReply reply;
  if (bytes.empty()) return reply;
  model_.LogSerial(hostSpeed, bytes);
  Settle(now);
  // Bytes at another speed arrive as noise the camera's receiver cannot frame.
  if (newSpeed_ || hostSpeed != model_.Speed()) {
    pending_.reset();
    return reply;
  }
  if (pending_ && now - pendingSince_ > kPendingLifetime) pending_.reset();

  const SerialBehaviour behaviour = model_.Behaviour();
  for (std::uint8_t b : bytes) {
    if (newSpeed_) break;  // the rest arrived while the camera was switching
    std::uint8_t first = b, second = 0;
    if (pending_) {
      first = *std::exchange(pending_, std::nullopt);
      second = b;
    } else if (TwoByteRequest(b)) {
      pending_ = b;
      pendingSince_ = now;
      continue;
    } else if (b != kCount && b != kShoot) {
      continue;  // not a request: dropped
    }
    const auto out = Answer(first, second, now);
    reply.bytes.insert(reply.bytes.end(), out.begin(), out.end());
  }

  switch (behaviour) {
    case SerialBehaviour::Silent: reply.bytes.clear(); break;
    case SerialBehaviour::Garbage:
      // Never the echo the host checks first, so a few bytes are judged wrong at once; no longer
      // than a live frame's header, as a frame's worth of noise would still be arriving when the
      // host has given up on it and asks its next question.
      if (reply.bytes.size() > kGarbageBytes) reply.bytes.resize(kGarbageBytes);
      for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
        garbageSeed_ = garbageSeed_ * 1664525u + 1013904223u;
        const std::uint8_t noise = static_cast<std::uint8_t>(garbageSeed_ >> 24);
        reply.bytes[i] = i == 0 ? static_cast<std::uint8_t>(reply.bytes[0] ^ (noise | 0x01)) : noise;
      }
      break;
    case SerialBehaviour::Pieces: reply.pieces = true; break;
    case SerialBehaviour::Normal:
    case SerialBehaviour::ShortFa: break;
  }
  return reply;
}

void SerialEngine::Finish() { model_.PrepareShotSoon(); }

std::vector<std::uint8_t> SerialEngine::Answer(std::uint8_t first, std::uint8_t second, Clock::time_point now) {
  std::vector<std::uint8_t> out;
  switch (first) {
    case kCount: {
      const auto count = static_cast<std::uint32_t>(model_.Count());
      out.push_back(kCount);
      if (model_.Behaviour() == SerialBehaviour::ShortFa) {
        out.push_back(static_cast<std::uint8_t>(count > 255 ? 255 : count));
      } else {
        PutBigEndian(out, count);
      }
      break;
    }
    case kShoot:
      out = {kShoot, static_cast<std::uint8_t>(model_.Shoot() == CameraModel::StoreResult::Stored ? 0xFF : 0x00)};
      break;
    case kSetup:
      if (const int speed = SpeedOfCode(second)) {
        out = {kSetup, second};
        newSpeed_ = speed;
        settleUntil_ = now + kSpeedSettle;
      } else if (second == kEraseLast) {
        model_.EraseLast();
        out = {kSetup, second};
      } else if (second == kEraseAll) {
        model_.EraseAll();
        out = {kSetup, second};
      }
      break;
    case kLive:
      if (second == kLiveOn || second == kLiveOff || second == kLiveCapture) {
        if (second == kLiveCapture) model_.CaptureLiveFrame();
        out = {kLive, second};
      } else if (second == kLiveFrame) {
        const std::vector<std::uint8_t> frame = model_.LiveFrame();
        const std::uint32_t announced = model_.TakeLiveLength().value_or(static_cast<std::uint32_t>(frame.size()));
        out = {kLive, second};
        PutBigEndian(out, announced);
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min<std::size_t>(announced, frame.size())));
      }
      break;
    default: break;
  }
  return out;
}

}  // namespace camsim::camera
