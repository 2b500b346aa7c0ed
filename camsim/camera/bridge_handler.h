// The camera's still-image driver as the still-picture bridge reaches it: one request header
// and its input in, one reply out. Sockets stay outside, so the handler is tested on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "camera_model.h"
#include "still_bridge_wire.h"

namespace camsim::camera {

// The status byte the camera gives a request it could not do.
inline constexpr std::uint8_t kStatusFailed = 2;

// What one connection has opened.
struct BridgeSession {
  enum class Handle { None, Device, Pipe } handle = Handle::None;
  std::uint64_t generation = 0;
};

struct BridgeReply {
  std::uint32_t error = 0;
  std::vector<std::uint8_t> data;  // never longer than the request's outLength
  // Send only this many bytes of `data` (after a header announcing all of it), then drop the
  // connection; SIZE_MAX sends everything.
  std::size_t sendBytes = SIZE_MAX;
  bool close = false;  // a malformed request: drop the connection without a reply
};

// `input` holds exactly header.inLength bytes (the caller read them after RequestValid passed).
BridgeReply HandleBridgeRequest(CameraModel& model, BridgeSession& session, const stillbridge::RequestHeader& header,
                                std::span<const std::uint8_t> input);

}  // namespace camsim::camera
