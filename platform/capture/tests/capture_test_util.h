// Helpers of the capture window's tests: a parent window, waiting while the thread's messages
// are dispatched, reading back what the window paints, scripts run inside a modal dialog and
// the user's hand on the dialogs' controls.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture_resources.h"

namespace capturetest {

constexpr DWORD kDeadlineMs = 30000;

// Dispatches this thread's messages until `done` holds or the deadline passes.
inline bool WaitPumping(const std::function<bool()>& done, DWORD deadlineMs = kDeadlineMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (done()) return true;
    if (GetTickCount() - start > deadlineMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// A plain top-level window to hold the capture window as the camera window does.
inline HWND CreateParent(int w, int h) {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "CaptureTestParent";
    return RegisterClassA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "CaptureTestParent", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

// The window's client area as it paints it through PrintWindow, one 0x00RRGGBB value a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool AllBlack() const {
    for (uint32_t p : pixels)
      if (p & 0xFFFFFF) return false;
    return true;
  }
  bool operator==(const Picture&) const = default;
};

inline Picture Printed(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  Picture picture;
  picture.width = r.right;
  picture.height = r.bottom;
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), r.right, -r.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    DeleteDC(dc);
    return picture;
  }
  HGDIOBJ old = SelectObject(dc, bitmap);
  // Grey first, so an area the window leaves unpainted does not pass for black.
  auto* p = static_cast<uint32_t*>(bits);
  std::fill(p, p + static_cast<size_t>(r.right) * r.bottom, 0x808080u);
  PrintWindow(window, dc, PW_CLIENTONLY);
  GdiFlush();
  picture.pixels.assign(p, p + static_cast<size_t>(r.right) * r.bottom);
  for (uint32_t& px : picture.pixels) px &= 0xFFFFFF;
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return picture;
}

// Runs `script` inside the modal loop of the dialog with this caption, from a thread timer that
// loop dispatches: called on every tick until it returns true, by which time it must have ended
// the dialog. A dialog still open at the deadline is cancelled and `timedOut` set.
struct DialogScript {
  static inline std::function<bool(HWND)> script;
  static inline std::string caption;
  static inline DWORD started = 0;
  static inline bool timedOut = false;
  static inline bool ran = false;

  static BOOL CALLBACK Find(HWND window, LPARAM found) {
    char cls[16] = "", text[32] = "";
    GetClassNameA(window, cls, sizeof cls);
    GetWindowTextA(window, text, sizeof text);
    if (std::string(cls) == "#32770" && caption == text && IsWindowVisible(window)) {
      *reinterpret_cast<HWND*>(found) = window;
      return FALSE;
    }
    return TRUE;
  }

  static void CALLBACK Tick(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), Find, reinterpret_cast<LPARAM>(&dialog));
    if (GetTickCount() - started > kDeadlineMs) {
      timedOut = true;
      KillTimer(nullptr, timer);
      if (dialog) PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
      return;
    }
    if (!dialog || !script) return;
    KillTimer(nullptr, timer);  // no tick inside the script's own message handling
    ran = true;
    if (!script(dialog)) SetTimer(nullptr, 0, 10, Tick);
  }

  // Arms the script; the caller then opens the dialog.
  static void Arm(const char* dialogCaption, std::function<bool(HWND)> run) {
    script = std::move(run);
    caption = dialogCaption;
    started = GetTickCount();
    timedOut = false;
    ran = false;
    SetTimer(nullptr, 0, 10, Tick);
  }
};

inline std::string ComboText(HWND combo) {
  char text[64] = "";
  const LRESULT at = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (at >= 0 && SendMessageA(combo, CB_GETLBTEXTLEN, at, 0) < static_cast<LRESULT>(sizeof text))
    SendMessageA(combo, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(text));
  return text;
}

inline std::vector<std::string> ComboItems(HWND combo) {
  std::vector<std::string> items;
  const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char text[64] = "";
    if (SendMessageA(combo, CB_GETLBTEXTLEN, i, 0) < static_cast<LRESULT>(sizeof text))
      SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
    items.push_back(text);
  }
  return items;
}

// Chooses an item of a combo box as the user does, with the notification the dialog hears.
inline void Choose(HWND dialog, int id, const std::string& text) {
  HWND combo = GetDlgItem(dialog, id);
  const LRESULT at = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
  ASSERT_GE(at, 0) << text;
  SendMessageA(combo, CB_SETCURSEL, at, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

inline void Press(HWND dialog, int id) { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// Moves a trackbar as the user's keys do: the trackbar itself tells the dialog.
inline void Key(HWND dialog, int row, WPARAM key) {
  HWND bar = GetDlgItem(dialog, IDC_SOURCE_BAR + row);
  SendMessageA(bar, WM_KEYDOWN, key, 0);
  SendMessageA(bar, WM_KEYUP, key, 0);
}

}  // namespace capturetest
