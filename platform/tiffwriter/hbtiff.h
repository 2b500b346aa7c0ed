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

// Ordinal 6: writes the header of an uncompressed RGB picture whose rows (top first, red-green-
// blue, 3 bytes a pixel, unpadded) the caller appends at the file's position afterwards. Only
// 24 bits per pixel and compression 0; resolutions in dots per inch. Nothing is written for a
// refused request.
int WINAPI hbTiffWriteHeader(HANDLE file, HBTIFFWORK* work, LONG width, LONG height, LONG xDotsPerInch,
                             LONG yDotsPerInch, int bitsPerPixel, int compression);

}  // extern "C"
