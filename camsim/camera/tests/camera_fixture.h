// A camera with drawn scenes (no ImageMagick needed) and a few pictures stored, small ones
// unless `vga` asks for the shutter's usual alternation of VGA and QVGA.
#pragma once

#include <memory>

#include "camera_model.h"
#include "scenes.h"

namespace camsim::camera::test {

inline std::unique_ptr<CameraModel> MakeCamera(int pictures, int limit = 24, bool vga = false) {
  CameraModel::Options options;
  options.limit = limit;
  options.scenes = DrawnScene;
  if (!vga) options.shotSizes = {StillSize::Qvga};
  auto model = std::make_unique<CameraModel>(options);
  for (int i = 0; i < pictures; ++i) model->Shoot();
  return model;
}

}  // namespace camsim::camera::test
