// Start and stop of the isochronous stream. The transfer engine (two transfers in flight, frame
// assembly, watchdog) joins here with the streaming work; until then a run request reports
// that streaming is not available and a stop has nothing to tear down.
#include "zrcap.h"
#include "zrtrace.h"

NTSTATUS IsoUsb_StartIsoStream(HwDevExt*, StrmEx*) {
  IsoUsb_KdPrint(1, ("StartIsoStream........\n"));
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IsoUsb_StopIsoStream(HwDevExt*, StrmEx* pStrmEx) {
  pStrmEx->IsoStreamStarted = FALSE;
  return STATUS_SUCCESS;
}
