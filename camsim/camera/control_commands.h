// The simulator's control channel: one ASCII command line in, one reply line out ("OK",
// "OK <payload>" or "ERR <reason>"), so tests can drive the camera and its faults.
#pragma once

#include <string>
#include <string_view>

#include "camera_model.h"

namespace camsim::camera {

struct ControlOutcome {
  std::string reply;  // without the line end
  bool quit = false;
};

ControlOutcome RunControlCommand(CameraModel& model, std::string_view line);

}  // namespace camsim::camera
