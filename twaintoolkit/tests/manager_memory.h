// A TWAIN 2 manager's memory functions for tests: global memory, each live block remembered, so
// a test can tell that a handle the source handed over came from them.
#pragma once

#include <windows.h>

#include <set>

#include "twain_types.h"

struct ManagerMemory {
  static inline std::set<TW_HANDLE> live;

  static TW_HANDLE WINAPI Allocate(TW_UINT32 size) {
    const HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (h) live.insert(h);
    return h;
  }
  static void WINAPI Free(TW_HANDLE h) {
    live.erase(h);
    GlobalFree(h);
  }
  static TW_MEMREF WINAPI Lock(TW_HANDLE h) { return GlobalLock(h); }
  static void WINAPI Unlock(TW_HANDLE h) { GlobalUnlock(h); }

  // The entry point a TWAIN 2 manager gives its sources, with `entry` for the notifications.
  static TW_ENTRYPOINT EntryPoint(DSMENTRYPROC entry) {
    return TW_ENTRYPOINT{sizeof(TW_ENTRYPOINT), entry, Allocate, Free, Lock, Unlock};
  }
  // True when h is a live block of ours; frees it then.
  static bool TakeOurs(TW_HANDLE h) {
    if (live.count(h) == 0) return false;
    Free(h);
    return true;
  }
};

// The wake-up a source posts for a notice the manager would not carry, taken from this thread's
// queue as the application's loop would; false when none came.
inline bool TakeNoticeWakeUp(MSG& message) {
  return PeekMessageA(&message, nullptr, WM_NULL, WM_NULL, PM_REMOVE) != 0;
}
