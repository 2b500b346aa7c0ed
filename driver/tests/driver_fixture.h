// The driver on the stream class host with the simulated USB camera, time sped up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "km_host.h"
#include "sc_host.h"
#include "usb_camera.h"
#include "usb_host.h"
#include "zrcap.h"

namespace drvtest {

using camsim::usbcam::CameraOptions;
using camsim::usbcam::Fault;
using camsim::usbcam::FirmwareDate;
using camsim::usbcam::LoggedRequest;
using camsim::usbcam::UsbCamera;

// Fast enough for the 5-second waits, slow enough that a busy machine does not look like a
// camera that stopped answering.
inline constexpr double kTimeScale = 20.0;

inline const wchar_t* const kParameters =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";

struct Rig {
  CameraOptions camera;
  ULONG usbdiVersion = 0x300;
  uint32_t bandwidthPerFrame = 1023;
  bool manualClock = false;  // bus frames advance only through UsbHost::AdvanceFrames
};

// Firmware dated before the property registers (driven through the old requests).
inline FirmwareDate OldFirmware() { return FirmwareDate{2000, 5, 31, 0}; }

KS_DATAFORMAT_VIDEOINFOHEADER FormatFromRange(const KSDATAFORMAT* range);

// A camera fault on vendor request `request` (a standard request with `standard`).
inline Fault MakeFault(Fault::Kind kind, int request, int times = 1, uint32_t length = 0, uint8_t value = 0,
                       bool standard = false) {
  Fault fault;
  fault.kind = kind;
  fault.request = request;
  fault.times = times;
  fault.length = length;
  fault.value = value;
  fault.standard = standard;
  return fault;
}

// A client thread that keeps replacing stream 0's format by the same picture at a frame duration
// of 333333 or 666666 (each change must succeed) until it goes out of scope.
class FormatFlipper {
 public:
  explicit FormatFlipper(sc::Host& host);
  ~FormatFlipper();
  FormatFlipper(const FormatFlipper&) = delete;
  FormatFlipper& operator=(const FormatFlipper&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the driver and plugs a camera made from `setup`.
  void Plug(const Rig& setup = {});
  NTSTATUS Initialize();
  // Plug and Initialize, with the camera's log and the trace cleared afterwards.
  void Ready(const Rig& setup = {});
  // The device extension is freed once uninitialised: a new start gets a fresh one.
  NTSTATUS Uninitialize();
  void StartAgain() { host_->PlugDevice(pdo_); }
  // Opens stream 0 with the first (RGB24) format of the list in force.
  NTSTATUS Open();
  NTSTATUS Close();

  HwDevExt* Dev() { return static_cast<HwDevExt*>(host_->DeviceExtension()); }
  // The open stream's extension (stream 0).
  StrmEx* Stream() { return static_cast<StrmEx*>(host_->StreamObject(0)->HwStreamExtension); }
  UsbCamera& Camera() { return *camera_; }
  sc::Host& Host() { return *host_; }
  usbmodel::UsbHost& Usb() { return *usb_; }

  // The camera's log of one vendor request (all when `request` is negative).
  std::vector<LoggedRequest> Requests(int request) const;
  // Data of every register write to `reg`, in order.
  std::vector<std::vector<uint8_t>> RegisterWrites(uint8_t reg) const;
  std::optional<ULONG> Registry(const wchar_t* name) const;

  NTSTATUS SetProcAmp(ULONG id, LONG value, ULONG flags, KSPROPERTY_VIDEOPROCAMP_S* answer = nullptr);
  NTSTATUS GetProcAmp(ULONG id, KSPROPERTY_VIDEOPROCAMP_S* answer);
  NTSTATUS SetExposure(LONG value, ULONG flags);
  NTSTATUS GetExposure(KSPROPERTY_CAMERACONTROL_S* answer);

  std::unique_ptr<usbmodel::UsbHost> usb_;
  std::shared_ptr<UsbCamera> camera_;
  std::unique_ptr<sc::Host> host_;
  bool initialised_ = false;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace drvtest
