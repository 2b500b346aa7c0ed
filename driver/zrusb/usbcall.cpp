// Synchronous URB submission and the camera's vendor command primitives.
#include "zrcap.h"
#include "zrtrace.h"

// Sends vendor control requests to the camera and blocks until each one ends. Requests pass from
// the read and write wrappers through ISOUSB_ControlVendorCommandWorker, which builds the URB, to
// IsoUsb_CallUSBD, which submits it under UsbCallLock. Failures become a byte count of 0 on the
// way back, and the read wrappers turn a wrong count, a fail status or lasting busy into FALSE.
// The waits mean callers must run below DISPATCH_LEVEL.
ULONG gDebugLevel = 3;

namespace {

NTSTATUS USBCAMD_CallUsbdCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
  // Once the event is set the waiter may free the IRP, so nothing after this may touch it.
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  // The IRP is ours: it is freed by the waiting caller.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Device-setting and mode commands share their 6-byte reply.
constexpr ULONG kDeviceSettingBytes = 6;

}  // namespace

// One URB is in flight per device at a time. The URB and its buffer must stay valid until this
// returns, and are no longer in use by then.
NTSTATUS IsoUsb_CallUSBD(HwDevExt* pHwDevExt, PURB Urb) {
  KeWaitForSingleObject(&pHwDevExt->UsbCallLock, Executive, KernelMode, FALSE, nullptr);

  NTSTATUS ntStatus;
  PIRP irp = IoAllocateIrp(pHwDevExt->UsbTargetDevice->StackSize, FALSE);
  if (irp == nullptr) {
    ntStatus = STATUS_UNSUCCESSFUL;
  } else {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION nextStack = IoGetNextIrpStackLocation(irp);
    nextStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    nextStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    nextStack->Parameters.Others.Argument1 = Urb;
    // The three TRUEs run the routine on success, error and cancel alike; the wait after
    // IoCancelIrp relies on the last.
    IoSetCompletionRoutine(irp, USBCAMD_CallUsbdCompletion, &event, TRUE, TRUE, TRUE);

    if (pHwDevExt->AdapterState == ADAPTER_UNINITIALIZED) {
      // Nothing may reach the bus once the adapter is torn down.
      ntStatus = STATUS_DEVICE_DATA_ERROR;
    } else {
      // Any status other than pending is already final, so no wait follows.
      ntStatus = IoCallDriver(pHwDevExt->UsbTargetDevice, irp);
      if (ntStatus == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        // Units are 100 ns and negative means from now: 50,000,000 units make 5 seconds.
        timeout.QuadPart = -5LL * 1000 * 1000 * 10;  // 5 s, relative
        NTSTATUS wait = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        if (wait == STATUS_TIMEOUT) {
          IoCancelIrp(irp);
          // Cancelling only asks. The event lives on this stack and the IRP is freed below, so the
          // driver must be done with both first. A transfer that finishes during the cancel is
          // still reported as a timeout.
          KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
          ntStatus = STATUS_IO_TIMEOUT;
        } else {
          // IoCallDriver said only "pending"; the outcome is in the IRP, which the completion
          // routine kept alive.
          ntStatus = irp->IoStatus.Status;
        }
      }
    }
    IoFreeIrp(irp);
  }

  // Reached on every path, also when no IRP could be allocated; an early return above would block
  // all later requests.
  KeReleaseSemaphore(&pHwDevExt->UsbCallLock, 0, 1, FALSE);
  if (!NT_SUCCESS(ntStatus)) IsoUsb_KdPrint(1, ("***Error*** ISOUSB_CallUSBD (%x)\n", ntStatus));
  return ntStatus;
}

// Returns the bytes moved. 0 also stands for a null buffer, no memory or a failed transfer, so
// callers compare the count with what they asked for.
ULONG ISOUSB_ControlVendorCommandWorker(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value,
                                        USHORT Index, PVOID Buffer, ULONG Length,
                                        BOOLEAN DirectionIn) {
  if (Buffer == nullptr) return 0;
  auto* urb = static_cast<PURB>(ZrAlloc(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
  if (urb == nullptr) return 0;
  RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE,
                        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        DirectionIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT,
                        0, Request, Value, Index, Buffer, nullptr, Length, nullptr);
  NTSTATUS ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
  ULONG transferred = 0;
  if (NT_SUCCESS(ntStatus)) {
    transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    // A stack that reports more than it was given does not get to move our length past the buffer.
    if (transferred > Length) transferred = Length;
  } else {
    IsoUsb_KdPrint(1, ("ISOUSB_ControlVendorCommandWorker() FAILED IsoUsb_CallUSBD()\n"));
  }
  ZrFree(urb);
  return transferred;
}

// STATUS_SUCCESS means only that the camera stopped answering busy: a short or failed transfer
// ends the loop too, so the caller must check Got against Length. Retries counts the waits, not
// the attempts: two busy replies and then an answer give 2.
NTSTATUS IsoUsb_VendorReadWhileBusy(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                                    PUCHAR Buffer, ULONG Length, LONG busyDelayMs, PULONG Got,
                                    PULONG Retries) {
  // A poll that does not wait only hammers a camera that is still working.
  LONG delayMs = busyDelayMs < BUSY_MIN_DELAY_MS ? BUSY_MIN_DELAY_MS : busyDelayMs;
  // Interrupt time runs in 100 ns units, 10000 to the millisecond. The deadline is tested only
  // between attempts, so the last transfer may end after it.
  ULONGLONG deadline = KeQueryInterruptTime() + 10000ULL * BUSY_MAX_MS;
  *Got = 0;
  if (Retries != nullptr) *Retries = 0;
  if (Length == 0) return STATUS_SUCCESS;
  for (ULONG attempt = 1;; ++attempt) {
    // Clears the status byte so that a busy code from the previous attempt does not linger if this
    // transfer fails.
    Buffer[0] = 0;
    *Got = ISOUSB_ControlVendorCommandWorker(pHwDevExt, Request, Value, Index, Buffer, Length, TRUE);
    if (*Got != Length || Buffer[0] != VND_STATUS_BUSY) return STATUS_SUCCESS;
    if (attempt >= BUSY_MAX_TRIES || KeQueryInterruptTime() >= deadline) break;
    if (Retries != nullptr) ++*Retries;
    IsoUsb_KdPrint(3, ("Delay %dms........\n", static_cast<int>(delayMs)));
    ZrDelayMs(delayMs);
  }
  IsoUsb_KdPrint(1, ("Vendor Command 0x%x: device still busy, given up\n", static_cast<unsigned>(Request)));
  return STATUS_DEVICE_NOT_READY;
}

namespace {

// An "in" request repeated while the camera answers busy; false (traced) when the reply is not
// `length` bytes, says the device failed, or the camera stays busy.
BOOLEAN ReadRetryingBusy(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                         PUCHAR Buffer, ULONG Length, LONG busyDelayMs) {
  // A zero length would pass the count check below and then test a status byte that was never
  // read.
  if (Length == 0) return FALSE;
  ULONG got = 0;
  if (!NT_SUCCESS(IsoUsb_VendorReadWhileBusy(pHwDevExt, Request, Value, Index, Buffer, Length, busyDelayMs,
                                             &got, nullptr))) {
    return FALSE;
  }
  if (got != Length) {
    IsoUsb_KdPrint(1, ("Vendor Command:ReturnLength=%d mismatch\n", static_cast<int>(got)));
    return FALSE;
  }
  if (Buffer[0] == VND_STATUS_FAIL) {
    IsoUsb_KdPrint(1, ("Vendor Command:Device return fail\n"));
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Buffer must hold 6 bytes; the first is the status byte. Busy replies are retried 100 ms apart.
BOOLEAN IsoUsb_Vendor_DeviceSetting(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value,
                                    USHORT Index, PUCHAR Buffer) {
  return ReadRetryingBusy(pHwDevExt, Request, Value, Index, Buffer, kDeviceSettingBytes, 100);
}

BOOLEAN IsoUsb_Vendor_DataRead(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                               PUCHAR Buffer, ULONG Length) {
  // A delay of 0 asks for the shortest one, as the retry loop raises it to BUSY_MIN_DELAY_MS.
  return ReadRetryingBusy(pHwDevExt, Request, Value, Index, Buffer, Length, 0);
}

BOOLEAN IsoUsb_Vendor_DataWrite(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                                PUCHAR Buffer, ULONG Length) {
  ISOUSB_ControlVendorCommandWorker(pHwDevExt, Request, Value, Index, Buffer, Length, FALSE);
  // The camera acknowledges nothing useful here; the ready check only paces the next request.
  CheckRdyCmd(pHwDevExt);
  return TRUE;
}

// The single reply byte is also the status byte, so busy is polled inside the read; TRUE needs a
// full read and a value of 0.
BOOLEAN CheckRdyCmd(HwDevExt* pHwDevExt) {
  UCHAR ready = 0xFF;
  return IsoUsb_Vendor_DataRead(pHwDevExt, VND_CHECK_READY, 0, 0, &ready, 1) && ready == 0;
}

// Makes one attempt with no busy retry. Buffer must hold 2 bytes, and they are complete only when
// the result is 2.
ULONG IsoUsb_GetDeviceCap(HwDevExt* pHwDevExt, PUCHAR Buffer) {
  ULONG got = ISOUSB_ControlVendorCommandWorker(pHwDevExt, VND_READ_DEVICE_CAP, 1, 0, Buffer, 2, TRUE);
  if (got != 2) IsoUsb_KdPrint(1, ("IsoUsb_GetDeviceCap() FAILED IsoUsb_CallUSBD()\n"));
  return got;
}
