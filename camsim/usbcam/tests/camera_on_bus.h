// The camera plugged into a host whose bus clock the test steps by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "usb_camera.h"
#include "usb_host.h"

namespace camsim::usbcam {

class CameraOnBus : public ::testing::Test {
 protected:
  void Plug(CameraOptions options = {}) {
    usbmodel::HostOptions manual;
    manual.manualClock = true;
    host = std::make_unique<usbmodel::UsbHost>(manual);
    camera = std::make_shared<UsbCamera>(std::move(options));
    pdo = host->Plug(camera);
    ASSERT_NE(pdo, nullptr);
  }
  // Nothing the test sent is left unanswered.
  void TearDown() override {
    host->Drain();
    EXPECT_EQ(host->Counters().outstanding, 0u);
  }

  std::unique_ptr<usbmodel::UsbHost> host;
  std::shared_ptr<UsbCamera> camera;
  PDEVICE_OBJECT pdo = nullptr;
};

}  // namespace camsim::usbcam
