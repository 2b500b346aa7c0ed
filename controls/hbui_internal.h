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
  kSlotLength = 16,      // status bar: percentage, -1 = none; ruler: length
};

inline constexpr COLORREF kStatusTextColour = 0xFF0000;  // blue
inline constexpr UINT kStatusAlign = 6;                  // centred
inline constexpr int kStatusExtraBytes = 20;
inline constexpr std::size_t kTextChars = 143;      // read back of each text for drawing
inline constexpr std::size_t kDrawnChars = 148;     // the drawn string, terminator included
inline constexpr std::size_t kAtomChars = 255;      // the atom table's limit

// The instance of the module holding this code (the DLL, or a program linking the library).
HINSTANCE ModuleInstance();

// Registers a control class of this library unless it is already registered for the
// instance (then 0).
ATOM RegisterControlClass(HINSTANCE instance, const char* name, WNDPROC proc, int extraBytes);

// Invalidates the client area without erase and repaints at once.
void RepaintNow(HWND window);

// The string a status bar draws: the text, then the percentage as "%3d%%" unless it is -1,
// then the suffix; cut to fit `cap` characters with the terminator.
void ComposeStatusText(char* out, std::size_t cap, const char* text, LONG percent, const char* suffix);

// Right edge of the inverted part of a status bar inner rectangle [left, right).
LONG ProgressEdge(LONG left, LONG right, LONG percent);

// Draws the status bar's contents in `inner` of `dc` (the client rectangle shrunk by 1).
void PaintStatusBar(HWND window, HDC dc, const RECT& inner);

// Draws the sunken border around `frame` (the window rectangle moved to 0,0).
void DrawSunkenBorder(HDC dc, const RECT& frame, int borderWidth, int borderHeight);

// Fixed-point text of |value|: the digits before the point, the point, then `decimals`
// digits; at most cap - 1 characters and the terminator.
void FormatFixed(double value, int decimals, char* out, std::size_t cap);

}  // namespace hbui
