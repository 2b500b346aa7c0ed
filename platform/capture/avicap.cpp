// The two functions of the capture library a capture client calls: the driver's description
// and the capture window.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "avicap.h"
#include "capture_window.h"

namespace {

// What the system's capture mapper calls itself; clients look for this name.
constexpr char kDriverName[] = "Microsoft WDM Image Capture (Win32)";
constexpr char kDriverVersion[] = "Version:  1.0";

// Copies what fits and always terminates; nothing for a missing or empty buffer.
void CopyText(const char* text, LPSTR out, INT size) {
  if (!out || size <= 0) return;
  const size_t room = static_cast<size_t>(size) - 1;
  const size_t n = std::min(std::strlen(text), room);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

extern "C" BOOL WINAPI capGetDriverDescriptionA(UINT index, LPSTR name, INT cbName, LPSTR ver, INT cbVer) {
  // One driver: the camera's, behind the capture mapper.
  if (index != 0) return FALSE;
  CopyText(kDriverName, name, cbName);
  CopyText(kDriverVersion, ver, cbVer);
  return TRUE;
}

extern "C" HWND WINAPI capCreateCaptureWindowA(LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                                               int id) {
  if (!capture::RegisterCaptureWindowClass()) return nullptr;
  // The class's procedure and the driver host's threads are this module's code: once a window
  // exists the module stays loaded, so a client's FreeLibrary cannot pull it from under them.
  HMODULE pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&capCreateCaptureWindowA), &pinned);
  // The child id goes where a child window's id belongs; a top-level window has no menu here.
  HMENU menu = (style & WS_CHILD) ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)) : nullptr;
  return CreateWindowExA(0, capture::kCaptureWindowClass, name ? name : "", style, x, y, w, h, parent, menu,
                         capture::CaptureModule(), nullptr);
}
