// The video device follows the shared camera model: attached in video mode while plugged.
#include <gtest/gtest.h>

#include "urb_calls.h"
#include "video_port.h"

namespace {

using namespace camsim;

TEST(VideoPort, AttachedOnlyWhilePluggedInVideoMode) {
  camera::CameraModel::Options options;
  options.scenes = [](int, int width, int height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.assign(static_cast<size_t>(width) * height * 3, 0x80);
    return image;
  };
  camera::CameraModel model(options);
  usbmodel::UsbHost host;
  // Declared after the model and the host it works with, so it is destroyed before them.
  usbcam::VideoPort port(model, host, std::make_shared<usbcam::UsbCamera>());
  EXPECT_EQ(port.Device(), nullptr) << "a camera in still mode is no video device";

  model.SetMode(camera::CameraMode::Video);
  // Read straight after the mode change with no wait: the device has to be attached by the time
  // SetMode returns.
  PDEVICE_OBJECT first = port.Device();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(host.Connected());
  std::vector<uint8_t> key(1);
  EXPECT_EQ(usbtest::Vendor(first, true, usbcam::kGetKey, 0, 0, key), STATUS_SUCCESS);

  model.SetPlugged(false);
  EXPECT_EQ(port.Device(), nullptr);
  // The old pointer is used on purpose: a request to the removed device has to fail with a status.
  EXPECT_EQ(usbtest::Vendor(first, true, usbcam::kGetKey, 0, 0, key), STATUS_DEVICE_NOT_CONNECTED);

  model.SetPlugged(true);
  ASSERT_NE(port.Device(), nullptr);
  EXPECT_NE(port.Device(), first) << "a replug is a new device object";
  // The camera is still plugged in here, so leaving video mode is enough on its own to disconnect
  // it.
  model.SetMode(camera::CameraMode::Still);
  EXPECT_FALSE(host.Connected());
}

}  // namespace
