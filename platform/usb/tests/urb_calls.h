// Test helpers: sending URBs and port requests to a model device object the way a driver does
// (own IRP, completion routine that signals an event), and recording how they completed.
#pragma once

#include <cstdint>
#include <vector>

#include "usbdi.h"

namespace usbtest {

// One IRP owned by the test, reusable; its completion routine records the status, the IRQL it
// ran at and how often it ran, signals an event and keeps the IRP.
class UrbCall {
 public:
  explicit UrbCall(PDEVICE_OBJECT target);
  ~UrbCall();
  UrbCall(const UrbCall&) = delete;
  UrbCall& operator=(const UrbCall&) = delete;

  // IoCallDriver's answer.
  NTSTATUS Send(PURB urb);
  // Waits for the completion (fails the test after a long safety limit) and returns its status.
  NTSTATUS Wait();
  bool Completed() const;  // without waiting
  PIRP Irp() const { return irp_; }
  KIRQL CompletionIrql() const { return irql_; }
  int Calls() const;

 private:
  static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  PDEVICE_OBJECT target_;
  PIRP irp_;
  KEVENT event_;
  NTSTATUS status_ = STATUS_PENDING;
  KIRQL irql_ = PASSIVE_LEVEL;
  LONG calls_ = 0;
};

// Send and wait.
NTSTATUS Submit(PDEVICE_OBJECT target, PURB urb);

// A vendor device request; `data` is the buffer (IN: its size is wLength). Returns the IRP
// status; *transferred gets the URB's byte count, *usbd its status.
NTSTATUS Vendor(PDEVICE_OBJECT target, bool in, uint8_t request, uint16_t value, uint16_t index,
                std::vector<uint8_t>& data, ULONG* transferred = nullptr, USBD_STATUS* usbd = nullptr);

// The whole configuration descriptor, read as a driver does (9 bytes, then wTotalLength).
std::vector<uint8_t> ReadConfiguration(PDEVICE_OBJECT target);

// Select-configuration for the first interface's setting 0 (USBD_CreateConfigurationRequest).
// Returns the status; the handle and the interface information copy on success.
struct Configured {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  USBD_CONFIGURATION_HANDLE handle = nullptr;
  std::vector<uint8_t> interface;  // the USBD_INTERFACE_INFORMATION block
  const USBD_INTERFACE_INFORMATION* Info() const {
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(interface.data());
  }
};
Configured Configure(PDEVICE_OBJECT target, std::vector<uint8_t>& config);

// Select-interface for `alternate` with `pipes` pipes; fills `info` on success.
NTSTATUS SelectAlternate(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE handle, uint8_t alternate,
                         ULONG pipes, std::vector<uint8_t>* info, USBD_STATUS* usbd = nullptr);

// A port request through IoBuildDeviceIoControlRequest, waited for.
NTSTATUS PortRequest(PDEVICE_OBJECT target, ULONG ioctl, ULONG* word);

// An isochronous IN transfer of `packets` packets of `packetSize` bytes on `pipe`.
struct IsoTransfer {
  IsoTransfer(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetSize);
  std::vector<uint8_t> urbBytes;
  std::vector<uint8_t> buffer;
  PURB Urb() { return reinterpret_cast<PURB>(urbBytes.data()); }
  _URB_ISOCH_TRANSFER& T() { return Urb()->UrbIsochronousTransfer; }
};

}  // namespace usbtest
