// What the isochronous engine shares with the reset sequence: flag access across threads,
// transfer (re)submission and the pieces of stream start that a restart repeats.
#pragma once

#include "zrcap.h"

// Flags written at PASSIVE_LEVEL and read by completions and DPCs on other threads.
inline BOOLEAN IsoReadFlag(const BOOLEAN& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void IsoSetFlag(BOOLEAN& flag, BOOLEAN value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }
inline LONG IsoReadCount(LONG& value) { return InterlockedCompareExchange(&value, 0, 0); }

// Builds the transfer's URB, arms its IRP for the USB stack and sends it. The transfer counts
// in PendingIrps from here until the engine lets go of it (no resubmission planned).
void IsoUsb_SubmitTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject);

// The transfer object holds everything a submission needs.
inline bool IsoTransferComplete(const TransferObject* transferObject) {
  return transferObject != nullptr && transferObject->Irp != nullptr && transferObject->Urb != nullptr &&
         transferObject->DataBuffer != nullptr;
}

// Frame collection and the once-per-interval deadlines start again from nothing.
void IsoUsb_ResetFrameAssembly(StrmEx* pStrmEx);
// "TriggerEvent" back to 0, in the driver and in the registry.
void IsoUsb_ClearTriggerEvent();
// A request still recorded in pSrb is taken out and completed as cancelled.
void IsoUsb_CancelRecordedRequest(StrmEx* pStrmEx);
