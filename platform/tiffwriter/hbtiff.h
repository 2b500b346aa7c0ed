// HBTIFF32: the TIFF writer the data source calls before it appends the pixel rows of a file
// transfer. Bound by ordinal (4 and 6); results are 0 or a negative code.
#pragma once

#include <windows.h>

inline constexpr int HBTIFF_OK = 0;
inline constexpr int HBTIFF_BAD_ARGUMENT = -1;
inline constexpr int HBTIFF_WRITE_FAILED = -2;

// Filled by hbTiffWriteHeader: where the rows go and how many bytes they make.
struct HBTIFFWORK {
  DWORD headerBytes;
  DWORD rowBytes;
  DWORD stripBytes;
  DWORD fileBytes;
};

extern "C" {

// Ordinal 4: starts the file afresh (position 0, nothing after it).
int WINAPI hbTiffBegin(HANDLE file);

// Ordinal 6: writes the header of an uncompressed picture whose rows (top first, unpadded but
// for the last byte of a bilevel row) the caller appends at the file's position afterwards:
// 24 bits per pixel red-green-blue, 8 bits grey or 1 bit bilevel, 0 black; compression 0 only;
// resolutions in dots per inch. Nothing is written for a refused request.
int WINAPI hbTiffWriteHeader(HANDLE file, HBTIFFWORK* work, LONG width, LONG height, LONG xDotsPerInch,
                             LONG yDotsPerInch, int bitsPerPixel, int compression);

// Ordinal 7: the same, with `whiteIsZero` not 0 for grey or bilevel rows in which 0 is white.
int WINAPI hbTiffWriteHeaderEx(HANDLE file, HBTIFFWORK* work, LONG width, LONG height, LONG xDotsPerInch,
                               LONG yDotsPerInch, int bitsPerPixel, int compression, int whiteIsZero);

}  // extern "C"
