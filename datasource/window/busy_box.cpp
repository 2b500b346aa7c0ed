// The busy box: a modeless "Status" dialog painting its text and dots itself.
#include "busy_box.h"

#include <cstring>

#include "application.h"
#include "camera_window.h"
#include "hbui.h"

namespace {

// Falls back to the module of the running executable while the application record holds no
// instance.
HINSTANCE Instance() { return TheApp().instance ? TheApp().instance : GetModuleHandleA(nullptr); }

// Null until WM_INITDIALOG has stored the object and again after WM_NCDESTROY or the destructor
// has cleared it; Proc leaves such messages to the dialog's default handling.
BusyBox* BoxOf(HWND window) { return reinterpret_cast<BusyBox*>(GetWindowLongPtrA(window, DWLP_USER)); }

}  // namespace

BusyBox::~BusyBox() {
  if (!Exists()) return;
  // A window outliving its object must not reach it again.
  SetWindowLongPtrA(window_, DWLP_USER, 0);
  // DestroyWindow works only on the thread that created the window. On another thread the window
  // is left standing, already cut off from this object.
  if (GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) DestroyWindow(window_);
}

bool BusyBox::Create(HWND parent) {
  if (Exists()) return true;
  window_ = CreateDialogParamA(Instance(), MAKEINTRESOURCEA(kBusyBoxTemplate), parent, Proc,
                               reinterpret_cast<LPARAM>(this));
  return window_ != nullptr;
}

void BusyBox::Destroy() {
  if (Exists()) DestroyWindow(window_);
  window_ = nullptr;
}

bool BusyBox::Exists() const { return window_ != nullptr && IsWindow(window_); }

void BusyBox::SetText(UINT id) {
  // Emptied first, so a string that cannot be loaded shows as no text instead of the previous one.
  text_[0] = '\0';
  LoadStringA(Instance(), id, text_, sizeof text_);
  stringId_ = id;
  dots_ = 1;
}

void BusyBox::StartTimer() {
  if (Exists()) SetTimer(window_, kBusyBoxTimer, kBusyBoxPeriodMs, nullptr);
}

void BusyBox::StopTimer() {
  if (Exists()) KillTimer(window_, kBusyBoxTimer);
}

void BusyBox::CentreOverParent() {
  if (Exists()) hbCenterWindow(GetWindow(window_, GW_OWNER), window_);
}

void BusyBox::Show(bool show) {
  if (!Exists()) return;
  ShowWindow(window_, show ? SW_SHOW : SW_HIDE);
  if (show) UpdateWindow(window_);
}

void BusyBox::Paint(HDC dc, const RECT& client) {
  // The count runs from 1 to 14 and draws one copy fewer than its value: 1 gives the bare text, 4
  // gives nine dots, 14 gives the full 13 copies. At 15 it starts again. The buffer holds exactly
  // that maximum, 256 + 39 characters and the terminator.
  if (dots_ > kBusyBoxMaxDots + 1) dots_ = 1;
  char drawn[kBusyBoxTextLength + 3 * kBusyBoxMaxDots + 1];
  std::size_t used = strnlen(text_, kBusyBoxTextLength);
  std::memcpy(drawn, text_, used);
  for (std::int32_t i = 1; i < dots_; ++i, used += 3) std::memcpy(drawn + used, "...", 3);
  drawn[used] = '\0';

  const HFONT font = window_ ? reinterpret_cast<HFONT>(SendMessageA(window_, WM_GETFONT, 0, 0)) : nullptr;
  const HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, kBusyBoxTextColour);
  SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
  SetBkMode(dc, OPAQUE);
  SetTextAlign(dc, TA_LEFT | TA_TOP);
  SIZE x{};
  GetTextExtentPoint32A(dc, "X", 1, &x);
  const int top = client.top + (client.bottom - client.top - x.cy) / 2;
  TextOutA(dc, client.left + kBusyBoxTextLeft, top, drawn, static_cast<int>(used));
  if (oldFont) SelectObject(dc, oldFont);
  // Counted per paint, not per tick, so uncovering the box also adds dots.
  ++dots_;
}

INT_PTR CALLBACK BusyBox::Proc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(window, DWLP_USER, lParam);
    return TRUE;
  }
  BusyBox* box = BoxOf(window);
  if (!box) return FALSE;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      const HDC dc = BeginPaint(window, &ps);
      RECT client;
      GetClientRect(window, &client);
      box->Paint(dc, client);
      EndPaint(window, &ps);
      return TRUE;
    }
    case WM_TIMER:
      // The background is erased too, otherwise the old dots would stay visible when the row
      // starts again at the bare text.
      InvalidateRect(window, nullptr, TRUE);
      UpdateWindow(window);
      return TRUE;
    case WM_NCDESTROY:
      SetWindowLongPtrA(window, DWLP_USER, 0);
      // Covers a box destroyed from outside, for example together with its owner: Exists() then
      // turns false and Create can make a new window.
      if (box->window_ == window) box->window_ = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

BusyBox& MonitorBusyBox() {
  static BusyBox box;
  return box;
}
