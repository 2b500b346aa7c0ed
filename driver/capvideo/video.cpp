// The capture pin: format storage, the read-request queue and the stream request handlers.
#include <cstddef>

#include "zrcap.h"
#include "zrtrace.h"

namespace {

// Completes every queued read as cancelled; answers how many.
ULONG CancelQueuedReads(StrmEx* pStrmEx);

constexpr ULONG kReadTimeoutSeconds = 5;
constexpr ULONG kPreHeaderBytes = offsetof(KS_VIDEOINFOHEADER, bmiHeader);

// The run state is read by data requests while control requests change it.
KSSTATE StreamState(const StrmEx* pStrmEx) {
  return static_cast<KSSTATE>(
      InterlockedCompareExchange(const_cast<volatile LONG*>(&pStrmEx->KSState), 0, 0));
}

void SetStreamStateValue(StrmEx* pStrmEx, KSSTATE state) {
  InterlockedExchange(&pStrmEx->KSState, static_cast<LONG>(state));
}

void CompleteWithoutData(PHW_STREAM_REQUEST_BLOCK pSrb, NTSTATUS status) {
  pSrb->Status = status;
  pSrb->ActualBytesTransferred = 0;
  if (pSrb->CommandData.DataBufferArray != nullptr) pSrb->CommandData.DataBufferArray->DataUsed = 0;
  CompleteStreamSRB(pSrb);
}

void FreeRawFrameBuffer(SrbExt* ext) {
  if (ext->RawFrameBuffer != nullptr) {
    ZrFree(ext->RawFrameBuffer);
    ext->RawFrameBuffer = nullptr;
  }
}

void VideoGetState(PHW_STREAM_REQUEST_BLOCK pSrb, StrmEx* pStrmEx) {
  KSSTATE state = StreamState(pStrmEx);
  pSrb->CommandData.StreamState = state;
  pSrb->ActualBytesTransferred = sizeof(KSSTATE);
  // A pause has no frame to show: the graph must not wait for one.
  if (state == KSSTATE_PAUSE) pSrb->Status = STATUS_NO_DATA_DETECTED;
}

void VideoSetState(PHW_STREAM_REQUEST_BLOCK pSrb, StrmEx* pStrmEx) {
  HwDevExt* pHwDevExt = pStrmEx->pHwDevExt;
  KSSTATE previous = StreamState(pStrmEx);
  KSSTATE next = pSrb->CommandData.StreamState;
  int number = static_cast<int>(pSrb->StreamObject->StreamNumber);
  SetStreamStateValue(pStrmEx, next);
  switch (next) {
    case KSSTATE_STOP:
      // The reset work item writes the flag on its own thread.
      if (__atomic_load_n(&pStrmEx->IsoStreamStarted, __ATOMIC_ACQUIRE))
        pSrb->Status = IsoUsb_StopIsoStream(pHwDevExt, pStrmEx);
      // A reset asked for before the stop finds nothing to restart; it is over before stop is.
      IsoUsb_WaitForReset(pHwDevExt);
      VideoQueueCancelAllSRBs(pStrmEx);
      DbgPrint("TestCap: STATE Stopped, Stream=%d\n", number);
      break;
    case KSSTATE_ACQUIRE:
      DbgPrint("TestCap: STATE Acquire, Stream=%d\n", number);
      break;
    case KSSTATE_PAUSE:
      // Counters start again only from a stopped stream: run -> pause -> run keeps them.
      if (previous == KSSTATE_STOP || previous == KSSTATE_ACQUIRE) {
        KIRQL irql;
        KeAcquireSpinLock(&pStrmEx->FrameLock, &irql);
        pStrmEx->FrameInfo.PictureNumber = 0;
        pStrmEx->FrameInfo.DropCount = 0;
        pStrmEx->FrameInfo.dwFrameFlags = 0;
        KeReleaseSpinLock(&pStrmEx->FrameLock, irql);
        __atomic_store_n(&pStrmEx->FrameCounter, 0, __ATOMIC_RELEASE);
        // The next decoded frame's stream time becomes the base of the picture numbers.
        pStrmEx->NeedStartTime = TRUE;
      }
      DbgPrint("TestCap: STATE Pause, Stream=%d\n", number);
      break;
    case KSSTATE_RUN:
      // The engine, already seeing run, may set it from its completion thread meanwhile.
      InterlockedExchange(reinterpret_cast<LONG volatile*>(&pStrmEx->FrameDiscontinuity), 0);
      InterlockedIncrement(&pStrmEx->RunGeneration);
      if (!__atomic_load_n(&pStrmEx->IsoStreamStarted, __ATOMIC_ACQUIRE))
        pSrb->Status = IsoUsb_StartIsoStream(pHwDevExt, pStrmEx);
      DbgPrint("TestCap: STATE Run, Stream=%d\n", number);
      break;
  }
}

void VideoGetProperty(PHW_STREAM_REQUEST_BLOCK pSrb, StrmEx* pStrmEx) {
  PSTREAM_PROPERTY_DESCRIPTOR pSPD = pSrb->CommandData.PropertyInfo;
  const KSPROPERTY* property = pSPD->Property;
  if (IsEqualGUID(property->Set, KSPROPSETID_Connection)) {
    if (property->Id != KSPROPERTY_CONNECTION_ALLOCATORFRAMING) return;
    if (pStrmEx->pVideoInfoHeader == nullptr || pSPD->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) {
      pSrb->Status = STATUS_INVALID_PARAMETER;
      return;
    }
    auto* framing = static_cast<PKSALLOCATOR_FRAMING>(pSPD->PropertyInfo);
    RtlZeroMemory(framing, sizeof(KSALLOCATOR_FRAMING));
    framing->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                 KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                 KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    framing->PoolType = PagedPool;
    framing->Frames = 1;
    framing->FrameSize = pStrmEx->pVideoInfoHeader->bmiHeader.biSizeImage;
    framing->FileAlignment = 0;
    framing->Reserved = 0;
    pSrb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
  } else if (IsEqualGUID(property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
    if (property->Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) return;
    if (pSPD->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
      pSrb->Status = STATUS_INVALID_PARAMETER;
      return;
    }
    auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(pSPD->PropertyInfo);
    // Frames complete on other threads while this is read.
    KIRQL irql;
    KeAcquireSpinLock(&pStrmEx->FrameLock, &irql);
    dropped->PictureNumber = pStrmEx->FrameInfo.PictureNumber;
    dropped->DropCount = pStrmEx->FrameInfo.DropCount;
    dropped->AverageFrameSize =
        pStrmEx->pVideoInfoHeader != nullptr ? pStrmEx->pVideoInfoHeader->bmiHeader.biSizeImage : 0;
    KeReleaseSpinLock(&pStrmEx->FrameLock, irql);
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
  } else {
    pSrb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// A format that changes the picture (size, orientation, pixel format). Control requests are
// serialised, so the format copy is stable here.
bool PictureChanges(const StrmEx* pStrmEx, const KSDATAFORMAT* format) {
  const KS_VIDEOINFOHEADER* current = pStrmEx->pVideoInfoHeader;
  if (current == nullptr || !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) return true;
  const KS_BITMAPINFOHEADER& now = current->bmiHeader;
  const KS_BITMAPINFOHEADER& next =
      reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.bmiHeader;
  return next.biWidth != now.biWidth || next.biHeight != now.biHeight || next.biBitCount != now.biBitCount ||
         next.biCompression != now.biCompression || next.biSizeImage != now.biSizeImage;
}

void DispatchStreamControl(PHW_STREAM_REQUEST_BLOCK pSrb, StrmEx* pStrmEx) {
  int number = static_cast<int>(pSrb->StreamObject->StreamNumber);
  switch (pSrb->Command) {
    case SRB_GET_STREAM_STATE:
      VideoGetState(pSrb, pStrmEx);
      break;
    case SRB_SET_STREAM_STATE:
      VideoSetState(pSrb, pStrmEx);
      break;
    case SRB_GET_STREAM_PROPERTY:
      VideoGetProperty(pSrb, pStrmEx);
      break;
    case SRB_INDICATE_MASTER_CLOCK:
      // Read by the frame work item while it time-stamps; null removes the clock.
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pStrmEx->hMasterClock),
                                 pSrb->CommandData.MasterClockHandle);
      break;
    case SRB_PROPOSE_DATA_FORMAT:
      DbgPrint("VideoReceiveCtrlPacket(): Receiving SRB_PROPOSE_DATA_FORMAT  SRB %8x, StreamNumber= %d\n",
               0u, number);
      if (!AdapterVerifyFormat(pSrb->CommandData.OpenFormat, number)) {
        pSrb->Status = STATUS_NO_MATCH;
        DbgPrint("TestCap: SRB_PROPOSE_DATA_FORMAT FAILED\n");
      }
      break;
    case SRB_SET_DATA_FORMAT:
      DbgPrint("VideoReceiveCtrlPacket(): SRB_SET_DATA_FORMAT\n");
      if (AdapterVerifyFormat(pSrb->CommandData.OpenFormat, number)) {
        bool change = PictureChanges(pStrmEx, pSrb->CommandData.OpenFormat);
        if (change && StreamState(pStrmEx) == KSSTATE_STOP &&
            __atomic_load_n(&pStrmEx->IsoStreamStarted, __ATOMIC_ACQUIRE)) {
          // The driver stopped the stream itself (camera gone): the client sees a stopped
          // stream, so the engine is let go here as the client's own stop would.
          IsoUsb_StopIsoStream(pStrmEx->pHwDevExt, pStrmEx);
          IsoUsb_WaitForReset(pStrmEx->pHwDevExt);
        }
        if (change && __atomic_load_n(&pStrmEx->IsoStreamStarted, __ATOMIC_ACQUIRE)) {
          // The running decoder and the camera are set up for the picture in force: a client
          // stops the stream to change it.
          pSrb->Status = STATUS_INVALID_DEVICE_STATE;
          DbgPrint("TestCap: SRB_SET_DATA_FORMAT refused while streaming\n");
        } else if (VideoSetFormat(pSrb)) {
          DbgPrint("TestCap: SRB_SET_DATA_FORMAT SUCCEEDED\n");
          // Reads queued meanwhile were sized for the old picture: none of them gets a new one.
          if (change) CancelQueuedReads(pStrmEx);
        }
      } else {
        pSrb->Status = STATUS_NO_MATCH;
        DbgPrint("TestCap: SRB_SET_DATA_FORMAT FAILED\n");
      }
      break;
    case SRB_SET_STREAM_PROPERTY:
    case SRB_GET_DATA_FORMAT:
    default:
      pSrb->Status = STATUS_NOT_IMPLEMENTED;
      break;
  }
}

}  // namespace

void VideoReplaceFormat(StrmEx* pStrmEx, PKS_VIDEOINFOHEADER format) {
  // The frame path reads the copy under this lock; the old one goes once nobody can see it.
  KIRQL irql;
  KeAcquireSpinLock(&pStrmEx->FrameLock, &irql);
  PKS_VIDEOINFOHEADER previous = pStrmEx->pVideoInfoHeader;
  pStrmEx->pVideoInfoHeader = format;
  KeReleaseSpinLock(&pStrmEx->FrameLock, irql);
  if (previous != nullptr) ZrFree(previous);
}

BOOLEAN VideoSetFormat(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pStrmEx = static_cast<StrmEx*>(pSrb->StreamObject->HwStreamExtension);
  PKSDATAFORMAT format = pSrb->CommandData.OpenFormat;
  if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) return TRUE;
  if (!IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
    pSrb->Status = STATUS_INVALID_PARAMETER;
    return FALSE;
  }
  const KS_VIDEOINFOHEADER* requested =
      &reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
  ULONG biSize = requested->bmiHeader.biSize;
  // The copy must hold a whole bitmap header and come entirely from the client's format.
  if (biSize < sizeof(KS_BITMAPINFOHEADER) ||
      biSize > format->FormatSize - sizeof(KSDATAFORMAT) - kPreHeaderBytes) {
    pSrb->Status = STATUS_INVALID_PARAMETER;
    return FALSE;
  }
  ULONG headerSize = kPreHeaderBytes + biSize;
  DbgPrint("TestCap: New Format\n");
  DbgPrint("TestCap: KS_VIDEOINFOHEADER size=%d\n", static_cast<int>(headerSize));
  DbgPrint("TestCap: Width=%d  Height=%d  BitCount=%d\n", static_cast<int>(requested->bmiHeader.biWidth),
           static_cast<int>(requested->bmiHeader.biHeight),
           static_cast<int>(requested->bmiHeader.biBitCount));
  DbgPrint("TestCap: biSizeImage=%d\n", static_cast<int>(requested->bmiHeader.biSizeImage));
  auto* copy = static_cast<PKS_VIDEOINFOHEADER>(ZrAlloc(headerSize));
  if (copy != nullptr) RtlCopyMemory(copy, requested, headerSize);
  // As before a failed allocation, the previous format is gone either way.
  VideoReplaceFormat(pStrmEx, copy);
  if (copy == nullptr) {
    DbgPrint("TestCap: ExAllocatePool failed\n");
    pSrb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return FALSE;
  }
  return TRUE;
}

NTSTATUS VideoQueueAddSRB(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  auto* pStrmEx = static_cast<StrmEx*>(pSrb->StreamObject->HwStreamExtension);
  ULONG n = pSrb->StreamObject->StreamNumber;
  auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
  ext->pSrb = pSrb;
  ext->RawFrameLength = 0;
  ext->RawFrameBuffer = static_cast<PUCHAR>(ZrAlloc(RAW_FRAME_BUFFER_SIZE));
  if (ext->RawFrameBuffer == nullptr) {
    DbgPrint("Capvideo: RawFrameBuffer allocation error!\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The state is read under the queue lock: a stop sets it before it cancels the queue under
  // this lock, so a read either is cancelled with the queue or sees the stop.
  KIRQL irql;
  KeAcquireSpinLock(&pHwDevExt->StreamSrbLock[n], &irql);
  bool stopped = StreamState(pStrmEx) == KSSTATE_STOP;
  if (!stopped) {
    InsertTailList(&pHwDevExt->StreamSrbQueue[n], &ext->ListEntry);
    pHwDevExt->StreamSrbCount[n]++;
  }
  KeReleaseSpinLock(&pHwDevExt->StreamSrbLock[n], irql);
  if (stopped) {
    FreeRawFrameBuffer(ext);
    return STATUS_DEVICE_NOT_READY;
  }
  return STATUS_PENDING;
}

PHW_STREAM_REQUEST_BLOCK VideoQueueRemoveSRB(HwDevExt* pHwDevExt, int StreamNumber) {
  PHW_STREAM_REQUEST_BLOCK pSrb = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&pHwDevExt->StreamSrbLock[StreamNumber], &irql);
  if (!IsListEmpty(&pHwDevExt->StreamSrbQueue[StreamNumber])) {
    PLIST_ENTRY entry = RemoveHeadList(&pHwDevExt->StreamSrbQueue[StreamNumber]);
    pHwDevExt->StreamSrbCount[StreamNumber]--;
    pSrb = CONTAINING_RECORD(entry, SrbExt, ListEntry)->pSrb;
  }
  KeReleaseSpinLock(&pHwDevExt->StreamSrbLock[StreamNumber], irql);
  return pSrb;
}

ULONG VideoQueueCancelAllSRBs(StrmEx* pStrmEx) {
  if (StreamState(pStrmEx) != KSSTATE_STOP) {
    DbgPrint("TestCap: ERROR Cleanup without being in the stopped state\n");
  }
  ULONG cancelled = CancelQueuedReads(pStrmEx);
  DbgPrint("TestCap: VideoQueueCancelAll\n");
  return cancelled;
}

namespace {

ULONG CancelQueuedReads(StrmEx* pStrmEx) {
  HwDevExt* pHwDevExt = pStrmEx->pHwDevExt;
  ULONG n = pStrmEx->pStreamObject->StreamNumber;
  ULONG cancelled = 0;
  KIRQL irql;
  KeAcquireSpinLock(&pHwDevExt->StreamSrbLock[n], &irql);
  while (!IsListEmpty(&pHwDevExt->StreamSrbQueue[n])) {
    PLIST_ENTRY entry = RemoveHeadList(&pHwDevExt->StreamSrbQueue[n]);
    pHwDevExt->StreamSrbCount[n]--;
    SrbExt* ext = CONTAINING_RECORD(entry, SrbExt, ListEntry);
    FreeRawFrameBuffer(ext);
    DbgPrint("TestCap: VideoQueueCancelALLSRBs FOUND Srb=%x\n", 0u);
    CompleteWithoutData(ext->pSrb, STATUS_CANCELLED);
    ++cancelled;
  }
  KeReleaseSpinLock(&pHwDevExt->StreamSrbLock[n], irql);
  return cancelled;
}

}  // namespace

BOOLEAN VideoQueueCancelOneSRB(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrbToCancel) {
  HwDevExt* pHwDevExt = pStrmEx->pHwDevExt;
  ULONG n = pStrmEx->pStreamObject->StreamNumber;
  SrbExt* found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&pHwDevExt->StreamSrbLock[n], &irql);
  for (PLIST_ENTRY entry = pHwDevExt->StreamSrbQueue[n].Flink;
       entry != &pHwDevExt->StreamSrbQueue[n]; entry = entry->Flink) {
    SrbExt* ext = CONTAINING_RECORD(entry, SrbExt, ListEntry);
    if (ext->pSrb == pSrbToCancel) {
      RemoveEntryList(entry);
      pHwDevExt->StreamSrbCount[n]--;
      found = ext;
      break;
    }
  }
  KeReleaseSpinLock(&pHwDevExt->StreamSrbLock[n], irql);
  if (found != nullptr) {
    FreeRawFrameBuffer(found);
    CompleteWithoutData(pSrbToCancel, STATUS_CANCELLED);
    DbgPrint("TestCap: VideoQueueCancelOneSRB FOUND Srb=%x\n", 0u);
  }
  DbgPrint("TestCap: VideoQueueCancelOneSRB\n");
  return found != nullptr;
}

void STREAMAPI VideoReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  auto* pStrmEx = static_cast<StrmEx*>(pSrb->StreamObject->HwStreamExtension);
  if (pSrb->Command != SRB_READ_DATA) {
    pSrb->Status = STATUS_NOT_IMPLEMENTED;
    CompleteStreamSRB(pSrb);
    return;
  }
  pSrb->Status = STATUS_SUCCESS;
  pSrb->TimeoutCounter = kReadTimeoutSeconds;
  pSrb->TimeoutOriginal = kReadTimeoutSeconds;
  if (StreamState(pStrmEx) == KSSTATE_STOP) {
    CompleteWithoutData(pSrb, STATUS_SUCCESS);
    return;
  }
  // A stopped stream answers at once without data; a request without its frame buffer could
  // never be served and is answered at once too.
  NTSTATUS queued = VideoQueueAddSRB(pSrb);
  if (queued == STATUS_DEVICE_NOT_READY) {
    CompleteWithoutData(pSrb, STATUS_SUCCESS);
  } else if (queued != STATUS_PENDING) {
    CompleteWithoutData(pSrb, queued);
  }
}

void STREAMAPI VideoReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  ULONG n = pSrb->StreamObject->StreamNumber;
  if (n >= MAX_TESTCAP_STREAMS) {
    pSrb->Status = STATUS_INVALID_PARAMETER;
    CompleteStreamSRB(pSrb);
    return;
  }
  // Once the last request is answered the stream may be closed and the device uninitialised on
  // another thread; tear-down waits for this count before the device extension goes.
  InterlockedIncrement(&pHwDevExt->ControlLoops);
  if (!AddToListIfBusy(pSrb, &pHwDevExt->AdapterSrbLock, &pHwDevExt->ProcessingControlSRB[n],
                       &pHwDevExt->StreamControlQueue[n])) {
    // Answered in the order processed: the next one starts only after this one is answered.
    do {
      pSrb->Status = STATUS_SUCCESS;
      DispatchStreamControl(pSrb, static_cast<StrmEx*>(pSrb->StreamObject->HwStreamExtension));
      CompleteStreamSRB(pSrb);
    } while (RemoveFromListIfAvailable(&pSrb, &pHwDevExt->AdapterSrbLock, &pHwDevExt->ProcessingControlSRB[n],
                                       &pHwDevExt->StreamControlQueue[n]));
  }
  InterlockedDecrement(&pHwDevExt->ControlLoops);  // last touch of the device extension
}
