// Pieces of HBUI32 shared between its source files and reachable by its tests.
#pragma once

#include <windows.h>

#include <cstddef>

namespace hbui {

// Offsets in the extra window bytes. The first slots and the length mean the same in the
// status bar and the ruler, so their setters are one body of code.
enum : int {
  kSlotTextColour = 0,
  kSlotBkColour = 4,
  kSlotAlign = 8,
  kSlotTextAtom = 12,    // status bar: 16-bit local atom
  kSlotSuffixAtom = 14,  // status bar: 16-bit local atom
  kSlotFont = 12,        // ruler: font handle, owned by the window
  kSlotLength = 16,      // status bar: percentage, -1 = none; ruler: length
  kSlotUnit = 20,        // ruler: 0 = numbered every 100 units, 1 = every 200
};

inline constexpr COLORREF kStatusTextColour = 0xFF0000;  // blue
inline constexpr UINT kStatusAlign = 6;                  // centred
inline constexpr int kStatusExtraBytes = 20;
inline constexpr std::size_t kTextChars = 143;      // read back of each text for drawing
inline constexpr std::size_t kDrawnChars = 148;     // the drawn string, terminator included
inline constexpr std::size_t kAtomChars = 255;      // the atom table's limit

inline constexpr COLORREF kRulerTextColour = 0x000000;  // black
inline constexpr COLORREF kRulerBkColour = 0xFFFFFF;    // white
inline constexpr UINT kRulerAlign = 6;
inline constexpr int kRulerExtraBytes = 24;
inline constexpr LONG kRulerVertical = 1;  // window style bit

// The instance of the module holding this code (the DLL, or a program linking the library).
HINSTANCE ModuleInstance();

// Registers a control class of this library unless it is already registered for the
// instance (then 0).
ATOM RegisterControlClass(HINSTANCE instance, const char* name, WNDPROC proc, int extraBytes);
BOOL UnregisterControlClass(HINSTANCE instance, const char* name);  // 0 = this module

// Invalidates the client area without erase and repaints at once.
void RepaintNow(HWND window);

// Stores a 32-bit slot of the extra window bytes and, with `redraw`, repaints at once;
// 0 for a zero window, else 1.
int SetSlot(HWND window, int offset, LONG value, BOOL redraw);

// The string a status bar draws: the text, then the percentage as "%3d%%" unless it is -1,
// then the suffix; cut to fit `cap` characters with the terminator.
void ComposeStatusText(char* out, std::size_t cap, const char* text, LONG percent, const char* suffix);

// Right edge of the inverted part of a status bar inner rectangle [left, right).
LONG ProgressEdge(LONG left, LONG right, LONG percent);

// Draws the status bar's contents in `inner` of `dc` (the client rectangle shrunk by 1).
void PaintStatusBar(HWND window, HDC dc, const RECT& inner);

// Draws the sunken border around `frame` (the window rectangle moved to 0,0).
void DrawSunkenBorder(HDC dc, const RECT& frame, int borderWidth, int borderHeight);

// Draws the ruler over the whole client area (width x height) of `dc`, from the window's
// slots and style.
void PaintRuler(HWND window, HDC dc, int width, int height);

// Fixed-point text of |value|: the digits before the point, the point, then `decimals`
// digits; at most cap - 1 characters and the terminator.
void FormatFixed(double value, int decimals, char* out, std::size_t cap);

}  // namespace hbui
