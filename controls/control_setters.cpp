// The class registration, update, destroy and setter code of the control classes. The ruler
// keeps its colours, alignment and length at the status bar's offsets, so its exports for
// these are the same functions.
#include "hbui.h"
#include "hbui_internal.h"

namespace hbui {

HINSTANCE ModuleInstance() {
  HMODULE module = nullptr;
  // Looks the module up by an address inside it, which finds this library even when it is loaded
  // into another program; a null name would give the program's own module. The reference count is
  // left alone, so nobody has to free the handle.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ModuleInstance), &module);
  return module;
}

ATOM RegisterControlClass(HINSTANCE instance, const char* name, WNDPROC proc, int extraBytes) {
  if (!instance) instance = ModuleInstance();
  WNDCLASSA wc{};
  // A class that already exists also yields 0, so callers cannot tell it from a failed
  // registration.
  if (GetClassInfoA(instance, name, &wc)) return 0;
  wc.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extraBytes;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  // Windows takes a system colour index plus one in place of a brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = name;
  return RegisterClassA(&wc);
}

BOOL UnregisterControlClass(HINSTANCE instance, const char* name) {
  // A null instance resolves as it does when registering, so both calls name the same class.
  return UnregisterClassA(name, instance ? instance : ModuleInstance());
}

void RepaintNow(HWND window) {
  // Invalidates without erasing the background; UpdateWindow then has the window paint before this
  // returns.
  InvalidateRect(window, nullptr, FALSE);
  UpdateWindow(window);
}

int SetSlot(HWND window, int offset, LONG value, BOOL redraw) {
  if (!window) return 0;
  // Without redraw the new value is stored but shows only at the next paint.
  SetWindowLongA(window, offset, value);
  if (redraw) RepaintNow(window);
  return 1;
}

}  // namespace hbui

using hbui::SetSlot;

extern "C" {

BOOL WINAPI hbStatusBarDestroy(HWND window) { return window ? DestroyWindow(window) : FALSE; }

int WINAPI hbStatusBarUpdate(HWND window) {
  if (!window) return 0;
  hbui::RepaintNow(window);
  return 1;
}

int WINAPI hbStatusBarSetTextColor(HWND window, COLORREF colour, BOOL redraw) {
  return SetSlot(window, hbui::kSlotTextColour, static_cast<LONG>(colour), redraw);
}

int WINAPI hbStatusBarSetBkColor(HWND window, COLORREF colour, BOOL redraw) {
  return SetSlot(window, hbui::kSlotBkColour, static_cast<LONG>(colour), redraw);
}

int WINAPI hbStatusBarSetTextAlign(HWND window, UINT flags, BOOL redraw) {
  return SetSlot(window, hbui::kSlotAlign, static_cast<LONG>(flags), redraw);
}

// The value is stored as given, with no limit to 0-100, since the ruler keeps its length in the
// same slot.
int WINAPI hbStatusBarSetProgress(HWND window, LONG percent, BOOL redraw) {
  return SetSlot(window, hbui::kSlotLength, percent, redraw);
}

}  // extern "C"
