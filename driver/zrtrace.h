// Trace output and small waits of the driver.
#pragma once

#include "zrcap.h"

// USB layer traces print only when gDebugLevel reaches their level.
#define IsoUsb_KdPrint(level, args)             \
  do {                                          \
    if (gDebugLevel >= (level)) {               \
      DbgPrint("IsoUsb: ");                     \
      DbgPrint args;                            \
    }                                           \
  } while (0)

// Waits at PASSIVE_LEVEL for the given milliseconds.
inline void ZrDelayMs(LONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Waits at PASSIVE_LEVEL until a count changed by other threads (interlocked) reaches `target`.
inline void ZrWaitForCount(LONG* count, LONG target) {
  while (InterlockedCompareExchange(count, 0, 0) != target) ZrDelayMs(1);
}
