// The isochronous streaming engine: stream start and stop on the camera, two transfers that
// circulate (submit, complete, collect, resubmit 2 ms later), frame assembly from the packets,
// hand-off of finished frames to read requests, and the 250 ms watchdog.
//
// Who may free a transfer: a transfer counts in PendingIrps from its submission until the
// engine lets go of it, which is either in its completion routine (no resubmission) or in the
// resubmission DPC (stream stopping or failed). A pending resubmission therefore keeps the
// count above 0, so the watchdog never calls the stream idle while a completion routine or a
// resubmission timer still holds a transfer, and stop frees nothing that is still in use.
#include <cstring>
#include <initializer_list>

#include "decmp.h"
#include "isoengine.h"
#include "zrcap.h"
#include "zrtrace.h"

namespace {

constexpr ULONG kMaxFrameBytes = 142240;       // a collection reaching this is abandoned
constexpr ULONG kMaxPacketBytes = 2048;        // above any isochronous packet of the bus
constexpr ULONG kUnitBytes = 8;
constexpr LONG kWatchdogMs = 250;
constexpr LONG kResubmitMs = 2;
constexpr ULONG kDeviceSettingBytes = 6;
constexpr USHORT kStreamingOn = 1;
constexpr USHORT kStreamingOff = 0;
constexpr UCHAR kMaxFrameNumber = 63;

// The frame (and the 0 written after it) and a whole packet beyond the limit always fit.
static_assert(kMaxFrameBytes + kMaxPacketBytes < RAW_FRAME_BUFFER_SIZE);

KSSTATE StreamState(StrmEx* pStrmEx) {
  return static_cast<KSSTATE>(InterlockedCompareExchange(&pStrmEx->KSState, 0, 0));
}

LONG StreamFlags(StrmEx* pStrmEx) { return InterlockedCompareExchange(&pStrmEx->StreamFlags, 0, 0); }

bool OldFirmware(const HwDevExt* pHwDevExt) { return pHwDevExt->FwVersionCode < FW_LONG_CAPABILITY; }

ULONG PacketsPerTransfer(ULONG maxPacket) { return maxPacket == 0 ? 0 : USB_MAX_TRANSFER_SIZE / maxPacket; }

LARGE_INTEGER RelativeMs(LONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -10000LL * ms;
  return due;
}

void AddToFrameCounter(StrmEx* pStrmEx, ULONGLONG n) {
  __atomic_add_fetch(&pStrmEx->FrameCounter, n, __ATOMIC_ACQ_REL);
}
ULONGLONG FrameCounter(StrmEx* pStrmEx) { return __atomic_load_n(&pStrmEx->FrameCounter, __ATOMIC_ACQUIRE); }

// The transfer is no longer the USB stack's nor waiting to go back to it.
void ReleasePendingTransfer(StrmEx* pStrmEx) {
  if (InterlockedDecrement(&pStrmEx->PendingIrps) == 0) KeSetEvent(&pStrmEx->AllIrpsDoneEvent, IO_NO_INCREMENT, FALSE);
}

void ArmTransferIrp(HwDevExt* pHwDevExt, TransferObject* transferObject) {
  PIRP irp = transferObject->Irp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transferObject->Urb;
  IoSetCompletionRoutine(irp, IsoUsb_IsoIrp_Complete, transferObject, TRUE, TRUE, TRUE);
  (void)pHwDevExt;
}

void VideoStreamingSwitch(HwDevExt* pHwDevExt, USHORT on) {
  UCHAR reply[kDeviceSettingBytes] = {};
  if (!IsoUsb_Vendor_DeviceSetting(pHwDevExt, VND_VIDEO_STREAMING, on, 0, reply)) {
    IsoUsb_KdPrint(1, ("Video streaming switch %d failed\n", static_cast<int>(on)));
  }
}

void SetStreamRunning(ULONG value) {
  gStreamRunning = value;
  IsoUsb_SetRegistryDword(ZRCAP_PARAMETERS_PATH, L"StreamRunning", &gStreamRunning);
}

// Compression attribute: the Q gain the camera is asked for, then the one it really uses.
NTSTATUS NegotiateQGain(HwDevExt* pHwDevExt, StrmEx* pStrmEx, DecmpExt* ctx) {
  auto qGain = static_cast<USHORT>(pHwDevExt->CompressionQuality / 1000);
  UCHAR reply[kDeviceSettingBytes] = {};
  ULONG got = 0;
  NTSTATUS ready = IsoUsb_VendorReadWhileBusy(pHwDevExt, VND_SET_CMPRSS_ATTR, qGain, 0, reply,
                                              kDeviceSettingBytes, 10, &got, nullptr);
  if (!NT_SUCCESS(ready)) return ready;
  if (got != kDeviceSettingBytes) IsoUsb_KdPrint(1, ("IsoUsb_Vendor_SetCmprssAttr failed\n"));
  if (got == kDeviceSettingBytes && reply[0] == VND_STATUS_FAIL) {
    IsoUsb_KdPrint(1, ("Set Qgain = %d\n", static_cast<int>(qGain)));
    IsoUsb_KdPrint(1, ("Vendor Command:SetCmprssAttr Device return fail\n"));
  } else {
    ctx->Quality = qGain;
  }
  // A failed read-back keeps the value asked for rather than whatever the buffer held.
  UCHAR attr = static_cast<UCHAR>(qGain);
  if (ISOUSB_ControlVendorCommandWorker(pHwDevExt, VND_GET_CMPRSS_ATTR, 0, 0, &attr, 1, TRUE) != 1) {
    IsoUsb_KdPrint(1, ("IsoUsb_Vendor_GetCmprssAttr failed\n"));
  }
  ULONG inForce = attr & 7u;
  ctx->Quality = inForce;
  pHwDevExt->CompressionQuality = static_cast<LONG>(inForce * 1000);
  pStrmEx->CompressionQuality = pHwDevExt->CompressionQuality;
  ctx->Mirror = pStrmEx->VideoControlMode & 1u;
  return STATUS_SUCCESS;
}

NTSTATUS SetImageSize(HwDevExt* pHwDevExt, const DecmpExt* ctx) {
  UCHAR reply[kDeviceSettingBytes] = {};
  ULONG got = 0;
  NTSTATUS ready = IsoUsb_VendorReadWhileBusy(pHwDevExt, VND_SET_IMAGE_SIZE, static_cast<USHORT>(ctx->DecodeWidth),
                                              static_cast<USHORT>(ctx->DecodeHeight), reply, kDeviceSettingBytes,
                                              20, &got, nullptr);
  if (!NT_SUCCESS(ready)) return ready;
  if (got != kDeviceSettingBytes) {
    IsoUsb_KdPrint(1, ("IsoUsb_Vendor_SetImageSize failed\n"));
  } else if (reply[0] == VND_STATUS_FAIL) {
    IsoUsb_KdPrint(1, ("Vendor Command:SetImageSize Device return fail\n"));
  }
  return STATUS_SUCCESS;
}

void* DecoderAlloc(std::size_t bytes) { return ZrAlloc(bytes); }
void DecoderFree(void* block) { ZrFree(block); }

// Everything a start gathered before it could not go on; the stream is as before the start.
void UndoStart(HwDevExt* pHwDevExt, StrmEx* pStrmEx, bool streamingSwitched) {
  if (pStrmEx->pDecmpExt != nullptr) {
    Dcmp_Release(pStrmEx->pDecmpExt);
    pStrmEx->pDecmpExt = nullptr;
  }
  for (PUCHAR* buffer : {&pStrmEx->ActRawFrameBuffer, &pStrmEx->InActRawFrameBuffer}) {
    if (*buffer != nullptr) ZrFree(*buffer);
    *buffer = nullptr;
  }
  if (IsoReadFlag(pStrmEx->IsoStreamStarted)) {
    IsoSetFlag(pStrmEx->IsoStreamStarted, FALSE);
    pHwDevExt->StreamStartCount--;
    SetStreamRunning(0);
  }
  if (streamingSwitched) VideoStreamingSwitch(pHwDevExt, kStreamingOff);
}

// The finished frame in *frameBuffer goes to `pSrb`, which gives its empty buffer in exchange.
void HandFrameToRequest(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb, PUCHAR* frameBuffer, ULONG length) {
  auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
  PUCHAR empty = ext->RawFrameBuffer;
  ext->RawFrameBuffer = *frameBuffer;
  *frameBuffer = empty;
  ext->RawFrameLength = length;
  ext->RawFrameBuffer[length] = 0;
  pStrmEx->pDecmpExt->FrameLength = length;
  AddToFrameCounter(pStrmEx, 1);
  // From here the watchdog may take the request: nothing of it is touched after the hand-off.
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pStrmEx->pSrb), pSrb);
  IsoUsb_CompleteProcessVideoFrame(pStrmEx, pSrb);
}

// The oldest queued read request that can take a frame, or null. A request without its raw
// frame buffer could hold no frame: it is answered as cancelled.
PHW_STREAM_REQUEST_BLOCK TakeReadRequest(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  int number = static_cast<int>(pStrmEx->pStreamObject->StreamNumber);
  for (;;) {
    PHW_STREAM_REQUEST_BLOCK pSrb = VideoQueueRemoveSRB(pHwDevExt, number);
    if (pSrb == nullptr) return nullptr;
    if (static_cast<SrbExt*>(pSrb->SRBExtension)->RawFrameBuffer != nullptr) return pSrb;
    ISOUSB_CompleteRead(pStrmEx, pSrb, STATUS_CANCELLED, 0);
  }
}

void SkipFirstFrame(StrmEx* pStrmEx) {
  AddToFrameCounter(pStrmEx, 1);
  IsoUsb_KdPrint(2, (" ###### skip first frame\n"));
}

// A frame parked for want of a request goes to the next request that has come since.
void HandParkedFrame(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  if (pStrmEx->InActRawFrameLength == 0) return;
  if (FrameCounter(pStrmEx) == 0) {
    SkipFirstFrame(pStrmEx);
    return;
  }
  PHW_STREAM_REQUEST_BLOCK pSrb = TakeReadRequest(pHwDevExt, pStrmEx);
  if (pSrb == nullptr) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&pStrmEx->FrameDiscontinuity), 1);
    return;
  }
  HandFrameToRequest(pStrmEx, pSrb, &pStrmEx->InActRawFrameBuffer, pStrmEx->InActRawFrameLength);
  pStrmEx->InActRawFrameLength = 0;
}

// A frame start ends the frame collected so far: it is delivered, parked, or (the first one
// after the start) dropped.
void FinishFrame(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  if (FrameCounter(pStrmEx) == 0) {
    SkipFirstFrame(pStrmEx);
    return;
  }
  InterlockedIncrement(&pStrmEx->HwFrameCount);
  PHW_STREAM_REQUEST_BLOCK pSrb = TakeReadRequest(pHwDevExt, pStrmEx);
  if (pSrb != nullptr) {
    HandFrameToRequest(pStrmEx, pSrb, &pStrmEx->ActRawFrameBuffer, pStrmEx->ActRawFrameLength);
    pStrmEx->InActRawFrameLength = 0;
    return;
  }
  // Parked; a frame already waiting there is replaced by this newer one.
  PUCHAR parked = pStrmEx->InActRawFrameBuffer;
  pStrmEx->InActRawFrameBuffer = pStrmEx->ActRawFrameBuffer;
  pStrmEx->ActRawFrameBuffer = parked;
  pStrmEx->InActRawFrameLength = pStrmEx->ActRawFrameLength;
}

void BeginFrame(StrmEx* pStrmEx, const UCHAR* units, ULONG length) {
  RtlCopyMemory(pStrmEx->ActRawFrameBuffer, units, length);
  pStrmEx->ActRawFrameLength = length;
}

void AbandonFrame(StrmEx* pStrmEx) {
  pStrmEx->ActRawFrameLength = 0;
  pStrmEx->FrameInProgress = 0;
}

}  // namespace

void IsoUsb_ResetFrameAssembly(StrmEx* pStrmEx) {
  pStrmEx->ActRawFrameLength = 0;
  pStrmEx->FrameInProgress = 0;
  InterlockedExchange(&pStrmEx->SwFrameCount, 0);
  __atomic_store_n(&pStrmEx->RateDeadline, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&pStrmEx->PollDeadline, 0, __ATOMIC_RELEASE);
}

void IsoUsb_ClearTriggerEvent() {
  gTriggerEvent = 0;
  IsoUsb_SetRegistryDword(ZRCAP_PARAMETERS_PATH, L"TriggerEvent", &gTriggerEvent);
}

void IsoUsb_CancelRecordedRequest(StrmEx* pStrmEx) {
  auto* left = static_cast<PHW_STREAM_REQUEST_BLOCK>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pStrmEx->pSrb), nullptr));
  if (left != nullptr) ISOUSB_CompleteRead(pStrmEx, left, STATUS_CANCELLED, 0);
}

void IsoUsb_SubmitTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject) {
  IsoUsb_InitializeIsoUrb(pHwDevExt, pStrmEx, transferObject);
  ArmTransferIrp(pHwDevExt, transferObject);
  InterlockedIncrement(&pStrmEx->PendingIrps);
  // Whatever the stack answers, the transfer comes back through the completion routine.
  IoCallDriver(pHwDevExt->UsbTargetDevice, transferObject->Irp);
}

NTSTATUS IsoUsb_StartIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  IsoUsb_KdPrint(1, ("StartIsoStream........\n"));
  bool oldFirmware = OldFirmware(pHwDevExt);

  if (oldFirmware && pHwDevExt->DeviceDescriptor != nullptr &&
      pHwDevExt->DeviceDescriptor->idVendor == ZRCAP_VENDOR_ID) {
    // This firmware keeps its bandwidth through stills and is put into video mode here.
    IsoUsb_KdPrint(2, ("Old firmware: video mode and bandwidth at stream start\n"));
    NTSTATUS prepared = IsoUsb_PrepareStream(pHwDevExt);
    if (!NT_SUCCESS(prepared)) {
      IsoUsb_KdPrint(1, ("IsoUsb_SetVideoMode failed\n"));
      return prepared;
    }
  }
  NTSTATUS selected = IsoUsb_SelectAlternateInterface(pHwDevExt, pHwDevExt->Interface);
  if (NT_SUCCESS(selected)) {
    IsoUsb_KdPrint(2, ("IsoUsb_SelectAlternateInterface() again OK, AlternateSetting = %d\n",
                       static_cast<int>(pHwDevExt->Interface->AlternateSetting)));
  } else {
    IsoUsb_KdPrint(1, ("Set interface again Failed\n"));
  }

  IsoUsb_KdPrint(3, ("'***WAIT dev mutex %x\n", 0u));
  KeWaitForSingleObject(&pHwDevExt->DevMutex, Executive, KernelMode, FALSE, nullptr);

  // Without a usable video pipe there is nothing to stream from.
  PUSBD_INTERFACE_INFORMATION info = pHwDevExt->Interface;
  ULONG maxPacket = (info != nullptr && info->NumberOfPipes > 0) ? info->Pipes[0].MaximumPacketSize : 0;
  if (maxPacket == 0 || maxPacket > kMaxPacketBytes || PacketsPerTransfer(maxPacket) == 0) {
    IsoUsb_KdPrint(1, ("StartIsoStream: no isochronous pipe to stream from\n"));
    KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
    return STATUS_DEVICE_DATA_ERROR;
  }

  // The decoder's buffers are the driver's too: from non-paged pool, like everything else.
  Dcmp_SetAllocator(DecoderAlloc, DecoderFree);

  NTSTATUS ntStatus = STATUS_SUCCESS;
  pStrmEx->ActRawFrameBuffer = static_cast<PUCHAR>(ZrAlloc(RAW_FRAME_BUFFER_SIZE));
  pStrmEx->InActRawFrameBuffer = static_cast<PUCHAR>(ZrAlloc(RAW_FRAME_BUFFER_SIZE));
  if (pStrmEx->ActRawFrameBuffer == nullptr || pStrmEx->InActRawFrameBuffer == nullptr) {
    IsoUsb_KdPrint(1, ("TempRawFrameBuffer allocate error!!\n"));
    UndoStart(pHwDevExt, pStrmEx, false);
    KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (oldFirmware) VideoStreamingSwitch(pHwDevExt, kStreamingOn);

  pStrmEx->InActRawFrameLength = 0;
  IsoUsb_ResetFrameAssembly(pStrmEx);
  InterlockedExchange(&pStrmEx->OutlierSwitch, 0);
  IsoUsb_ClearTriggerEvent();
  SetStreamRunning(1);

  pHwDevExt->StreamStartCount++;
  pStrmEx->PipeInfo = &info->Pipes[0];
  IsoSetFlag(pStrmEx->IsoStreamStarted, TRUE);
  IsoUsb_CancelRecordedRequest(pStrmEx);
  IsoSetFlag(pStrmEx->StreamError, FALSE);
  InterlockedExchange(&pStrmEx->StreamFlags, 0);
  InterlockedExchange(&pStrmEx->PendingIrps, 0);
  IsoUsb_ResetPipe(pHwDevExt, pStrmEx->PipeInfo, FALSE);
  KeInitializeEvent(&pStrmEx->AllIrpsDoneEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pStrmEx->ResetEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pStrmEx->StopEvent, NotificationEvent, FALSE);

  DecmpExt* ctx = Dcmp_AllocateContext();
  pStrmEx->pDecmpExt = ctx;
  if (ctx != nullptr) {
    const KS_BITMAPINFOHEADER* bmi = pStrmEx->pVideoInfoHeader != nullptr ? &pStrmEx->pVideoInfoHeader->bmiHeader : nullptr;
    ctx->OutWidth = bmi != nullptr ? static_cast<ULONG>(bmi->biWidth < 0 ? -bmi->biWidth : bmi->biWidth) : 0;
    ctx->OutHeight = bmi != nullptr ? static_cast<ULONG>(bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight) : 0;
    ctx->SensorType = pHwDevExt->Sensor;
    ntStatus = NegotiateQGain(pHwDevExt, pStrmEx, ctx);
  }
  if (NT_SUCCESS(ntStatus) && (ctx == nullptr || Dcmp_Initialize(ctx) != 1)) {
    IsoUsb_KdPrint(1, (" Dcmp_Initialize() allocate memory error\n"));
    ntStatus = STATUS_INSUFFICIENT_RESOURCES;
  }
  // A camera that stays busy cannot be told what to send: nothing would come of the stream.
  if (NT_SUCCESS(ntStatus)) ntStatus = SetImageSize(pHwDevExt, ctx);
  if (!NT_SUCCESS(ntStatus)) {
    UndoStart(pHwDevExt, pStrmEx, oldFirmware);
    KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
    return ntStatus;
  }

  ApplyRegistrySettings(pHwDevExt);
  if (!oldFirmware) VideoStreamingSwitch(pHwDevExt, kStreamingOn);
  IsoUsb_KdPrint(2, ("start video ok........\n"));

  for (ULONG i = 0; i < 2 && NT_SUCCESS(ntStatus); ++i) ntStatus = IsoUsb_StartTransfer(pHwDevExt, pStrmEx, i);
  // Even after a failed transfer the watchdog runs: it is what a stop waits for.
  InterlockedOr(&pStrmEx->StreamFlags, STREAM_FLAG_TIMER);
  KeInitializeTimer(&pStrmEx->StreamTimer);
  KeInitializeDpc(&pStrmEx->StreamTimerDpc, IsoUsb_StreamTimeoutDPC, pStrmEx);
  BOOLEAN wasSet = KeSetTimer(&pStrmEx->StreamTimer, RelativeMs(kWatchdogMs), &pStrmEx->StreamTimerDpc);
  ASSERTMSG("stream timer already set", !wasSet);

  KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
  IsoUsb_KdPrint(3, ("'***RELEASE dev mutex %x\n", 0u));
  return ntStatus;
}

NTSTATUS IsoUsb_StartTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, ULONG Index) {
  ULONG maxPacket = pStrmEx->PipeInfo->MaximumPacketSize;
  IsoUsb_KdPrint(3, (" ENTER IsoUsb_StartTransfer() MaximumPacketSize = %d\n", static_cast<int>(maxPacket)));
  auto* transferObject = static_cast<TransferObject*>(ZrAlloc(sizeof(TransferObject)));
  if (transferObject == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(transferObject, sizeof(TransferObject));
  pStrmEx->TransferObjects[Index] = transferObject;
  transferObject->pStrmEx = pStrmEx;
  transferObject->pHwDevExt = pHwDevExt;
  KeInitializeTimer(&transferObject->TimeoutTimer);
  KeInitializeDpc(&transferObject->TimeoutDpc, IsoUsb_IsoIrpRequestDPC, transferObject);

  ULONG packets = PacketsPerTransfer(maxPacket);
  transferObject->Irp = IoAllocateIrp(static_cast<CCHAR>(pHwDevExt->UsbTargetDevice->StackSize + 1), FALSE);
  transferObject->DataBuffer = static_cast<PUCHAR>(ZrAlloc(packets * maxPacket));
  transferObject->Urb = static_cast<PURB>(ZrAlloc(GET_ISO_URB_SIZE(packets + 1)));
  if (!IsoTransferComplete(transferObject)) {
    // Stop frees the object and whatever of it exists.
    if (transferObject->DataBuffer != nullptr) ZrFree(transferObject->DataBuffer);
    if (transferObject->Urb != nullptr) ZrFree(transferObject->Urb);
    transferObject->DataBuffer = nullptr;
    transferObject->Urb = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IsoUsb_SubmitTransfer(pHwDevExt, pStrmEx, transferObject);
  return STATUS_SUCCESS;
}

void IsoUsb_InitializeIsoUrb(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject) {
  (void)pHwDevExt;
  ULONG maxPacket = pStrmEx->PipeInfo->MaximumPacketSize;
  ULONG packets = PacketsPerTransfer(maxPacket);
  ULONG size = GET_ISO_URB_SIZE(packets);
  PURB urb = transferObject->Urb;
  RtlZeroMemory(urb, size);
  auto& iso = urb->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(size);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pStrmEx->PipeInfo->PipeHandle;
  iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  iso.TransferBufferLength = packets * maxPacket;
  iso.TransferBuffer = transferObject->DataBuffer;
  iso.TransferBufferMDL = nullptr;
  iso.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * maxPacket;
}

NTSTATUS IsoUsb_IsoIrp_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  (void)DeviceObject;
  auto* transferObject = static_cast<TransferObject*>(Context);
  StrmEx* pStrmEx = transferObject->pStrmEx;
  HwDevExt* pHwDevExt = transferObject->pHwDevExt;
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);

  if (!IsoReadFlag(pStrmEx->IsoStreamStarted)) IsoSetFlag(pStrmEx->StreamError, TRUE);
  bool resubmit = false;
  if ((StreamFlags(pStrmEx) & STREAM_FLAG_STOP) || IsoReadFlag(pStrmEx->StreamError)) {
    // Stopping or recovering: the transfer stays with us.
  } else if (USBD_ERROR(transferObject->Urb->UrbHeader.Status) || !NT_SUCCESS(Irp->IoStatus.Status)) {
    IsoUsb_KdPrint(1, ("USBD_ERROR(transferObject->Urb->UrbHeader.Status) %x\n",
                       static_cast<unsigned>(transferObject->Urb->UrbHeader.Status)));
    IsoSetFlag(pStrmEx->StreamError, TRUE);
  } else {
    IsoUsb_ProcessTransfer(pHwDevExt, pStrmEx, transferObject);
    if (IsoReadFlag(pStrmEx->IsoStreamStarted) && !IsoReadFlag(pHwDevExt->CameraUnplugged)) {
      IsoUsb_InitializeIsoUrb(pHwDevExt, pStrmEx, transferObject);
      ArmTransferIrp(pHwDevExt, transferObject);
      BOOLEAN wasSet = KeSetTimer(&transferObject->TimeoutTimer, RelativeMs(kResubmitMs), &transferObject->TimeoutDpc);
      ASSERTMSG("resubmission timer already set", !wasSet);
      resubmit = true;
    }
  }
  if (!resubmit) ReleasePendingTransfer(pStrmEx);
  // The IRP is ours and reused; it never goes back to the I/O manager.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void IsoUsb_IsoIrpRequestDPC(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  (void)Dpc;
  (void)SystemArgument1;
  (void)SystemArgument2;
  auto* transferObject = static_cast<TransferObject*>(DeferredContext);
  StrmEx* pStrmEx = transferObject->pStrmEx;
  HwDevExt* pHwDevExt = transferObject->pHwDevExt;
  if ((StreamFlags(pStrmEx) & STREAM_FLAG_STOP) || IsoReadFlag(pStrmEx->StreamError) ||
      !IsoReadFlag(pStrmEx->IsoStreamStarted)) {
    ReleasePendingTransfer(pStrmEx);
    return;
  }
  IoSetCompletionRoutine(transferObject->Irp, IsoUsb_IsoIrp_Complete, transferObject, TRUE, TRUE, TRUE);
  InterlockedIncrement(&pStrmEx->TimesRecycled);
  IoCallDriver(pHwDevExt->UsbTargetDevice, transferObject->Irp);
}

NTSTATUS IsoUsb_ProcessTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject) {
  NTSTATUS ntStatus = transferObject->Irp->IoStatus.Status;
  // A frame begun before a pause would be finished with the data of another frame after it.
  LONG run = InterlockedCompareExchange(&pStrmEx->RunGeneration, 0, 0);
  bool running = StreamState(pStrmEx) == KSSTATE_RUN;
  if (!running || run != pStrmEx->AssemblyGeneration) {
    AbandonFrame(pStrmEx);
    pStrmEx->AssemblyGeneration = run;
    if (!running) return ntStatus;
  }

  HandParkedFrame(pHwDevExt, pStrmEx);

  ULONG maxPacket = pStrmEx->PipeInfo->MaximumPacketSize;
  ULONG packets = PacketsPerTransfer(maxPacket);
  auto& iso = transferObject->Urb->UrbIsochronousTransfer;
  if (iso.NumberOfPackets < packets) packets = iso.NumberOfPackets;
  UCHAR scratch[kMaxPacketBytes];
  for (ULONG i = 0; i < packets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    InterlockedIncrement(&pStrmEx->TotalPackets);
    if (USBD_ERROR(packet.Status)) {
      IsoUsb_KdPrint(2, (" IsoUsb_ProcessTransfer() BAD PACKET USBD STATUS  [%02d] Length 0x%08X, Status 0x%08X\n",
                         static_cast<int>(i), static_cast<unsigned>(packet.Length),
                         static_cast<unsigned>(packet.Status)));
      InterlockedIncrement(&pStrmEx->ErrorPackets);
      ntStatus = STATUS_UNSUCCESSFUL;
      // The frame lost this packet's data: it cannot be decoded whole.
      pStrmEx->FrameInProgress = 0;
      continue;
    }
    if (packet.Length == maxPacket) {
      InterlockedExchangeAdd(&pStrmEx->TotalBytes, static_cast<LONG>(packet.Length));
      const UCHAR* data = transferObject->DataBuffer + i * maxPacket;
      ULONG scratchLength = 0;
      if (!IsoUsb_ProcessUSBPacketOptimize(pStrmEx, data, packet.Length, scratch, &scratchLength)) continue;
      if (pStrmEx->FrameInProgress) {
        FinishFrame(pHwDevExt, pStrmEx);
      } else {
        InterlockedIncrement(&pStrmEx->HwFrameCount);
        __atomic_store_n(&pStrmEx->pDecmpExt->FirstFrame, 1u, __ATOMIC_RELEASE);
        pStrmEx->FrameInProgress = 1;
      }
      BeginFrame(pStrmEx, scratch, scratchLength);
    } else if (packet.Length != 0) {
      // A short packet breaks the frame being collected.
      pStrmEx->FrameInProgress = 0;
    }
  }
  return ntStatus;
}

BOOLEAN IsoUsb_ProcessUSBPacketOptimize(StrmEx* pStrmEx, const UCHAR* Packet, ULONG Length, PUCHAR Scratch,
                                        PULONG ScratchLength) {
  bool start = Length >= 2 && Packet[0] == 0 && Packet[1] >= 1 && Packet[1] <= kMaxFrameNumber;
  PUCHAR target = start ? Scratch : pStrmEx->ActRawFrameBuffer;
  ULONG fill = start ? 0 : pStrmEx->ActRawFrameLength;
  for (ULONG offset = 0; offset + kUnitBytes <= Length; offset += kUnitBytes) {
    if (fill >= kMaxFrameBytes) {
      AbandonFrame(pStrmEx);
      return FALSE;
    }
    ULONG head;
    std::memcpy(&head, Packet + offset, sizeof(head));
    if (head == 0) continue;  // filler
    RtlCopyMemory(target + fill, Packet + offset, kUnitBytes);
    fill += kUnitBytes;
  }
  if (fill >= kMaxFrameBytes) {
    AbandonFrame(pStrmEx);
    return FALSE;
  }
  if (start) {
    *ScratchLength = fill;
    return TRUE;
  }
  pStrmEx->ActRawFrameLength = fill;
  return FALSE;
}

void IsoUsb_StreamTimeoutDPC(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  (void)Dpc;
  (void)SystemArgument1;
  (void)SystemArgument2;
  auto* pStrmEx = static_cast<StrmEx*>(DeferredContext);
  HwDevExt* pHwDevExt = pStrmEx->pHwDevExt;
  LONG flags = StreamFlags(pStrmEx);
  BOOLEAN error = IsoReadFlag(pStrmEx->StreamError);
  if (error || (flags & (STREAM_FLAG_STOP | STREAM_FLAG_RESET))) {
    if (flags & STREAM_FLAG_STOP) IsoUsb_KdPrint(2, ("USBCAMD_STOP_STREAM\n"));
    LONG pending = IsoReadCount(pStrmEx->PendingIrps);
    if (pending != 0) {
      IsoUsb_KdPrint(3, ("idle==FALSE, PendingIrps = %x\n", static_cast<unsigned>(pending)));
    } else if (!IsoReadFlag(pStrmEx->IsoStreamStarted)) {
      IsoUsb_KdPrint(3, ("idle==FALSE, pStrmEx->IsoStreamStarted == FALSE\n"));
    } else {
      if (error && !IsoReadFlag(pHwDevExt->CameraUnplugged) && !(flags & STREAM_FLAG_STOP)) {
        IsoUsb_KdPrint(1, ("Stream Error, doing IsoUsb_ProcessResetRequest()\n"));
        IsoUsb_ProcessResetRequest(pHwDevExt, pStrmEx);
      }
      int number = static_cast<int>(pStrmEx->pStreamObject->StreamNumber);
      while (PHW_STREAM_REQUEST_BLOCK pSrb = VideoQueueRemoveSRB(pHwDevExt, number)) {
        IsoUsb_KdPrint(2, ("Timeout, Remove SRB, pSrb= %x\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(pSrb))));
        ISOUSB_CompleteRead(pStrmEx, pSrb, STATUS_CANCELLED, 0);
      }
      auto* recorded = static_cast<PHW_STREAM_REQUEST_BLOCK>(
          InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pStrmEx->pSrb), nullptr));
      if (recorded != nullptr) {
        IsoUsb_KdPrint(2, ("Timeout, pStrmEx->pSrb != NULL\n"));
        ISOUSB_CompleteRead(pStrmEx, recorded, STATUS_CANCELLED, 0);
      }
      // A reset requested just above is released in this same pass.
      flags = StreamFlags(pStrmEx);
      if (flags & STREAM_FLAG_RESET) {
        InterlockedAnd(&pStrmEx->StreamFlags, ~STREAM_FLAG_RESET);
        IsoUsb_KdPrint(2, ("KeSetEvent(ResetEvent)\n"));
        KeSetEvent(&pStrmEx->ResetEvent, IO_NO_INCREMENT, FALSE);
      }
      if (flags & STREAM_FLAG_STOP) {
        InterlockedAnd(&pStrmEx->StreamFlags, ~STREAM_FLAG_STOP);
        IsoUsb_KdPrint(2, ("KeSetEvent(StopEvent)\n"));
        KeSetEvent(&pStrmEx->StopEvent, IO_NO_INCREMENT, FALSE);
      }
    }
  }
  if (StreamFlags(pStrmEx) & STREAM_FLAG_TIMER) {
    KeSetTimer(&pStrmEx->StreamTimer, RelativeMs(kWatchdogMs), &pStrmEx->StreamTimerDpc);
  }
}

NTSTATUS IsoUsb_StopIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  IsoUsb_KdPrint(3, ("'***WAIT dev mutex %x\n", 0u));
  KeWaitForSingleObject(&pHwDevExt->DevMutex, Executive, KernelMode, FALSE, nullptr);
  KeResetEvent(&pStrmEx->StopEvent);
  InterlockedOr(&pStrmEx->StreamFlags, STREAM_FLAG_STOP);
  pHwDevExt->StreamStartCount--;
  IsoUsb_AbortPipe(pHwDevExt, pStrmEx);
  // The watchdog signals once every transfer is back and the queued requests are cancelled.
  if (StreamFlags(pStrmEx) & STREAM_FLAG_TIMER) {
    KeWaitForSingleObject(&pStrmEx->StopEvent, Executive, KernelMode, FALSE, nullptr);
  }
  IsoSetFlag(pStrmEx->IsoStreamStarted, FALSE);

  LONG recycled = IsoReadCount(pStrmEx->TimesRecycled);
  IsoUsb_KdPrint(2, ("IsoUsb_StopIsoStream() StreamObject->TimesRecycled = decimal %d,  0x%x\n",
                     static_cast<int>(recycled), static_cast<unsigned>(recycled)));
  IsoUsb_KdPrint(2, ("IsoUsb_StopIsoStream() Total packets processed = decimal %d\n",
                     static_cast<int>(IsoReadCount(pStrmEx->TotalPackets))));
  IsoUsb_KdPrint(2, ("IsoUsb_StopIsoStream() Total stream bytes processed  = decimal %d\n",
                     static_cast<int>(IsoReadCount(pStrmEx->TotalBytes))));
  IsoUsb_KdPrint(2, ("EXIT IsoUsb_StopIsoStream() Error Packet Count  = decimal %d\n",
                     static_cast<int>(IsoReadCount(pStrmEx->ErrorPackets))));

  // No watchdog or resubmission DPC may run once the records go.
  InterlockedAnd(&pStrmEx->StreamFlags, ~STREAM_FLAG_TIMER);
  KeFlushQueuedDpcs();
  KeCancelTimer(&pStrmEx->StreamTimer);
  KeRemoveQueueDpc(&pStrmEx->StreamTimerDpc);
  for (TransferObject* transferObject : pStrmEx->TransferObjects) {
    if (transferObject == nullptr) continue;
    KeCancelTimer(&transferObject->TimeoutTimer);
    KeRemoveQueueDpc(&transferObject->TimeoutDpc);
  }
  KeFlushQueuedDpcs();
  // Frames already handed over are decoded with the decoder and the stream still in place.
  IsoUsb_WaitForFrameWorkItems(pStrmEx);

  for (TransferObject*& transferObject : pStrmEx->TransferObjects) {
    if (transferObject == nullptr) continue;  // its allocation failed at start
    if (transferObject->Irp != nullptr) IoFreeIrp(transferObject->Irp);
    if (transferObject->Urb != nullptr) ZrFree(transferObject->Urb);
    if (transferObject->DataBuffer != nullptr) ZrFree(transferObject->DataBuffer);
    ZrFree(transferObject);
    transferObject = nullptr;
  }
  ASSERTMSG("pStrmEx->ActRawFrameBuffer", pStrmEx->ActRawFrameBuffer != nullptr);
  ASSERTMSG("pStrmEx->InActRawFrameBuffer", pStrmEx->InActRawFrameBuffer != nullptr);
  for (PUCHAR* buffer : {&pStrmEx->ActRawFrameBuffer, &pStrmEx->InActRawFrameBuffer}) {
    if (*buffer != nullptr) ZrFree(*buffer);
    *buffer = nullptr;
  }
  pStrmEx->InActRawFrameLength = 0;
  Dcmp_Release(pStrmEx->pDecmpExt);
  pStrmEx->pDecmpExt = nullptr;

  KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
  IsoUsb_KdPrint(3, ("'***RELEASE dev mutex %x\n", 0u));
  VideoStreamingSwitch(pHwDevExt, kStreamingOff);
  SetStreamRunning(0);
  return STATUS_SUCCESS;
}
