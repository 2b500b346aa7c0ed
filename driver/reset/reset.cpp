// Pipe primitives and stream recovery: after failed transfers (or a timed-out read on older USB
// stacks) the pipe is drained and reset and the two transfers restart while the camera keeps
// sending; a camera found gone from its port puts the stream into the stop state instead.
// At most one reset runs at a time, in a system work item, holding DevMutex throughout.
#include "zrusb/isoengine.h"
#include "zrcap.h"
#include "zrtrace.h"

namespace {

struct ResetWorkRecord {
  StrmEx* pStrmEx;
  WORK_QUEUE_ITEM WorkItem;
};

constexpr USHORT kEndpointHalt = 0;

// A pipe request (abort or reset) on `pipe`, waited for.
NTSTATUS PipeRequest(HwDevExt* pHwDevExt, USHORT function, PUSBD_PIPE_INFORMATION pipe) {
  if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
  auto* urb = static_cast<PURB>(ZrAlloc(sizeof(_URB_PIPE_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(_URB_PIPE_REQUEST));
  urb->UrbHeader.Length = static_cast<USHORT>(sizeof(_URB_PIPE_REQUEST));
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  NTSTATUS ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
  ZrFree(urb);
  return ntStatus;
}

// A hub port request to the device's port, built as a synchronous internal request and
// waited for without limit (the hub always answers).
NTSTATUS PortRequest(HwDevExt* pHwDevExt, ULONG ioctl, PVOID argument) {
  if (pHwDevExt->AdapterState == ADAPTER_UNINITIALIZED) return STATUS_DEVICE_DATA_ERROR;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildDeviceIoControlRequest(ioctl, pHwDevExt->UsbTargetDevice, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
  NTSTATUS ntStatus = IoCallDriver(pHwDevExt->UsbTargetDevice, irp);
  IsoUsb_KdPrint(3, ("return from IoCallDriver USBD %x\n", static_cast<unsigned>(ntStatus)));
  if (ntStatus == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    ntStatus = ioStatus.Status;
  }
  return ntStatus;
}

}  // namespace

NTSTATUS IsoUsb_AbortPipe(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  NTSTATUS ntStatus = PipeRequest(pHwDevExt, URB_FUNCTION_ABORT_PIPE, pStrmEx->PipeInfo);
  if (!NT_SUCCESS(ntStatus)) IsoUsb_KdPrint(1, ("IsoUsb_AbortPipe() FAILED (%x)\n", static_cast<unsigned>(ntStatus)));
  return ntStatus;
}

NTSTATUS IsoUsb_ResetPipe(HwDevExt* pHwDevExt, PUSBD_PIPE_INFORMATION PipeInfo, BOOLEAN IsoClearStall) {
  NTSTATUS ntStatus = PipeRequest(pHwDevExt, URB_FUNCTION_RESET_PIPE, PipeInfo);
  if (!NT_SUCCESS(ntStatus)) {
    IsoUsb_KdPrint(1, ("IsoUsb_ResetPipe() FAILED (%x)\n", static_cast<unsigned>(ntStatus)));
    return ntStatus;
  }
  if (IsoClearStall && PipeInfo->PipeType == UsbdPipeTypeIsochronous) {
    auto* urb = static_cast<PURB>(ZrAlloc(sizeof(_URB_CONTROL_FEATURE_REQUEST)));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_FEATURE_REQUEST));
    UsbBuildFeatureRequest(urb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, kEndpointHalt, PipeInfo->EndpointAddress,
                           nullptr);
    ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
    ZrFree(urb);
  }
  return ntStatus;
}

NTSTATUS USBCAMD_GetPortStatus(HwDevExt* pHwDevExt, PULONG PortStatus) {
  *PortStatus = 0;
  NTSTATUS ntStatus = PortRequest(pHwDevExt, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus);
  IsoUsb_KdPrint(3, ("Port status = %x\n", static_cast<unsigned>(*PortStatus)));
  IsoUsb_KdPrint(3, ("USBCAMD_GetPortStatus (%x)\n", static_cast<unsigned>(ntStatus)));
  return ntStatus;
}

NTSTATUS USBCAMD_EnablePort(HwDevExt* pHwDevExt) {
  IsoUsb_KdPrint(2, ("enter USBCAMD_EnablePort\n"));
  NTSTATUS ntStatus = PortRequest(pHwDevExt, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr);
  if (!NT_SUCCESS(ntStatus)) IsoUsb_KdPrint(1, ("USBCAMD_EnablePort() FAILED (%x)\n", static_cast<unsigned>(ntStatus)));
  return ntStatus;
}

NTSTATUS IsoUsb_RestartTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, ULONG Index) {
  TransferObject* transferObject = pStrmEx->TransferObjects[Index];
  IsoUsb_KdPrint(3, (" TransferObject = %x \n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(transferObject))));
  // One that could not be set up at start has nothing to restart.
  if (!IsoTransferComplete(transferObject)) return STATUS_INSUFFICIENT_RESOURCES;
  transferObject->pStrmEx = pStrmEx;
  transferObject->pHwDevExt = pHwDevExt;
  IsoUsb_SubmitTransfer(pHwDevExt, pStrmEx, transferObject);
  return STATUS_SUCCESS;
}

NTSTATUS IsoUsb_RestartIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  IsoUsb_ResetFrameAssembly(pStrmEx);
  IsoUsb_ClearTriggerEvent();
  pStrmEx->PipeInfo = &pHwDevExt->Interface->Pipes[0];
  // IsoStreamStarted is still set (the reset restarts only then, and only stop clears it,
  // under DevMutex too): not written again, since stream control reads it unlocked.
  ASSERT(IsoReadFlag(pStrmEx->IsoStreamStarted));
  IsoUsb_CancelRecordedRequest(pStrmEx);
  IsoUsb_ResetPipe(pHwDevExt, pStrmEx->PipeInfo, FALSE);

  // The decoder context stays as the start built it: its sizes, tables and scratch planes belong
  // together, and a format change while the stream runs is refused, so nothing here changes it.
  for (ULONG i = 0; i < 2; ++i) IsoUsb_RestartTransfer(pHwDevExt, pStrmEx, i);
  return STATUS_SUCCESS;
}

NTSTATUS IsoUsb_ResetStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  KeWaitForSingleObject(&pHwDevExt->DevMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS ntStatus = STATUS_SUCCESS;
  if (!IsoReadFlag(pStrmEx->IsoStreamStarted) ||
      !(InterlockedCompareExchange(&pStrmEx->StreamFlags, 0, 0) & STREAM_FLAG_TIMER)) {
    // Nothing streams (a start that failed, or a stop came first): no watchdog would ever
    // release the wait below, and there is nothing to restart.
    IsoUsb_KdPrint(2, ("Reset: stream not running, nothing to do\n"));
    InterlockedAnd(&pStrmEx->StreamFlags, ~STREAM_FLAG_RESET);
  } else {
    ULONG portStatus = 0;
    ntStatus = USBCAMD_GetPortStatus(pHwDevExt, &portStatus);
    // A port that cannot be asked is treated as holding the camera.
    bool unplugged = NT_SUCCESS(ntStatus) && !(portStatus & USBD_PORT_CONNECTED);
    if (!unplugged) {
      if (NT_SUCCESS(ntStatus) && !(portStatus & USBD_PORT_ENABLED)) ntStatus = USBCAMD_EnablePort(pHwDevExt);
      // No transfer goes back to the stack until the restart.
      IsoSetFlag(pStrmEx->StreamError, TRUE);
      ntStatus = IsoUsb_AbortPipe(pHwDevExt, pStrmEx);
      IsoUsb_KdPrint(2, ("After IsoUsb_AbortPipe()\n"));
    } else {
      IsoUsb_KdPrint(1, ("Camera is unplugged\n"));
      IsoSetFlag(pHwDevExt->CameraUnplugged, TRUE);
    }

    KeWaitForSingleObject(&pStrmEx->ResetEvent, Executive, KernelMode, FALSE, nullptr);
    IsoUsb_KdPrint(2, ("Reset, stream stopped\n"));
    IsoSetFlag(pStrmEx->StreamError, FALSE);

    if (unplugged) {
      InterlockedExchange(&pStrmEx->KSState, KSSTATE_STOP);
      KeSetEvent(&pStrmEx->StopEvent, IO_NO_INCREMENT, FALSE);
    } else {
      ntStatus = IsoUsb_ResetPipe(pHwDevExt, pStrmEx->PipeInfo, FALSE);
      IsoUsb_KdPrint(2, ("After IsoUsb_ResetPipe()\n"));
      if (IsoReadFlag(pStrmEx->IsoStreamStarted)) {
        IsoUsb_KdPrint(2, ("Here doing IsoUsb_RestartIsoStream()\n"));
        ntStatus = IsoUsb_RestartIsoStream(pHwDevExt, pStrmEx);
      }
    }
  }
  KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
  // Last touch of the device and the stream: stop, close and tear-down wait for this.
  InterlockedDecrement(&pHwDevExt->ResetCount);
  return ntStatus;
}

void IsoUsb_ResetWorkItem(PVOID Context) {
  auto* record = static_cast<ResetWorkRecord*>(Context);
  StrmEx* pStrmEx = record->pStrmEx;
  // Freed first: the end of the reset is the last moment anything of it may be touched.
  ZrFree(record);
  ASSERTMSG("pStrmEx", pStrmEx != nullptr);
  if (pStrmEx != nullptr) {
    IsoUsb_ResetStream(pStrmEx->pHwDevExt, pStrmEx);
  }
}

void IsoUsb_WaitForReset(HwDevExt* pHwDevExt) {
  ZrWaitForCount(&pHwDevExt->ResetCount, -1);
}

void IsoUsb_ProcessResetRequest(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  // A stream whose start failed, or that is stopping, has nothing to recover.
  if (!IsoReadFlag(pStrmEx->IsoStreamStarted)) {
    IsoUsb_KdPrint(2, ("Reset not scheduled: stream not started\n"));
    return;
  }
  LONG count = InterlockedIncrement(&pHwDevExt->ResetCount);
  if (count <= 0) {
    auto* record = static_cast<ResetWorkRecord*>(ZrAlloc(sizeof(ResetWorkRecord)));
    if (record != nullptr) {
      IsoUsb_KdPrint(2, ("Schedule the timeout!\n"));
      record->pStrmEx = pStrmEx;
      KeResetEvent(&pStrmEx->ResetEvent);
      InterlockedOr(&pStrmEx->StreamFlags, STREAM_FLAG_RESET);
      ExInitializeWorkItem(&record->WorkItem, IsoUsb_ResetWorkItem, record);
      ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
      return;
    }
    IsoUsb_KdPrint(1, ("Failed to schedule the timeout!\n"));
  } else {
    IsoUsb_KdPrint(2, ("timeout already scheduled, TimeoutCount = %d\n", static_cast<int>(count)));
  }
  InterlockedDecrement(&pHwDevExt->ResetCount);
}
