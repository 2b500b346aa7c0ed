// Scheduling of stream resets: at most one at a time, run in a system work item.
#include "zrcap.h"
#include "zrtrace.h"

namespace {

struct ResetWorkRecord {
  StrmEx* pStrmEx;
  WORK_QUEUE_ITEM WorkItem;
};

}  // namespace

NTSTATUS IsoUsb_ResetStream(HwDevExt*, StrmEx*) {
  // The recovery sequence (port status, pipe abort and reset, restart) comes with the
  // streaming engine; without transfers in flight there is nothing to recover.
  return STATUS_SUCCESS;
}

void IsoUsb_ResetWorkItem(PVOID Context) {
  auto* record = static_cast<ResetWorkRecord*>(Context);
  StrmEx* pStrmEx = record->pStrmEx;
  ASSERT(pStrmEx);
  HwDevExt* pHwDevExt = pStrmEx->pHwDevExt;
  IsoUsb_ResetStream(pHwDevExt, pStrmEx);
  InterlockedAnd(&pStrmEx->StreamFlags, ~STREAM_FLAG_RESET);
  InterlockedDecrement(&pHwDevExt->ResetCount);
  ZrFree(record);
}

void IsoUsb_ProcessResetRequest(HwDevExt* pHwDevExt, StrmEx* pStrmEx) {
  LONG count = InterlockedIncrement(&pHwDevExt->ResetCount);
  if (count <= 0) {
    auto* record = static_cast<ResetWorkRecord*>(ZrAlloc(sizeof(ResetWorkRecord)));
    if (record != nullptr) {
      IsoUsb_KdPrint(2, ("Schedule the timeout!\n"));
      record->pStrmEx = pStrmEx;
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
