#include <windows.h>

namespace {
HINSTANCE g_instance = nullptr;  // the library's own module, for resources and file names
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    DisableThreadLibraryCalls(instance);
  }
  return g_instance != nullptr;
}
