// The status bar class HB_STATUS_BAR: its texts are local atoms named in the extra window
// bytes, so the window owns no memory of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hbui.h"
#include "hbui_internal.h"

namespace {

// Implements a status bar window that draws a text, an optional percentage and a suffix as one
// string, with the done share of the field in inverted colours. The window procedure fills the
// extra window bytes at creation; text setter and reset change them, and painting reads them back.
// The border is drawn apart from the contents, on the non-client paint. Stored atoms are counted
// references, so a slot's atom has to be deleted before the slot is overwritten and again when the
// window goes.
constexpr char kClassName[] = "HB_STATUS_BAR";

// Drops one reference and zeroes the slot, so a second call does nothing. The local atom table
// serves the whole process: two bars with the same text share an atom, which disappears only when
// both have deleted it.
void DeleteSlotAtom(HWND window, int offset) {
  const ATOM atom = static_cast<ATOM>(GetWindowWord(window, offset));
  if (atom) DeleteAtom(atom);
  SetWindowWord(window, offset, 0);
}

// Adds the text as the slot's atom; texts beyond the atom table's limit are cut to fit it.
void StoreSlotAtom(HWND window, int offset, const char* text) {
  ATOM atom = 0;
  if (text) {
    char cut[hbui::kAtomChars + 1];
    std::snprintf(cut, sizeof cut, "%s", text);
    atom = AddAtomA(cut);
  }
  // Overwrites the slot without releasing its old atom, so callers run DeleteSlotAtom first. A
  // null text stores 0.
  SetWindowWord(window, offset, static_cast<WORD>(atom));
}

// The slot's text, cut at kTextChars characters; empty when there is none. The whole name is
// read first: a buffer shorter than the name may give nothing at all instead of a cut.
void ReadSlotAtom(HWND window, int offset, char (&out)[hbui::kTextChars + 1]) {
  out[0] = '\0';
  const ATOM atom = static_cast<ATOM>(GetWindowWord(window, offset));
  char whole[hbui::kAtomChars + 1];
  if (!atom || GetAtomNameA(atom, whole, sizeof whole) == 0) return;
  std::snprintf(out, sizeof out, "%s", whole);
}

// Leaves the atom slots alone: on a reset they still name atoms that must be deleted, not just
// overwritten.
void StoreCreationValues(HWND window) {
  SetWindowLongA(window, hbui::kSlotTextColour, static_cast<LONG>(hbui::kStatusTextColour));
  SetWindowLongA(window, hbui::kSlotBkColour, static_cast<LONG>(GetSysColor(COLOR_BTNFACE)));
  SetWindowLongA(window, hbui::kSlotAlign, static_cast<LONG>(hbui::kStatusAlign));
  SetWindowLongA(window, hbui::kSlotLength, -1);
}

void PaintClient(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (!dc) return;
  RECT inner;
  GetClientRect(window, &inner);
  InflateRect(&inner, -1, -1);
  hbui::PaintStatusBar(window, dc, inner);
  EndPaint(window, &ps);
}

// GetWindowRect answers in screen coordinates, while the window context starts at the window's own
// corner, hence the shift to 0,0.
void PaintFrame(HWND window) {
  HDC dc = GetWindowDC(window);
  if (!dc) return;
  RECT frame;
  GetWindowRect(window, &frame);
  OffsetRect(&frame, -frame.left, -frame.top);
  hbui::DrawSunkenBorder(dc, frame, GetSystemMetrics(SM_CXBORDER), GetSystemMetrics(SM_CYBORDER));
  ReleaseDC(window, dc);
}

}  // namespace

namespace hbui {

// "Picture", 40 and " of 3" give "Picture 40% of 3", the blank before 40 coming from the field
// width of three; with -1 the result is "Picture of 3". Null parts count as empty.
void ComposeStatusText(char* out, std::size_t cap, const char* text, LONG percent, const char* suffix) {
  if (cap == 0) return;
  out[0] = '\0';
  char number[16] = "";
  if (percent != -1) std::snprintf(number, sizeof number, "%3d%%", static_cast<int>(percent));
  std::snprintf(out, cap, "%s%s%s", text ? text : "", number, suffix ? suffix : "");
}

// Takes the share of `right` itself, not of the width: for left 1 and right 119, 40% gives 119 *
// 40 / 100 = 47. At 0% the result is raised to `left`, at 100% it is `right`.
LONG ProgressEdge(LONG left, LONG right, LONG percent) {
  // A percentage outside 0..100 would wrap the unsigned product; it fills nothing or all.
  const unsigned long p = static_cast<unsigned long>(std::clamp<LONG>(percent, 0, 100));
  const LONG edge = right > 0 ? static_cast<LONG>(static_cast<unsigned long>(right) * p / 100) : right;
  // The system orders a reversed opaque rectangle, which would paint a column left of the
  // field at 0%.
  return std::max(edge, left);
}

// With a percentage the same string is drawn twice at the same point, clipped to two rectangles
// that meet at the progress edge, so a letter lying across the edge changes colour partway. The
// opaque fill also covers the background, which RepaintNow does not erase.
void PaintStatusBar(HWND window, HDC dc, const RECT& inner) {
  const COLORREF text = static_cast<COLORREF>(GetWindowLongA(window, kSlotTextColour));
  const COLORREF back = static_cast<COLORREF>(GetWindowLongA(window, kSlotBkColour));
  const UINT align = static_cast<UINT>(GetWindowLongA(window, kSlotAlign));
  const LONG percent = GetWindowLongA(window, kSlotLength);
  char main[kTextChars + 1];
  char suffix[kTextChars + 1];
  ReadSlotAtom(window, kSlotTextAtom, main);
  ReadSlotAtom(window, kSlotSuffixAtom, suffix);

  SetTextColor(dc, text);
  SetBkColor(dc, back);
  SetTextAlign(dc, align);
  SIZE x{};
  GetTextExtentPoint32A(dc, "X", 1, &x);
  const int px = (inner.left + inner.right) / 2;
  // Centres one line of text: an inner rectangle from 1 to 23 and a height of 16 give (1 + 23 -
  // 16) / 2 = 4.
  const int py = (inner.top + inner.bottom - x.cy) / 2;

  // A full text of 143 characters leaves 4 before the terminator, just enough for "100%"; the
  // suffix is cut first.
  char drawn[kDrawnChars];
  ComposeStatusText(drawn, sizeof drawn, main, percent, suffix);
  const UINT length = static_cast<UINT>(std::strlen(drawn));
  if (percent == -1) {
    ExtTextOutA(dc, px, py, ETO_OPAQUE | ETO_CLIPPED, &inner, drawn, length, nullptr);
    return;
  }
  RECT filled = inner;
  filled.right = ProgressEdge(inner.left, inner.right, percent);
  RECT rest = inner;
  rest.left = filled.right;
  // The text over the filled part shows in inverted colours.
  SetTextColor(dc, back);
  SetBkColor(dc, text);
  if (filled.right > filled.left) ExtTextOutA(dc, px, py, ETO_OPAQUE | ETO_CLIPPED, &filled, drawn, length, nullptr);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
  if (rest.right > rest.left) ExtTextOutA(dc, px, py, ETO_OPAQUE | ETO_CLIPPED, &rest, drawn, length, nullptr);
}

// LineTo leaves out its end point, so the lines stop on the last pixel inside the frame. The white
// lines come second and take the bottom left and top right corners from the shadow.
void DrawSunkenBorder(HDC dc, const RECT& r, int borderWidth, int borderHeight) {
  HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  HGDIOBJ old = SelectObject(dc, shadow);
  for (int i = 0; i < borderWidth; ++i) {
    MoveToEx(dc, r.left + i, r.top + i, nullptr);
    LineTo(dc, r.left + i, r.bottom - i);
  }
  for (int i = 0; i < borderHeight; ++i) {
    MoveToEx(dc, r.left + i, r.top + i, nullptr);
    LineTo(dc, r.right - i, r.top + i);
  }
  SelectObject(dc, GetStockObject(WHITE_PEN));
  for (int i = 0; i < borderWidth; ++i) {
    MoveToEx(dc, r.right - i - 1, r.top + i, nullptr);
    LineTo(dc, r.right - i - 1, r.bottom - i);
  }
  for (int i = 0; i < borderHeight; ++i) {
    MoveToEx(dc, r.left + i, r.bottom - i - 1, nullptr);
    LineTo(dc, r.right - i, r.bottom - i - 1);
  }
  SelectObject(dc, old);
  DeleteObject(shadow);
}

}  // namespace hbui

extern "C" {

ATOM WINAPI hbStatusBarRegisterClass(HINSTANCE instance) {
  return hbui::RegisterControlClass(instance, kClassName, hbStatusBarProc, hbui::kStatusExtraBytes);
}

BOOL WINAPI hbStatusBarUnregisterClass(HINSTANCE instance) {
  return hbui::UnregisterControlClass(instance, kClassName);
}

int WINAPI hbStatusBarCreate(LPARAM, LPARAM, LPARAM) { return 0; }

// A null text or suffix clears that part instead of keeping the old one.
int WINAPI hbStatusBarSetText(HWND window, LPCSTR text, LPCSTR suffix, BOOL redraw) {
  if (!window) return 0;
  DeleteSlotAtom(window, hbui::kSlotTextAtom);
  DeleteSlotAtom(window, hbui::kSlotSuffixAtom);
  StoreSlotAtom(window, hbui::kSlotTextAtom, text);
  StoreSlotAtom(window, hbui::kSlotSuffixAtom, suffix);
  if (redraw) hbui::RepaintNow(window);
  return 1;
}

int WINAPI hbStatusBarReset(HWND window) {
  if (!window) return 0;
  StoreCreationValues(window);
  DeleteSlotAtom(window, hbui::kSlotTextAtom);
  DeleteSlotAtom(window, hbui::kSlotSuffixAtom);
  hbui::RepaintNow(window);
  return 1;
}

LRESULT CALLBACK hbStatusBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      StoreCreationValues(window);
      // Nothing has been stored yet, so the slots are zeroed without deleting an atom.
      SetWindowWord(window, hbui::kSlotTextAtom, 0);
      SetWindowWord(window, hbui::kSlotSuffixAtom, 0);
      return 0;
    case WM_DESTROY:
      // The atoms would outlive the window in the process's table, so they are released while the
      // slots can still be read.
      DeleteSlotAtom(window, hbui::kSlotTextAtom);
      DeleteSlotAtom(window, hbui::kSlotSuffixAtom);
      return 0;
    case WM_PAINT:
      PaintClient(window);
      return 0;
    case WM_NCPAINT:
      // DefWindowProc is not called here, so this border is the only frame drawn.
      PaintFrame(window);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // extern "C"
