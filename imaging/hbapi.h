// HBAPI32: packed device-independent bitmaps, tone tables, palettes, row conversions,
// display, the image row store, settings-file numbers and system queries.
//
// Results follow one rule: 0 for success, -1 for a missing argument or a block that cannot
// be locked (or whose header does not fit its block), -2 or -3 where a function says so;
// creators return a handle or none. Functions given a null row do nothing.
#pragma once

#include <windows.h>

#include "hbrows.h"  // tone tables and row functions

extern "C" {

// ---- Packed DIBs --------------------------------------------------------------------------
// A DIB is one movable global block: 40-byte header, colour table, bottom-up rows padded to
// 4 bytes. Accessors take a locked DIB; a null pointer gives 0 or null.
WORD WINAPI hbDibBitCount(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibNumColors(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibPaletteSize(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibBitmapInfoSize(const BITMAPINFOHEADER* dib);
LONG WINAPI hbDibWidth(const BITMAPINFOHEADER* dib);
LONG WINAPI hbDibHeight(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibRowSize(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibImgRowSize(const BITMAPINFOHEADER* dib);
DWORD WINAPI hbDibSize(const BITMAPINFOHEADER* dib);
LPBYTE WINAPI hbDibBitsAddr(BITMAPINFOHEADER* dib);
// Row y counted from the top; null for a row outside the picture.
LPBYTE WINAPI hbDibRowAddr(BITMAPINFOHEADER* dib, LONG y);
DWORD WINAPI hbCalcDibRowSize(LONG width, WORD bitCount);

// 1, 4, 8 or 24 bits. Without a palette the colour table holds the indices 0, 1, 2 ... as
// 16-bit numbers, for drawing with DIB_PAL_COLORS.
HGLOBAL WINAPI hbDibCreate(LONG width, LONG height, WORD bitCount, HPALETTE palette);
int WINAPI hbDibInvert(HGLOBAL dib);
// 24-bit pictures only; a null table leaves its channel alone.
int WINAPI hbDibXlat(HGLOBAL dib, const BYTE* red, const BYTE* green, const BYTE* blue);
int WINAPI hbDibFlip(HGLOBAL dib);
int WINAPI hbDibMirror(HGLOBAL dib);
// Keeps the top `height` rows (1 .. current height).
int WINAPI hbDibShrinkV(HGLOBAL dib, LONG height);
// 8-bit grey to 8-bit of the same size: tone table, then the ordered threshold.
int WINAPI hbDibDitherCopy(HGLOBAL dst, HGLOBAL src, const BYTE* matrix8x8, const BYTE* table);
// Same size and depth; the tables apply to 24-bit pictures. dst may be src.
int WINAPI hbDibCopy(HGLOBAL dst, HGLOBAL src, const BYTE* red, const BYTE* green, const BYTE* blue);
// 24-bit source to an 8-bit destination of the same size, 3-3-2 indices. Mode 0 only.
int WINAPI hbDibCopyC24ToC8(HGLOBAL dst, HGLOBAL src, int mode, const BYTE* red, const BYTE* green,
                            const BYTE* blue);

// ---- Palettes -----------------------------------------------------------------------------
int WINAPI hbPaletteEntryInvert(PALETTEENTRY* entries, int count);
int WINAPI hbPaletteEntryXlat(PALETTEENTRY* entries, int count, const BYTE* table);
int WINAPI hbPaletteEntryThreshold(PALETTEENTRY* entries, int count, int threshold);
int WINAPI hbPaletteInvert(HPALETTE palette);
int WINAPI hbPaletteXlat(HPALETTE palette, const BYTE* table);
HPALETTE WINAPI hbPaletteClone(HPALETTE palette);
HPALETTE WINAPI hbPaletteCreate(const PALETTEENTRY* entries, int count);
HPALETTE WINAPI hbPaletteCreateBW(int invert);
HPALETTE WINAPI hbPaletteCreateG4(DWORD unused);  // 16 greys, 0 to 255 in steps of 17
HPALETTE WINAPI hbPaletteCreateC4(void);
HPALETTE WINAPI hbPaletteCreateG8(int invert);
HPALETTE WINAPI hbPaletteCreateC8(DWORD unused);
HPALETTE WINAPI hbPaletteCreate332(DWORD unused);

// ---- Display -------------------------------------------------------------------------------
// Scan lines drawn; -1 without a device context or DIB, -2 if the DIB cannot be locked.
int WINAPI hbDibDisplay(HDC dc, int x, int y, int width, int height, HGLOBAL dib, HPALETTE palette);
int WINAPI hbDibDisplayFit(HDC dc, const RECT* rect, HGLOBAL dib, HPALETTE palette);
int WINAPI hbBitmapDisplay(HDC dc, int x, int y, HBITMAP bitmap, DWORD rop);
int WINAPI hbBitmapDisplayFit(HDC dc, int x, int y, int width, int height, HBITMAP bitmap, DWORD rop,
                              int stretchMode, HPALETTE palette);
// A window of none means the whole screen.
HBITMAP WINAPI hbScreenSave(HWND window, int x, int y, int width, int height);
int WINAPI hbScreenRestore(HWND window, int x, int y, HBITMAP bitmap);

// ---- Image row store -----------------------------------------------------------------------
// Mode 2 keeps rows in 256 KiB memory chunks and spills the rest to a temporary file; any
// other mode spills every row.
HGLOBAL WINAPI hbImageCreate(DWORD width, DWORD height, DWORD bitsPerPixel, DWORD xResolution,
                             DWORD yResolution, int mode);
int WINAPI hbImageFree(HGLOBAL image);  // -3 for none
DWORD WINAPI hbImageGetPixelBits(HGLOBAL image);
DWORD WINAPI hbImageGetResolutionX(HGLOBAL image);
DWORD WINAPI hbImageGetResolutionY(HGLOBAL image);
DWORD WINAPI hbImageGetWidth(HGLOBAL image);
DWORD WINAPI hbImageGetHeight(HGLOBAL image);
DWORD WINAPI hbImageGetRowBytes(HGLOBAL image);
// Bytes copied; 0 for none, a null buffer or a row at or beyond the height.
DWORD WINAPI hbImageGetRow(HGLOBAL image, LPVOID buffer, DWORD row);
DWORD WINAPI hbImagePutRow(HGLOBAL image, LPCVOID buffer, DWORD row);
// The old height; -1 for none. Storage is not changed: rows beyond the memory rows go to the
// spill file.
LONG WINAPI hbImageSetHeight(HGLOBAL image, DWORD height);

// ---- Settings-file numbers and system queries ----------------------------------------------
// Readers return the default when section, key or file is missing.
DWORD WINAPI hbProfileReadHex(LPCSTR section, LPCSTR key, DWORD value, LPCSTR file);
LONG WINAPI hbProfileReadLong(LPCSTR section, LPCSTR key, LONG value, LPCSTR file);
double WINAPI hbProfileReadFloat(LPCSTR section, LPCSTR key, double value, LPCSTR file);
// Writers return the system writer's result (0 on failure or a missing argument).
BOOL WINAPI hbProfileWriteInt(LPCSTR section, LPCSTR key, int value, LPCSTR file);
BOOL WINAPI hbProfileWriteHex(LPCSTR section, LPCSTR key, DWORD value, LPCSTR file);
BOOL WINAPI hbProfileWriteLong(LPCSTR section, LPCSTR key, LONG value, LPCSTR file);
BOOL WINAPI hbProfileWriteFloat(LPCSTR section, LPCSTR key, double value, LPCSTR file);

// Length written (without the terminator); 0 and nothing written if it does not fit.
UINT WINAPI hbGetTwainDir(LPSTR buffer, UINT size);
int WINAPI hbVideoGetPixelBits(void);
DWORD WINAPI hbGetWindowsVersion(void);
// Free bytes on c:\, saturated at 0xFFFFFFFF.
DWORD WINAPI hbDiskFreeSize(DWORD unused);
HFILE WINAPI hbFileDelete(LPCSTR path, UINT openFlags);
int WINAPI hbIrqGetVector(int line);
// 0, or -1 for a line outside 0 .. 15 or where the system refuses port input and output.
int WINAPI hbIrqEnable(int line);
int WINAPI hbIrqDisable(int line);

}  // extern "C"
