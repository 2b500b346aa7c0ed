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

// Checked-build assertion naming the source file.
#define ZR_ASSERT(exp)                                                                         \
  ((!(exp)) ? (RtlAssert(const_cast<char*>(#exp), const_cast<char*>(__FILE__), __LINE__, nullptr), \
               FALSE)                                                                          \
            : TRUE)

// Waits at PASSIVE_LEVEL for the given milliseconds.
inline void ZrDelayMs(LONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
