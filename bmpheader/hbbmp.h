// HBBMP32: writes the header part of a bitmap file whose rows the caller writes afterwards.
#pragma once

#include <windows.h>

extern "C" {

// Results of hbBmpWriteFileHeader.
enum : int {
  HBBMP_OK = 0,
  HBBMP_BAD_ARGUMENT = -1,  // bad size, depth, resolution or file; missing palette
  HBBMP_WRITE_FAILED = -2,  // the file took fewer bytes than the header
};

// Writes the file header, the information header and, for 1, 4 and 8 bits per pixel, the
// colour table read from `palette`, at the current position of `file` (an _lcreat/_lopen
// handle). Bad arguments write nothing.
int WINAPI hbBmpWriteFileHeader(HFILE file, int width, int height, int xDotsPerInch,
                                int yDotsPerInch, int bitsPerPixel, HPALETTE palette);

// Kept for the callers that link it; reads nothing and returns 0.
int WINAPI hbBmpReadFileHeader(LPARAM first, LPARAM second);

}
