// The entry of avicap32.dll: capture windows of this process connect to the hosted driver.
#include <windows.h>

#include "avicap.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    capture::SetVideoHostFactory(capture::CreateDriverHost);
  }
  return TRUE;
}
