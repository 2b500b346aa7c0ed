/*
 * Plugs the camera into the host port or pulls it out as the model's plug state and mode change,
 * with the device pointer doubling as the attached flag under one mutex.
 */
#include "video_port.h"

namespace camsim::usbcam {

VideoPort::VideoPort(camera::CameraModel& model, usbmodel::UsbHost& host, std::shared_ptr<UsbCamera> camera)
    : model_(model), host_(host), camera_(std::move(camera)) {
  listener_ = model_.AddConnectionListener([this](bool plugged, camera::CameraMode mode) { Follow(plugged, mode); });
  // Takes up the state the model is already in; Follow acts only on a difference, so repeating a
  // state is harmless.
  Follow(model_.Plugged(), model_.Mode());
}

VideoPort::~VideoPort() {
  model_.RemoveConnectionListener(listener_);
  std::lock_guard lock(mu_);
  if (device_ != nullptr) host_.Unplug();
}

PDEVICE_OBJECT VideoPort::Device() const {
  std::lock_guard lock(mu_);
  return device_;
}

void VideoPort::Follow(bool plugged, camera::CameraMode mode) {
  std::lock_guard lock(mu_);
  bool attach = plugged && mode == camera::CameraMode::Video;
  if (attach && device_ == nullptr) {
    device_ = host_.Plug(camera_);
  } else if (!attach && device_ != nullptr) {
    host_.Unplug();
    device_ = nullptr;
  }
}

}  // namespace camsim::usbcam
