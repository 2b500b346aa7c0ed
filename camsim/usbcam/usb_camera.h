// The camera's USB video device as the capture driver sees it on the simulated bus: its
// descriptors, its vendor command set with the status-byte protocol, the picture registers,
// the button, video/still mode, and faults a test arms. Thread-safe: the host calls it from
// its completion thread, tests from theirs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "usb_host.h"

namespace camsim::usbcam {

inline constexpr uint16_t kVendorId = 0x06F0;
inline constexpr uint16_t kProductId = 0x0503;
inline constexpr uint8_t kVideoEndpoint = 0x81;
inline constexpr uint8_t kRegisterIndex = 11;    // wIndex of register reads and writes
inline constexpr uint8_t kExposureStepIndex = 21;
inline constexpr uint8_t kSensorExposureIndex = 1;

// Vendor requests the camera answers.
enum Request : uint8_t {
  kReadDeviceVersion = 0x03,
  kReadDeviceCap = 0x05,
  kRegisterRead = 0x07,
  kRegisterWrite = 0x08,
  kSetImageSize = 0x0F,
  kSetCmprssAttr = 0x10,
  kGetCmprssAttr = 0x12,
  kVideoStreaming = 0x13,
  kGetKey = 0x15,
  kOldBrightness = 0x16,  // 0x16..0x1D: old firmware's per-property requests
  kOldContrast = 0x17,
  kOldSaturation = 0x18,
  kOldSharpness = 0x19,
  kOldWhiteBalance = 0x1A,
  kOldGamma = 0x1B,
  kOldBacklight = 0x1C,
  kOldExposureFlags = 0x1D,
  kSetVideoMode = 0x1E,
  kSetStillMode = 0x1F,
  kCheckReady = 0x22,
};

// Registers at index 11.
enum Register : uint8_t {
  kRegBrightness = 0,
  kRegContrast = 2,
  kRegSaturation = 4,
  kRegWhiteBalance = 5,
  kRegGamma = 7,
  kRegBacklight = 8,
  kRegExposure = 9,
  kRegAutoControls = 13,  // bit 0 automatic exposure, bit 1 automatic white balance
  kRegSharpness = 14,
};

enum : uint8_t { kStatusDone = 0, kStatusBusy = 1, kStatusFail = 2 };

struct FirmwareDate {
  uint16_t year = 2000;
  uint8_t month = 8;
  uint8_t day = 15;
  uint8_t build = 0;
};

// The 42-bit capability field, packed as the 8-byte reply carries it.
struct Capabilities {
  uint8_t pcb = 0, lcd = 0, subsample = 0, sensor = 0, switchless = 0, contiShot = 0,
          flag18 = 0, usbChap9 = 0, numSdram = 0, dramType = 0, sdramCap = 0, numFlash = 0,
          flashCap = 0, eepromCap = 0, debugLib = 0;  // raw field values as on the wire
  std::array<uint8_t, 8> Pack() const;
};

// A fault armed for one request number (or every vendor request with kAnyRequest). Busy and
// Fail act on requests that answer with a status byte; Busy also makes the ready check answer
// "not ready". A request hit by Busy, Fail, Stall or Timeout has no effect on the camera.
inline constexpr int kAnyRequest = -1;
struct Fault {
  enum class Kind {
    Busy,     // the status byte says busy (for requests without one: the ready check says not ready)
    Fail,     // the status byte says device failure
    Short,    // the reply is cut to `length` bytes (0: an empty data stage)
    Stall,    // the request is refused (no reply)
    Timeout,  // the request is never answered until the host cancels it
    Echo,     // old-firmware requests: byte 1 of the reply becomes `value`
  };
  Kind kind = Kind::Busy;
  int request = kAnyRequest;
  bool standard = false;  // `request` is a standard request (e.g. SET_INTERFACE 0x0B), not a vendor one
  int times = 1;        // how many requests it hits; -1: until cleared
  uint32_t length = 0;  // Short
  uint8_t value = 0;    // Echo
};

// One vendor request as the camera saw it.
struct LoggedRequest {
  usbmodel::SetupPacket setup;
  std::vector<uint8_t> data;  // OUT: the host's bytes; IN: the reply as sent
  enum class Outcome { Answered, Stalled, Unanswered } outcome = Outcome::Answered;
};

// What the video pipe needs to know to produce packets.
struct StreamSettings {
  bool streaming = false;  // video streaming switched on
  bool videoMode = false;
  uint8_t sensor = 0;
  uint16_t width = 0, height = 0;  // camera frame size last set
  uint8_t qGain = 0;
  int alternateSetting = 0;
  uint8_t videoControlMode = 0;  // bit 0: the picture is sent mirrored, for a mirroring decoder
  uint32_t streamStarts = 0;     // times the streaming switch was turned on
};

// The hook for the isochronous payload: fills one packet of at most packet.size() bytes for
// bus frame `frame`. The camera's own is its VideoStream (video_stream.h); without a source
// the camera sends full filler packets (all-zero units) while streaming, empty ones otherwise.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual usbmodel::IsoPacketReply Fill(const StreamSettings& settings, uint32_t frame,
                                        std::span<uint8_t> packet) = 0;
};

struct CameraOptions {
  // All alternate settings including setting 0 (no bandwidth); the configuration descriptor's
  // total length is 9 + 16 x this (one interface), so 1 gives 25 bytes and 32 gives 521.
  int alternateSettings = 8;
  // Packet sizes of settings 1..n-1; empty: growing evenly up to 1008 in 8-byte steps.
  std::vector<uint16_t> packetSizes;
  bool secondInterface = false;  // adds a 16-byte interface (interrupt endpoint)
  std::optional<FirmwareDate> firmware = FirmwareDate{};  // nullopt: the date request stalls
  Capabilities capabilities{};
  uint8_t videoControlMode = 0;  // the 2-byte capability reply's bit 0
  uint32_t exposureStep = 700;
  double framesPerSecond = 30.0;  // the stream's nominal rate in bus time; 0: no cap
};

class VideoStream;

class UsbCamera final : public usbmodel::UsbDeviceModel {
 public:
  explicit UsbCamera(CameraOptions options = {});
  ~UsbCamera() override;

  // --- descriptors -------------------------------------------------------------------------
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  uint16_t PacketSize(int alternateSetting) const;  // 0 for setting 0 and unknown settings

  // --- test controls -----------------------------------------------------------------------
  void SetSensor(uint8_t sensor);
  void SetFirmware(std::optional<FirmwareDate> date);
  void SetCapabilities(const Capabilities& caps);
  void SetVideoControlMode(uint8_t mode);
  void SetExposureStep(uint32_t step);
  void SetSensorExposure(uint16_t level);  // 10 bits
  void SetKey(uint8_t state);
  // The raw bytes of a register as the camera holds it (write form); empty for an unknown one.
  std::vector<uint8_t> RegisterBytes(uint8_t reg) const;
  // False (and nothing changed) for an unknown register or bytes of another width.
  bool SetRegisterBytes(uint8_t reg, std::span<const uint8_t> bytes);
  void ArmFault(const Fault& fault);
  void ClearFaults();
  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  StreamSettings Settings() const;
  void SetPacketSource(std::shared_ptr<PacketSource> source);  // nullptr: filler
  void UseVideoStream();  // back to the camera's own stream (the default)
  // The camera's compressed video: its counters, sent frames, faults and unplug handler.
  VideoStream& Stream();

  // --- usbmodel::UsbDeviceModel --------------------------------------------------------------
  usbmodel::ControlReply Control(const usbmodel::SetupPacket& setup,
                                 std::span<uint8_t> data) override;
  usbmodel::IsoPacketReply IsochronousIn(uint8_t endpoint, uint32_t frame,
                                         std::span<uint8_t> packet) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace camsim::usbcam
