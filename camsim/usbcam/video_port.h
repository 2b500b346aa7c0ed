// The camera's USB video device on a host port, following the shared camera model: attached
// while the camera is plugged in and in video mode (a PC camera), detached otherwise, so that
// an unplug or a switch to still mode is a surprise removal for the driver.
#pragma once

#include <memory>
#include <mutex>

#include "camera_model.h"
#include "usb_camera.h"

namespace camsim::usbcam {

class VideoPort {
 public:
  VideoPort(camera::CameraModel& model, usbmodel::UsbHost& host, std::shared_ptr<UsbCamera> camera);
  ~VideoPort();
  VideoPort(const VideoPort&) = delete;
  VideoPort& operator=(const VideoPort&) = delete;

  // The device object of the present attachment, nullptr while detached.
  PDEVICE_OBJECT Device() const;

 private:
  void Follow(bool plugged, camera::CameraMode mode);
  camera::CameraModel& model_;
  usbmodel::UsbHost& host_;
  std::shared_ptr<UsbCamera> camera_;
  mutable std::mutex mu_;
  PDEVICE_OBJECT device_ = nullptr;
  int listener_ = 0;
};

}  // namespace camsim::usbcam
