// A callback library whose window's procedure is its own and which does nothing to stay loaded:
// the toolkit has to hold it while the window lives.
#include <windows.h>

#include "twain_types.h"

#define CALLBACK_EXPORT extern "C" __declspec(dllexport) TW_UINT16 WINAPI

namespace {

constexpr char kClass[] = "ToolkitTestWindow";
// Answered by the library's own code, so a window that outlived its library cannot answer.
constexpr UINT kAsk = WM_USER + 1;
constexpr LRESULT kAnswer = 0x5EED;

HINSTANCE ThisLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ThisLibrary), &module);
  return module;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAsk) return kAnswer;
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

CALLBACK_EXPORT DS_CreateUI(HWND* handle, HWND, int show) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = ThisLibrary();
  wc.lpszClassName = kClass;
  if (!RegisterClassA(&wc)) return TWRC_FAILURE;
  *handle = CreateWindowExA(0, kClass, "", show ? WS_VISIBLE : 0, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                            nullptr);
  return *handle ? TWRC_SUCCESS : TWRC_FAILURE;
}

CALLBACK_EXPORT DS_DestroyUI(HWND window) {
  DestroyWindow(window);
  UnregisterClassA(kClass, ThisLibrary());
  return TWRC_SUCCESS;
}
