// HBUI32: the window controls of the data source (status bar class) and small helpers for
// dialog items, scroll bars and windows.
#pragma once

#include <windows.h>

extern "C" {

// The status bar class: one line of text, an optional percentage filled in inverted colours
// and a suffix, inside a sunken border. Windows of the class come from dialog templates.
ATOM WINAPI hbStatusBarRegisterClass(HINSTANCE instance);  // 0 = this library's own instance
BOOL WINAPI hbStatusBarUnregisterClass(HINSTANCE instance);
int WINAPI hbStatusBarCreate(LPARAM, LPARAM, LPARAM);  // kept for old callers; does nothing
int WINAPI hbStatusBarSetText(HWND window, LPCSTR text, LPCSTR suffix, BOOL redraw);
int WINAPI hbStatusBarReset(HWND window);
LRESULT CALLBACK hbStatusBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Setters shared by the status bar and the ruler: both classes keep the text colour,
// background colour, alignment and length (the status bar's percentage) at the same offsets
// of their extra window bytes. Each returns 0 for a zero window, else 1.
BOOL WINAPI hbStatusBarDestroy(HWND window);
int WINAPI hbStatusBarUpdate(HWND window);
int WINAPI hbStatusBarSetTextColor(HWND window, COLORREF colour, BOOL redraw);
int WINAPI hbStatusBarSetBkColor(HWND window, COLORREF colour, BOOL redraw);
int WINAPI hbStatusBarSetTextAlign(HWND window, UINT flags, BOOL redraw);
int WINAPI hbStatusBarSetProgress(HWND window, LONG percent, BOOL redraw);

// The ruler class: ticks every 25 units and numbers every 100 or 200 of a length in logical
// units spread over the window; window style bit 1 makes it vertical. Its destroy, update,
// colour, alignment and length functions are the status bar's above (exported a second time
// under the ruler's names).
ATOM WINAPI hbRulerRegisterClass(HINSTANCE instance);  // 0 = this library's own instance
BOOL WINAPI hbRulerUnregisterClass(HINSTANCE instance);
int WINAPI hbRulerCreate(LPARAM, LPARAM, LPARAM);  // kept for old callers; does nothing
int WINAPI hbRulerSetFont(HWND window, HFONT font, BOOL redraw);  // the old font is kept
int WINAPI hbRulerSetUnit(HWND window, int unit, BOOL redraw);
int WINAPI hbRulerReset(HWND window);  // paints a pending update now; changes nothing
LRESULT CALLBACK hbRulerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Dialog item helpers: a missing item makes each return 0 without effect.
BOOL WINAPI hbCenterWindow(HWND reference, HWND window);  // reference 0 = the screen
int WINAPI hbDlgItemEnable(HWND dialog, int id, BOOL enable);
BOOL WINAPI hbDlgItemMove(HWND dialog, int id, int x, int y);
BOOL WINAPI hbDlgItemSize(HWND dialog, int id, int width, int height);
double WINAPI hbDlgItemGetFloat(HWND dialog, int id);
BOOL WINAPI hbDlgItemSetFloat(HWND dialog, int id, double value, int decimals);
BOOL WINAPI hbDlgItemDrawIcon(HWND dialog, int id, HICON icon);

// Scroll bar controls.
int WINAPI hbScrollBarInit(HWND dialog, int id, int position, int minimum, int maximum);
int WINAPI hbScrollBarSetPos(HWND dialog, int id, int position);
int WINAPI hbScrollBarGetPos(HWND dialog, int id);
int WINAPI hbScrollBarUpdate(HWND bar, int code, int thumb, int lineStep, int pageStep);

int WINAPI hbMenuEnableAll(HWND window, UINT flags);
BOOL WINAPI hbGetRelativeWindowRect(HWND reference, HWND window, RECT* out);
BOOL WINAPI hbGetRelativeClientRect(HWND reference, HWND window, RECT* out);

// Fixed-point text of |value| with `decimals` digits after the point; the caller provides
// room for the integer digits, the point and the decimals.
char* WINAPI _ftoa(double value, char* text, int decimals);

}
