// Frame delivery: a finished compressed frame decoded into its read request in a work item,
// time-stamped and completed.
//
// Who completes a request the engine handed over: the engine records it in pSrb, and whoever
// takes it out of pSrb (interlocked, leaving null) completes it, exactly once. The hand-off
// takes it out at once, at DISPATCH_LEVEL, before any work item exists. From then on the work
// item alone owns the request, its raw frame and its client buffer; the watchdog finds pSrb
// empty and leaves it alone. When the watchdog wins the race it has completed the request
// (and freed its raw frame) already: the hand-off then finds pSrb no longer holding it, queues
// nothing and touches nothing of it, so no decode ever writes into a buffer handed back.
#include "decmp.h"
#include "zrcap.h"
#include "zrtrace.h"

namespace {

constexpr ULONG kFourccIYUV = 0x56555949;  // 'IYUV'
constexpr LONGLONG kRateInterval = 10000000;  // 1 s in 100 ns units
constexpr LONGLONG kPollInterval = 5000000;   // 0.5 s
constexpr UCHAR kShutterPressed = 4;
constexpr USHORT kSensorExposureValue = 8;
constexpr USHORT kSensorExposureIndex = 1;
constexpr ULONG kExposureFilterOn = 362;   // at or above: the outlier filter starts
constexpr ULONG kExposureFilterOff = 326;  // at or below: it stops; in between it stays

// What one frame needs of the format in force; a format change may free the header copy.
struct FrameFormat {
  BOOLEAN present;
  BOOLEAN iyuv;
  LONGLONG avgTimePerFrame;
};

FrameFormat ReadFormat(StrmEx* pStrmEx) {
  FrameFormat format{};
  KIRQL irql;
  KeAcquireSpinLock(&pStrmEx->FrameLock, &irql);
  if (const KS_VIDEOINFOHEADER* vih = pStrmEx->pVideoInfoHeader) {
    format.present = TRUE;
    format.iyuv = vih->bmiHeader.biCompression == kFourccIYUV;
    format.avgTimePerFrame = vih->AvgTimePerFrame;
  }
  KeReleaseSpinLock(&pStrmEx->FrameLock, irql);
  return format;
}

// The clock handle changes with control requests while frames are delivered.
HANDLE MasterClock(const StrmEx* pStrmEx) { return __atomic_load_n(&pStrmEx->hMasterClock, __ATOMIC_ACQUIRE); }

LONGLONG Load64(const LONGLONG* value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }
void Store64(LONGLONG* value, LONGLONG v) { __atomic_store_n(value, v, __ATOMIC_RELEASE); }

unsigned TraceId(const void* p) { return static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(p)); }

PKSSTREAM_HEADER DataHeader(PHW_STREAM_REQUEST_BLOCK pSrb) {
  return pSrb->NumberOfBuffers != 0 ? pSrb->CommandData.DataBufferArray : nullptr;
}

// Decodes the request's raw frame into its data buffer; false for a frame to skip.
BOOLEAN DecodeFrame(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb, const FrameFormat& format) {
  DecmpExt* ctx = pStrmEx->pDecmpExt;
  auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
  PKSSTREAM_HEADER header = DataHeader(pSrb);
  if (ctx == nullptr || !format.present || header == nullptr || header->Data == nullptr ||
      ext->RawFrameBuffer == nullptr) {
    return FALSE;
  }
  // The frame and the 0 byte the engine put after it, never past the buffer.
  ULONG length = ext->RawFrameLength < RAW_FRAME_BUFFER_SIZE ? ext->RawFrameLength + 1 : RAW_FRAME_BUFFER_SIZE;
  if (length > 1) IsoUsb_KdPrint(3, ("Decomp FrameNo=  %d \n", static_cast<int>(ext->RawFrameBuffer[1])));
  ctx->pData = ext->RawFrameBuffer;
  ctx->DataSize = length;
  // The decoder checks the picture against the client's buffer: a buffer set up for a smaller
  // format than the running decoder serves makes the frame fail instead of overflowing.
  Dcmp_SetOutput(ctx, static_cast<std::uint8_t*>(header->Data), header->FrameExtent, format.iyuv != FALSE);
  int produced = format.iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx);
  return produced == 1;
}

// Camera duties that ask the camera something; they run in the stream's duty work item, so a
// slow or busy camera never holds up the frames.
enum : LONG { kDutyExposure = 1, kDutyButton = 2 };

void AskForDuty(StrmEx* pStrmEx, LONG duty) {
  InterlockedOr(&pStrmEx->DutiesDue, duty);
  if (InterlockedCompareExchange(&pStrmEx->DutyItemQueued, 1, 0) != 0) return;
  InterlockedIncrement(&pStrmEx->FrameWorkItems);
  ExQueueWorkItem(&pStrmEx->DutyWorkItem, CriticalWorkQueue);
}

// Once a second: the frame rates, and for the sensors with the outlier filter the exposure
// that switches it.
void RateMark(StrmEx* pStrmEx, LONGLONG frameTime) {
  LONGLONG deadline = Load64(&pStrmEx->RateDeadline);
  if (deadline != 0 && frameTime < deadline) return;
  if (deadline != 0) {
    IsoUsb_KdPrint(2, ("H/W Frame rate= %d \n", static_cast<int>(InterlockedCompareExchange(&pStrmEx->HwFrameCount, 0, 0))));
    IsoUsb_KdPrint(2, ("S/W Frame rate= %d \n", static_cast<int>(InterlockedCompareExchange(&pStrmEx->SwFrameCount, 0, 0))));
    UCHAR sensor = pStrmEx->pHwDevExt->Sensor;
    if (sensor == 8 || sensor == 12) AskForDuty(pStrmEx, kDutyExposure);
  }
  InterlockedExchange(&pStrmEx->SwFrameCount, 0);
  InterlockedExchange(&pStrmEx->HwFrameCount, 0);
  Store64(&pStrmEx->RateDeadline, frameTime + kRateInterval);
}

// Twice a second: the camera's shutter button (read by the duty work item).
void ButtonPoll(StrmEx* pStrmEx) {
  LONGLONG pollTime = GetSystemTime();
  Store64(&pStrmEx->PollTime, pollTime);
  LONGLONG deadline = Load64(&pStrmEx->PollDeadline);
  if (deadline != 0) {
    if (pollTime < deadline) return;
    AskForDuty(pStrmEx, kDutyButton);
  }
  Store64(&pStrmEx->PollDeadline, pollTime + kPollInterval);
}

// The exposure switches the outlier filter, with a gap between on and off so it does not
// flicker; the decode applies the switch to its next frame.
void ReadSensorExposure(StrmEx* pStrmEx) {
  UCHAR reply[3] = {0, 0, 0};
  LONG on = InterlockedCompareExchange(&pStrmEx->OutlierSwitch, 0, 0);
  if (!IsoUsb_Vendor_DataRead(pStrmEx->pHwDevExt, VND_REGISTER_READ, kSensorExposureValue, kSensorExposureIndex, reply,
                              sizeof(reply))) {
    on = 0;
  } else {
    ULONG exposure = (reply[1] & 0x03u) * 256u + reply[2];
    IsoUsb_KdPrint(2, ("expo=%d\n", static_cast<int>(exposure)));
    if (on == 0 && exposure >= kExposureFilterOn) {
      on = 1;
    } else if (on != 0 && exposure <= kExposureFilterOff) {
      on = 0;
    }
  }
  InterlockedExchange(&pStrmEx->OutlierSwitch, on);
}

// The camera's shutter button raises "TriggerEvent" for other programs. While the value is 1
// (nobody consumed the event yet) the button is not read.
void ReadButton(StrmEx* pStrmEx) {
  auto* trigger = reinterpret_cast<LONG volatile*>(&gTriggerEvent);
  ULONG value = static_cast<ULONG>(InterlockedCompareExchange(trigger, 0, 0));
  IsoUsb_GetRegistryDword(ZRCAP_PARAMETERS_PATH, L"TriggerEvent", &value);
  InterlockedExchange(trigger, static_cast<LONG>(value));
  if (value != 0) return;
  UCHAR key = 0;
  IsoUsb_Vendor_GetKey(pStrmEx->pHwDevExt, &key);
  if (key == kShutterPressed) {
    value = 1;
    InterlockedExchange(trigger, 1);
    IsoUsb_SetRegistryDword(ZRCAP_PARAMETERS_PATH, L"TriggerEvent", &value);
  }
}

void DutyWorkItem(PVOID Context) {
  auto* pStrmEx = static_cast<StrmEx*>(Context);
  for (;;) {
    LONG due = InterlockedExchange(&pStrmEx->DutiesDue, 0);
    if (due & kDutyExposure) ReadSensorExposure(pStrmEx);
    if (due & kDutyButton) ReadButton(pStrmEx);
    InterlockedExchange(&pStrmEx->DutyItemQueued, 0);
    // A duty asked for after the exchange above and before this point finds the item still
    // marked queued: look again rather than leave it waiting.
    if (InterlockedCompareExchange(&pStrmEx->DutiesDue, 0, 0) == 0 ||
        InterlockedCompareExchange(&pStrmEx->DutyItemQueued, 1, 0) != 0) {
      break;
    }
  }
  // Last touch of the stream: stop may release it once this reaches 0.
  InterlockedDecrement(&pStrmEx->FrameWorkItems);
}

}  // namespace

ULONG IsoUsb_Vendor_GetKey(HwDevExt* pHwDevExt, PUCHAR Buffer) {
  ULONG got = ISOUSB_ControlVendorCommandWorker(pHwDevExt, VND_GET_KEY, 0, 0, Buffer, 1, TRUE);
  if (got != 1) IsoUsb_KdPrint(1, ("IsoUsb_Vendor_GetKey() FAILED IsoUsb_CallUSBD()\n"));
  return got;
}

void IsoUsb_InitializeFrameDelivery(StrmEx* pStrmEx) {
  InitializeListHead(&pStrmEx->DecodeQueue);
  KeInitializeSpinLock(&pStrmEx->DecodeLock);
  pStrmEx->DecodeItemQueued = FALSE;
  ExInitializeWorkItem(&pStrmEx->DecodeWorkItem, IsoUsb_ProcessVideoFrameWorkItem, pStrmEx);
  pStrmEx->DutyItemQueued = 0;
  pStrmEx->DutiesDue = 0;
  ExInitializeWorkItem(&pStrmEx->DutyWorkItem, DutyWorkItem, pStrmEx);
}

void IsoUsb_CompleteProcessVideoFrame(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* slot = reinterpret_cast<PVOID volatile*>(&pStrmEx->pSrb);
  if (InterlockedCompareExchangePointer(slot, nullptr, pSrb) != pSrb) {
    // The watchdog took the request first and has completed it.
    IsoUsb_KdPrint(2, ("ProcessVideoFrame: request %x already completed\n", TraceId(pSrb)));
    return;
  }
  // One work item per stream decodes the frames in the order they came: no system worker waits
  // on another for the decoder, and none is taken per frame.
  auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
  bool queueItem = false;
  KIRQL irql;
  KeAcquireSpinLock(&pStrmEx->DecodeLock, &irql);
  InsertTailList(&pStrmEx->DecodeQueue, &ext->ListEntry);
  if (!pStrmEx->DecodeItemQueued) {
    pStrmEx->DecodeItemQueued = TRUE;
    InterlockedIncrement(&pStrmEx->FrameWorkItems);
    queueItem = true;
  }
  KeReleaseSpinLock(&pStrmEx->DecodeLock, irql);
  if (queueItem) ExQueueWorkItem(&pStrmEx->DecodeWorkItem, CriticalWorkQueue);
}

namespace {

// The next frame to decode, or null; the last one out clears the queued mark under the lock,
// so a hand-off after that queues the item again.
PHW_STREAM_REQUEST_BLOCK NextFrameToDecode(StrmEx* pStrmEx) {
  PHW_STREAM_REQUEST_BLOCK pSrb = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&pStrmEx->DecodeLock, &irql);
  if (IsListEmpty(&pStrmEx->DecodeQueue)) {
    pStrmEx->DecodeItemQueued = FALSE;
  } else {
    pSrb = CONTAINING_RECORD(RemoveHeadList(&pStrmEx->DecodeQueue), SrbExt, ListEntry)->pSrb;
  }
  KeReleaseSpinLock(&pStrmEx->DecodeLock, irql);
  return pSrb;
}

void DecodeAndComplete(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb) {
  if (pStrmEx->NeedStartTime) {
    Store64(&pStrmEx->StreamStartTime, GetStreamTime(pStrmEx, pSrb));
    pStrmEx->NeedStartTime = FALSE;
  }
  FrameFormat format = ReadFormat(pStrmEx);
  pStrmEx->pDecmpExt->OutlierSwitch = static_cast<std::uint32_t>(InterlockedCompareExchange(&pStrmEx->OutlierSwitch, 0, 0));
  if (!DecodeFrame(pStrmEx, pSrb, format)) {
    ISOUSB_CompleteRead(pStrmEx, pSrb, STATUS_CANCELLED, 0);
    return;
  }
  LONGLONG frameTime = MasterClock(pStrmEx) != nullptr ? GetStreamTime(pStrmEx, pSrb) : GetSystemTime();
  Store64(&pStrmEx->FrameTime, frameTime);
  InterlockedIncrement(&pStrmEx->SwFrameCount);
  RateMark(pStrmEx, frameTime);
  ButtonPoll(pStrmEx);
  // What was decoded, not what the format's image size claims.
  ISOUSB_CompleteRead(pStrmEx, pSrb, STATUS_SUCCESS, Dcmp_OutputBytes(pStrmEx->pDecmpExt, format.iyuv != FALSE));
}

}  // namespace

void IsoUsb_ProcessVideoFrameWorkItem(PVOID Context) {
  auto* pStrmEx = static_cast<StrmEx*>(Context);
  while (PHW_STREAM_REQUEST_BLOCK pSrb = NextFrameToDecode(pStrmEx)) DecodeAndComplete(pStrmEx, pSrb);
  IsoUsb_KdPrint(3, ("Exit ProcessVideoFrameWorkItem()...\n"));
  // Last touch of the stream: stop may release it once this reaches 0.
  InterlockedDecrement(&pStrmEx->FrameWorkItems);
}

void IsoUsb_WaitForFrameWorkItems(StrmEx* pStrmEx) {
  ZrWaitForCount(&pStrmEx->FrameWorkItems, 0);
}

void ISOUSB_CompleteRead(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb, NTSTATUS Status, ULONG BytesUsed) {
  PKSSTREAM_HEADER header = DataHeader(pSrb);
  // The frame information the client gave room for after the stream header.
  PKS_FRAME_INFO requestInfo = nullptr;
  ULONG infoBytes = 0;
  if (header != nullptr) {
    if (BytesUsed > header->FrameExtent) BytesUsed = header->FrameExtent;
    if (header->Size > sizeof(KSSTREAM_HEADER)) {
      requestInfo = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
      infoBytes = header->Size - static_cast<ULONG>(sizeof(KSSTREAM_HEADER));
      if (infoBytes > sizeof(KS_FRAME_INFO)) infoBytes = sizeof(KS_FRAME_INFO);
    }
  } else {
    BytesUsed = 0;
  }
  pSrb->Status = Status;
  pSrb->ActualBytesTransferred = BytesUsed;

  HANDLE clock = MasterClock(pStrmEx);
  BOOLEAN timed = clock != nullptr && pSrb->StreamObject->StreamNumber == 0;
  LONGLONG presentation = timed ? Load64(&pStrmEx->FrameTime) : 0;
  LONGLONG start = Load64(&pStrmEx->StreamStartTime);
  auto frames = static_cast<LONGLONG>(__atomic_load_n(&pStrmEx->FrameCounter, __ATOMIC_ACQUIRE));
  auto* discontinuity = reinterpret_cast<LONG volatile*>(&pStrmEx->FrameDiscontinuity);
  BOOLEAN discontinuous = InterlockedExchange(discontinuity, 0) != 0;

  KIRQL irql;
  KeAcquireSpinLock(&pStrmEx->FrameLock, &irql);
  LONGLONG avgTimePerFrame = pStrmEx->pVideoInfoHeader != nullptr ? pStrmEx->pVideoInfoHeader->AvgTimePerFrame : 0;
  KS_FRAME_INFO& info = pStrmEx->FrameInfo;
  if (infoBytes >= sizeof(info.ExtendedHeaderSize)) info.ExtendedHeaderSize = requestInfo->ExtendedHeaderSize;
  if (header != nullptr) {
    header->DataUsed = BytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    if (discontinuous) header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = avgTimePerFrame;
    header->PresentationTime.Time = presentation;
    if (timed) header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  }
  if (avgTimePerFrame > 0) {
    // A time before the start (the clock withdrawn, or a request cancelled before the first
    // frame of this run took its start time) is the first picture, not a wrapped-around one.
    ULONGLONG elapsed = presentation > start ? static_cast<ULONGLONG>(presentation - start) : 0;
    info.PictureNumber = static_cast<LONGLONG>(elapsed / static_cast<ULONGLONG>(avgTimePerFrame) + 1);
  } else {
    // A format without a frame duration cannot place a frame in time: count the frames.
    info.PictureNumber += 1;
  }
  LONGLONG drop = info.PictureNumber - frames;
  info.DropCount = drop < 0 ? 0 : drop;
  if (requestInfo != nullptr) RtlCopyMemory(requestInfo, &info, infoBytes);
  KeReleaseSpinLock(&pStrmEx->FrameLock, irql);

  auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
  if (ext->RawFrameBuffer != nullptr) {
    ZrFree(ext->RawFrameBuffer);
    ext->RawFrameBuffer = nullptr;
  }
  CompleteStreamSRB(pSrb);
}

LONGLONG GetStreamTime(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb) {
  HANDLE clock = MasterClock(pStrmEx);
  if (clock == nullptr) return 0;
  HW_TIME_CONTEXT context;
  RtlZeroMemory(&context, sizeof(context));
  context.HwDeviceExtension = pStrmEx->pHwDevExt;
  context.HwStreamObject = pSrb != nullptr ? pSrb->StreamObject : pStrmEx->pStreamObject;
  context.Function = TIME_GET_STREAM_TIME;
  if (!NT_SUCCESS(StreamClassQueryMasterClockSync(clock, &context))) return 0;
  return static_cast<LONGLONG>(context.Time);
}

LONGLONG GetSystemTime() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  // Whole seconds and the remainder apart: no 64-bit overflow, and no fraction of a second
  // lost as splitting the counter into its 32-bit halves would.
  LONGLONG seconds = counter.QuadPart / frequency.QuadPart;
  LONGLONG rest = counter.QuadPart % frequency.QuadPart;
  return seconds * 10000000 + rest * 10000000 / frequency.QuadPart;
}
