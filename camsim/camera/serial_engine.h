// The camera's side of the serial byte protocol, without any terminal: bytes the host wrote
// (with the line speed its port ran at) go in, the camera's reply comes out. Big-endian numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "camera_model.h"

namespace camsim::camera {

// The camera needs this long after a speed change before it answers at the new speed.
inline constexpr std::chrono::milliseconds kSpeedSettle{500};

// The speed a speed code selects; 0 for a code that is not a speed.
int SpeedOfCode(std::uint8_t code);

struct SerialReply {
  std::vector<std::uint8_t> bytes;
  bool pieces = false;  // send in small pieces with short gaps
};

class SerialEngine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SerialEngine(CameraModel& model) : model_(model) {}

  // Bytes the host sent while its line ran at `hostSpeed` bits per second, at time `now`.
  // Requests at a speed other than the camera's, or during a speed change, get no reply.
  SerialReply Receive(std::span<const std::uint8_t> bytes, int hostSpeed, Clock::time_point now);
  // Work the camera starts once a reply is out: encoding the next shot ahead, in the
  // background, so that an FD is answered well within the host's idle timeout with its
  // picture already stored.
  void Finish();

 private:
  void Settle(Clock::time_point now);
  std::vector<std::uint8_t> Answer(std::uint8_t first, std::uint8_t second, Clock::time_point now);

  CameraModel& model_;
  std::optional<std::uint8_t> pending_;  // first byte of a two-byte request
  Clock::time_point pendingSince_{};
  std::optional<int> newSpeed_;
  Clock::time_point settleUntil_{};
  std::uint32_t garbageSeed_ = 0x2545F491u;
};

}  // namespace camsim::camera
