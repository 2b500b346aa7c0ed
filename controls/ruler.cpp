// The ruler class HB_RULER: a length in logical units spread over the window, with small
// ticks every 25 units and numbered ones every 100 or 200. The mapping mode does the
// stretching, so the same ticks follow the window when it is resized.
#include <cstdio>

#include "hbui.h"
#include "hbui_internal.h"

namespace {

constexpr char kClassName[] = "HB_RULER";

constexpr int kSmallStep = 25;
constexpr int kNumberStep = 100;  // unit 0
constexpr int kWideStep = 200;    // unit 1: numbered, with a half tick between

// Handles keep 32 significant bits on 64-bit Windows as well, so the font fits its 32-bit
// slot: stored truncated and read back sign-extended.
HFONT SlotFont(HWND window) {
  return reinterpret_cast<HFONT>(static_cast<LONG_PTR>(GetWindowLongA(window, hbui::kSlotFont)));
}

void StoreCreationValues(HWND window) {
  SetWindowLongA(window, hbui::kSlotTextColour, static_cast<LONG>(hbui::kRulerTextColour));
  SetWindowLongA(window, hbui::kSlotBkColour, static_cast<LONG>(hbui::kRulerBkColour));
  SetWindowLongA(window, hbui::kSlotAlign, static_cast<LONG>(hbui::kRulerAlign));
  SetWindowLongA(window, hbui::kSlotFont, 0);
  SetWindowLongA(window, hbui::kSlotLength, 0);
  SetWindowLongA(window, hbui::kSlotUnit, 0);
}

// Draws along one axis of the mapped context: `along` runs over the length, ticks reach
// from 0 towards -across. A horizontal ruler has along = x, a vertical one along = y.
class Marks {
 public:
  Marks(HDC dc, bool vertical, int across) : dc_(dc), vertical_(vertical), across_(across) {}

  void Tick(int along, int reach) const {
    Move(along, 0);
    Line(along, -reach);
  }

  // `twoWide`: "%2d", a blank before a single digit; else "%d".
  void Number(int along, bool twoWide, int value) const {
    char text[24];
    const int n =
        twoWide ? std::snprintf(text, sizeof text, "%2d", value) : std::snprintf(text, sizeof text, "%d", value);
    if (n <= 0) return;
    // Horizontal: just right of the tick at the top; vertical: at the left edge.
    if (vertical_) {
      TextOutA(dc_, -across_, along, text, n);
    } else {
      TextOutA(dc_, along + 3, -across_, text, n);
    }
  }

  int across() const { return across_; }
  bool vertical() const { return vertical_; }

 private:
  void Move(int along, int off) const {
    if (vertical_) {
      MoveToEx(dc_, off, along, nullptr);
    } else {
      MoveToEx(dc_, along, off, nullptr);
    }
  }
  void Line(int along, int off) const {
    if (vertical_) {
      LineTo(dc_, off, along);
    } else {
      LineTo(dc_, along, off);
    }
  }

  HDC dc_;
  bool vertical_;
  int across_;
};

// Marks every `step` units from `from` up to below `length`, over `pixels` along. Marks closer
// than a pixel all land on neighbouring pixels, so every k-th of them, k steps still within a
// pixel, covers the same pixels: a huge length paints in time that follows the window, not the
// length. The last mark stays where it is. The positions run in 64 bits: a length near the top
// of the 32-bit range must not wrap the last step round to a negative position.
template <class Draw>
void Series(long long from, long long step, long long length, int pixels, Draw draw) {
  if (from >= length) return;
  const long long last = from + (length - 1 - from) / step * step;
  const long long perPixel = length / (step * (pixels > 0 ? pixels : 1));
  const long long stride = step * (perPixel > 1 ? perPixel : 1);
  for (long long p = from; p < last; p += stride) draw(p);
  draw(last);
}

void DrawMarks(const Marks& m, LONG length, LONG unit, int pixels) {
  const int across = m.across();
  const bool vertical = m.vertical();
  Series(0, kSmallStep, length, pixels, [&](long long p) { m.Tick(static_cast<int>(p), across / 3); });
  if (unit == 0) {
    Series(0, kNumberStep, length, pixels, [&](long long p) {
      m.Tick(static_cast<int>(p), across);
      m.Number(static_cast<int>(p), vertical, static_cast<int>(p / 100));
    });
  } else if (unit == 1) {
    Series(kNumberStep, kWideStep, length, pixels, [&](long long p) { m.Tick(static_cast<int>(p), across / 2); });
    Series(0, kWideStep, length, pixels, [&](long long p) {
      m.Tick(static_cast<int>(p), across);
      m.Number(static_cast<int>(p), vertical || p / 100 >= 10, static_cast<int>(p / 100));
    });
  }
}

void PaintClient(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(window, &client);
  hbui::PaintRuler(window, dc, client.right - client.left, client.bottom - client.top);
  EndPaint(window, &ps);
}

}  // namespace

namespace hbui {

void PaintRuler(HWND window, HDC dc, int width, int height) {
  const COLORREF text = static_cast<COLORREF>(GetWindowLongA(window, kSlotTextColour));
  const COLORREF back = static_cast<COLORREF>(GetWindowLongA(window, kSlotBkColour));
  const LONG length = GetWindowLongA(window, kSlotLength);
  const LONG unit = GetWindowLongA(window, kSlotUnit);
  const bool vertical = (GetWindowLongA(window, GWL_STYLE) & kRulerVertical) != 0;

  // The window's own context keeps its state between paints: everything set here is put back.
  const int saved = SaveDC(dc);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
  const RECT all{0, 0, width, height};
  ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &all, "", 0, nullptr);
  SelectObject(dc, GetStockObject(ANSI_VAR_FONT));
  HPEN pen = CreatePen(PS_SOLID, 1, text);
  if (pen) SelectObject(dc, pen);
  SetBkMode(dc, TRANSPARENT);

  // A mapping needs non-zero extents; without a length there is nothing but the background.
  if (length > 0 && width > 0 && height > 0) {
    SetMapMode(dc, MM_ANISOTROPIC);
    if (vertical) {
      SetWindowExtEx(dc, width, length, nullptr);
      SetViewportExtEx(dc, width, height, nullptr);
      SetViewportOrgEx(dc, width, 0, nullptr);  // top-right corner
      DrawMarks(Marks(dc, true, width), length, unit, height);
    } else {
      SetWindowExtEx(dc, length, height, nullptr);
      SetViewportExtEx(dc, width, height, nullptr);
      SetViewportOrgEx(dc, 0, height, nullptr);  // bottom-left corner
      DrawMarks(Marks(dc, false, height), length, unit, width);
    }
  }

  RestoreDC(dc, saved);
  if (pen) DeleteObject(pen);
}

}  // namespace hbui

extern "C" {

ATOM WINAPI hbRulerRegisterClass(HINSTANCE instance) {
  return hbui::RegisterControlClass(instance, kClassName, hbRulerProc, hbui::kRulerExtraBytes);
}

BOOL WINAPI hbRulerUnregisterClass(HINSTANCE instance) {
  return hbui::UnregisterControlClass(instance, kClassName);
}

int WINAPI hbRulerCreate(LPARAM, LPARAM, LPARAM) { return 0; }

int WINAPI hbRulerSetFont(HWND window, HFONT font, BOOL redraw) {
  return hbui::SetSlot(window, hbui::kSlotFont, static_cast<LONG>(reinterpret_cast<LONG_PTR>(font)), redraw);
}

int WINAPI hbRulerSetUnit(HWND window, int unit, BOOL redraw) {
  return hbui::SetSlot(window, hbui::kSlotUnit, unit, redraw);
}

int WINAPI hbRulerReset(HWND window) {
  if (!window) return 0;
  UpdateWindow(window);
  return 1;
}

LRESULT CALLBACK hbRulerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      StoreCreationValues(window);
      return 0;
    case WM_DESTROY:
      if (HFONT font = SlotFont(window)) {
        DeleteObject(font);
        SetWindowLongA(window, hbui::kSlotFont, 0);
      }
      return 0;
    case WM_PAINT:
      PaintClient(window);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // extern "C"
