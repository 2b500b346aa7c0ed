// Helpers for dialog items, scroll bar controls and window placement.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hbui.h"
#include "hbui_internal.h"

namespace {

// Room for the integer digits of any double, the point and the decimals.
constexpr int kMaxDecimals = 40;
// The largest double has 309 integer digits; the final 1 is for the terminating zero.
constexpr std::size_t kFixedChars = 309 + 1 + kMaxDecimals + 1;

constexpr std::size_t kFloatFieldChars = 16;

}  // namespace

namespace hbui {

// Writes the magnitude only: -3.14159 with 2 decimals becomes "3.14", and 7 with 0 decimals
// becomes "7.". Decimals outside 0-40 are clamped, and a zero capacity leaves the buffer
// untouched.
void FormatFixed(double value, int decimals, char* out, std::size_t cap) {
  if (cap == 0) return;
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  char digits[kFixedChars + 1];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::fabs(value));
  // The point is written even without decimals.
  if (decimals == 0 && std::strchr(digits, '.') == nullptr) std::strcat(digits, ".");
  // Cuts the text to the caller's capacity, terminator included: with 16 characters,
  // 123456789012.5 at 4 decimals ends as "123456789012.50".
  std::snprintf(out, cap, "%s", digits);
}

}  // namespace hbui

extern "C" {

char* WINAPI _ftoa(double value, char* text, int decimals) {
  if (!text) return nullptr;
  hbui::FormatFixed(value, decimals, text, kFixedChars);
  return text;
}

BOOL WINAPI hbCenterWindow(HWND reference, HWND window) {
  RECT w{};
  if (!GetWindowRect(window, &w)) return FALSE;
  RECT r{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (reference && !GetWindowRect(reference, &r)) return FALSE;
  // A 300 wide window over a reference from 100 to 500 lands at 100 + (400 - 300) / 2 = 150.
  // Negative results become 0, so a window larger than the reference keeps its left and top edges,
  // with the title bar, on the primary screen.
  const int left = std::max<LONG>(0, r.left + ((r.right - r.left) - (w.right - w.left)) / 2);
  const int top = std::max<LONG>(0, r.top + ((r.bottom - r.top) - (w.bottom - w.top)) / 2);
  return SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

int WINAPI hbDlgItemEnable(HWND dialog, int id, BOOL enable) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) return 0;
  EnableWindow(item, enable);
  return 1;
}

BOOL WINAPI hbDlgItemMove(HWND dialog, int id, int x, int y) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowPos(item, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER) : FALSE;
}

BOOL WINAPI hbDlgItemSize(HWND dialog, int id, int width, int height) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowPos(item, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER) : FALSE;
}

double WINAPI hbDlgItemGetFloat(HWND dialog, int id) {
  char text[kFloatFieldChars] = "";
  // A missing item, an empty field and text that does not start with a number all read as 0.0. At
  // most 15 characters are fetched, and strtod ignores whatever follows the number.
  if (!GetDlgItem(dialog, id) || GetDlgItemTextA(dialog, id, text, sizeof text) == 0) return 0.0;
  return std::strtod(text, nullptr);
}

BOOL WINAPI hbDlgItemSetFloat(HWND dialog, int id, double value, int decimals) {
  if (!GetDlgItem(dialog, id)) return FALSE;
  char text[kFloatFieldChars];
  hbui::FormatFixed(value, decimals, text, sizeof text);
  return SetDlgItemTextA(dialog, id, text);
}

BOOL WINAPI hbDlgItemDrawIcon(HWND dialog, int id, HICON icon) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) return FALSE;
  HDC dc = GetDC(item);
  if (!dc) return FALSE;
  // Paints straight onto the item and stores nothing, so the icon is lost when the item next
  // repaints.
  const BOOL drawn = DrawIcon(dc, 0, 0, icon);
  ReleaseDC(item, dc);
  return drawn;
}

int WINAPI hbScrollBarInit(HWND dialog, int id, int position, int minimum, int maximum) {
  HWND bar = GetDlgItem(dialog, id);
  if (!bar) return 0;
  // The range goes in first, unpainted, so that the position is set against the new limits and the
  // bar is drawn once.
  SetScrollRange(bar, SB_CTL, minimum, maximum, FALSE);
  // Returns the previous position, so 0 can mean either that or a missing bar.
  return SetScrollPos(bar, SB_CTL, position, TRUE);
}

int WINAPI hbScrollBarSetPos(HWND dialog, int id, int position) {
  HWND bar = GetDlgItem(dialog, id);
  return bar ? SetScrollPos(bar, SB_CTL, position, TRUE) : 0;
}

int WINAPI hbScrollBarGetPos(HWND dialog, int id) {
  HWND bar = GetDlgItem(dialog, id);
  return bar ? GetScrollPos(bar, SB_CTL) : 0;
}

// Turns a scroll notification into a move of the bar and returns the new position, unlike the
// setters above, which return the old one. It takes the bar's own window, not a dialog and an id.
int WINAPI hbScrollBarUpdate(HWND bar, int code, int thumb, int lineStep, int pageStep) {
  int low = 0;
  int high = 0;
  GetScrollRange(bar, SB_CTL, &low, &high);
  const int p = GetScrollPos(bar, SB_CTL);
  // Wide arithmetic: a step near the int range must not wrap past the other end.
  long long next = p;
  switch (code) {
    // Each step stops at the end it moves towards: from 95 in a range of 0 to 100, a page of 10
    // down gives 100.
    case SB_LINEUP: next = std::max<long long>(low, 1LL * p - lineStep); break;
    case SB_LINEDOWN: next = std::min<long long>(high, 1LL * p + lineStep); break;
    case SB_PAGEUP: next = std::max<long long>(low, 1LL * p - pageStep); break;
    case SB_PAGEDOWN: next = std::min<long long>(high, 1LL * p + pageStep); break;
    // std::clamp needs its lower bound not above the upper one, hence the inner max.
    case SB_THUMBTRACK: next = std::clamp(thumb, low, std::max(low, high)); break;
    case SB_TOP: next = low; break;
    case SB_BOTTOM: next = high; break;
    default: break;  // thumb released, end of scrolling: where the last track left it
  }
  const int position = static_cast<int>(next);
  // Skipping an unchanged position avoids a needless redraw.
  if (position != p) SetScrollPos(bar, SB_CTL, position, TRUE);
  return position;
}

int WINAPI hbMenuEnableAll(HWND window, UINT flags) {
  HMENU menu = GetMenu(window);
  if (!menu) return 0;
  const int count = GetMenuItemCount(menu);
  // Applies the flags to the top-level entries by index, so no command ids are needed.
  for (int i = 0; i < count; ++i) EnableMenuItem(menu, static_cast<UINT>(i), flags | MF_BYPOSITION);
  // Changes to a menu bar do not show until it is redrawn.
  DrawMenuBar(window);
  return 1;
}

BOOL WINAPI hbGetRelativeWindowRect(HWND reference, HWND window, RECT* out) {
  if (!out || !GetWindowRect(window, out)) return FALSE;
  // Treats the RECT as two points, its corners, and converts them from screen to the reference's
  // client coordinates; a null reference leaves them in screen coordinates.
  MapWindowPoints(HWND_DESKTOP, reference, reinterpret_cast<POINT*>(out), 2);
  return TRUE;
}

BOOL WINAPI hbGetRelativeClientRect(HWND reference, HWND window, RECT* out) {
  if (!out || !GetClientRect(window, out)) return FALSE;
  // The client rectangle starts out relative to the window itself, so that window is the source of
  // the mapping here.
  MapWindowPoints(window, reference, reinterpret_cast<POINT*>(out), 2);
  return TRUE;
}

}  // extern "C"
