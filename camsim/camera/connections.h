// One connection of the still-picture bridge or of the control channel, served on its socket.
#pragma once

#include <functional>

#include "camera_model.h"

namespace camsim::camera {

// Requests until the peer closes or sends a request that is not valid.
void ServeBridgeConnection(CameraModel& model, int fd);

// Command lines until the peer closes; `quit` is called after the reply to "quit" is sent.
void ServeControlConnection(CameraModel& model, int fd, const std::function<void()>& quit);

}  // namespace camsim::camera
