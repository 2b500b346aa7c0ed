// The USB host controller model behind usbdi.h, and the interface a simulated device
// implements. One host has one root port; the device plugged into it gets a physical device
// object to which the driver sends its IRPs (IoCallDriver).
//
// Requests are answered on the host's completion thread at DISPATCH_LEVEL, never inside
// IoCallDriver (except refusals, which complete at once as the real stack does). A 1 ms frame
// clock (scaled by the kernel model's time scale, or stepped by hand) carries isochronous IN
// packets: each frame fills the next packet of the oldest transfer queued on the pipe, at most
// the selected alternate setting's wMaxPacketSize bytes.
//
// Statuses the host answers with (IRP status / URB status):
//   success                               STATUS_SUCCESS / USBD_STATUS_SUCCESS
//   no device, or after Unplug()          STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE
//                                          (pending requests at unplug and new ones alike)
//   port disabled (DisablePort())         STATUS_UNSUCCESSFUL / USBD_STATUS_DEV_NOT_RESPONDING
//   cancelled (IoCancelIrp, abort pipe)   STATUS_CANCELLED / USBD_STATUS_CANCELED
//   device stalled the control request    STATUS_UNSUCCESSFUL / USBD_STATUS_STALL_PID
//   malformed URB, unknown pipe handle    STATUS_INVALID_PARAMETER / USBD_STATUS_INVALID_PARAMETER,
//                                          USBD_STATUS_INVALID_PIPE_HANDLE
//   unknown URB function                  STATUS_INVALID_PARAMETER / USBD_STATUS_INVALID_URB_FUNCTION
//   alternate setting above the bandwidth STATUS_INSUFFICIENT_RESOURCES / USBD_STATUS_NO_BANDWIDTH
//   reset pipe with transfers queued      STATUS_UNSUCCESSFUL / USBD_STATUS_ERROR_BUSY
//   transfer failed by the device         STATUS_UNSUCCESSFUL / the device's status
//   unknown internal ioctl                STATUS_INVALID_DEVICE_REQUEST
// An isochronous transfer with some bad packets still succeeds; ErrorCount counts them and
// each packet carries its own status. Control transfers share the default pipe: while the
// device leaves one unanswered, the next ones wait behind it (Drain does not wait for them).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "usbdi.h"

namespace usbmodel {

// The 8 bytes of a control transfer's setup stage.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool In() const { return (bmRequestType & 0x80) != 0; }
};

// Standard requests the host sends on the device's behalf.
enum : uint8_t {
  kReqClearFeature = 0x01,
  kReqGetDescriptor = 0x06,
  kReqSetConfiguration = 0x09,
  kReqSetInterface = 0x0B,
};

struct ControlReply {
  enum class Kind { Done, Stall, NoReply };
  Kind kind = Kind::Done;
  uint32_t length = 0;  // data-stage bytes moved (IN: written into the buffer)

  static ControlReply Done(uint32_t n) { return {Kind::Done, n}; }
  static ControlReply Stall() { return {Kind::Stall, 0}; }
  // The device never answers: the request stays pending until it is cancelled.
  static ControlReply NoReply() { return {Kind::NoReply, 0}; }
};

struct IsoPacketReply {
  uint32_t length = 0;                       // bytes written into the packet
  USBD_STATUS status = USBD_STATUS_SUCCESS;  // an error status marks this packet bad
  bool failTransfer = false;  // the whole transfer ends now with `status` as its URB status
};

// What a simulated device implements. The host calls it from its completion thread at
// DISPATCH_LEVEL, one call at a time; it must not block.
class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;
  // A control transfer on endpoint 0: the standard requests above and vendor requests. For IN
  // the device writes at most data.size() (= wLength) bytes; for OUT data holds the host's bytes.
  virtual ControlReply Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;
  // A request answered with NoReply was cancelled or dropped by the host.
  virtual void ControlAbandoned(const SetupPacket& setup) { (void)setup; }
  // The packet of bus frame `frame` for isochronous IN `endpoint`; packet.size() is the
  // selected alternate setting's wMaxPacketSize.
  virtual IsoPacketReply IsochronousIn(uint8_t endpoint, uint32_t frame,
                                       std::span<uint8_t> packet) = 0;
};

struct HostOptions {
  ULONG usbdiVersion = 0x200;         // answered by USBD_GetUSBDIVersion: 0x200 or 0x300
  bool manualClock = false;           // frames advance only through AdvanceFrames()
  // Frames follow each other without waiting while a transfer waits for them, and stand still
  // otherwise (to measure what the rest of the system costs, unthrottled by the bus).
  bool freeRunning = false;
  uint32_t bandwidthPerFrame = 1023;  // isochronous bytes one frame can carry
};

struct HostCounters {
  uint64_t submitted = 0;   // IRPs accepted
  uint64_t completed = 0;   // IRPs completed (any status)
  uint64_t refused = 0;     // completed at once in IoCallDriver
  uint64_t cancelled = 0;   // completed as cancelled (IoCancelIrp or abort pipe)
  uint64_t isoPackets = 0;  // isochronous packets carried
  uint32_t outstanding = 0; // accepted, not yet completed
};

class UsbHost {
 public:
  explicit UsbHost(HostOptions options = {});
  // Unplugs the device first; the completion thread stops after delivering what it holds.
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  // Attaches the device and enumerates it (reads its device and configuration descriptors).
  // Returns its physical device object, or nullptr when a device is already plugged or the
  // descriptors cannot be read. The object stays valid until the host is destroyed.
  PDEVICE_OBJECT Plug(std::shared_ptr<UsbDeviceModel> device);
  // Surprise removal: pending requests fail (see above), new ones are refused, the port
  // reads 0 (neither connected nor enabled).
  void Unplug();
  // The port drops to connected-but-disabled (as after a bus error) until ENABLE_PORT.
  void DisablePort();
  bool Connected() const;
  ULONG PortStatus() const;

  // Manual clock only: runs `frames` bus frames and delivers the completions they cause
  // before returning.
  void AdvanceFrames(uint32_t frames);
  ULONG FrameNumber() const;
  // The alternate setting selected on the interface, -1 while unconfigured.
  int AlternateSetting() const;
  // Waits until the completion thread holds no work (transfers waiting for frames or for a
  // device's answer do not count).
  void Drain();
  HostCounters Counters() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace usbmodel
