// Inside the USB model: how IoCallDriver reaches a model device object, and the fatal check
// used for broken I/O rules.
#pragma once

#include <cstdint>

#include "usbdi.h"

namespace usbmodel {

// DEVICE_OBJECT.ModelContext of a device object served by a model points to one of these.
class IrpTarget {
 public:
  static constexpr uint32_t kMagic = 0x55534244;  // "USBD"
  uint32_t magic = kMagic;
  // Called by IoCallDriver with the IRP's current stack location set to this device.
  virtual NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) = 0;

 protected:
  ~IrpTarget() = default;
};

// Prints "USB FATAL: <what>" and aborts: the I/O rules are not recoverable errors.
[[noreturn]] void Fatal(const char* what);

// What USBD_GetUSBDIVersion answers from now on.
void SetUsbdiVersion(ULONG version);

}  // namespace usbmodel
