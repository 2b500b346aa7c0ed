// HBAPI32 tone tables and row functions: plain arithmetic on bytes, also built natively for
// the sanitizer builds.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LPBYTE = BYTE*;
#define WINAPI
#endif

extern "C" {

// ---- Tone tables (256 bytes) ---------------------------------------------------------------
// Each returns 256, or -1 without a table.
int WINAPI hbGetLUT(LPBYTE table, int invert);
// Levels are meant for -100 .. 100; others follow the same formulas, clamped to 0 .. 255.
int WINAPI hbGetBrightnessLUT(LPBYTE table, int level);
int WINAPI hbGetContrastLUT(LPBYTE table, int level);
int WINAPI hbGetGammaLUT(LPBYTE table, int gamma);  // hundredths; 100 and 0 = none
int WINAPI hbCalcLUT(LPBYTE table, int invert, const BYTE* t1, const BYTE* t2, const BYTE* t3,
                     const BYTE* t4);

// ---- Rows ----------------------------------------------------------------------------------
// Each returns 0, or -1 when a row or table it needs is missing.
int WINAPI hb24BitInvert(LPBYTE row, DWORD pixels);
int WINAPI hb24BitSwap(LPBYTE row, DWORD pixels);
int WINAPI hbRgb2Index(LPBYTE dst, const BYTE* rgb, DWORD pixels);
int WINAPI hbBgr2Index(LPBYTE dst, const BYTE* bgr, DWORD pixels);
// Luminance of each BGR pixel, (77 red + 150 green + 29 blue + 128) / 256: the weights the
// adjustments use for a pixel's grey. dst may be bgr.
int WINAPI hbBgr2Gray(LPBYTE dst, const BYTE* bgr, DWORD pixels);
int WINAPI hbRgbXlat(LPBYTE rgb, DWORD pixels, const BYTE* red, const BYTE* green, const BYTE* blue);
int WINAPI hbBgrXlat(LPBYTE bgr, DWORD pixels, const BYTE* red, const BYTE* green, const BYTE* blue);
int WINAPI hbRgbPlane2BgrChunk(LPBYTE dst, const BYTE* red, const BYTE* green, const BYTE* blue,
                               DWORD pixels);
int WINAPI hbBitInvert(LPBYTE bits, DWORD count);
int WINAPI hbBit2Byte(LPBYTE dst, const BYTE* bits, DWORD first, DWORD count);
int WINAPI hbByte2Bit(LPBYTE dst, const BYTE* bytes, DWORD count);
int WINAPI hbByteInvert(LPBYTE row, DWORD count);
int WINAPI hbByteXlat(LPBYTE row, DWORD count, const BYTE* table);

int WINAPI hbByteStretch(LPBYTE dst, DWORD dstPixels, const BYTE* src, DWORD srcPixels);
int WINAPI hb24BitStretch(LPBYTE dst, DWORD dstPixels, const BYTE* src, DWORD srcPixels);
int WINAPI hbRowInterpolation(LPBYTE dst, DWORD dstPixels, const BYTE* upper, const BYTE* lower,
                              DWORD srcPixels, double scaleX, double fractionY);
int WINAPI hb24BitRowInterpolation(LPBYTE dst, DWORD dstPixels, const BYTE* upper,
                                   const BYTE* lower, DWORD srcPixels, double scaleX,
                                   double fractionY);
int WINAPI hbRowInterpolation32(LPBYTE dst, DWORD dstPixels, const BYTE* upper, const BYTE* lower,
                                DWORD srcPixels, int percentY);
int WINAPI hbRowInterpolation16(LPBYTE dst, WORD dstPixels, const BYTE* upper, const BYTE* lower,
                                WORD srcPixels, int percentY);

int WINAPI hbDitherGray8(LPBYTE dst, const BYTE* row, const BYTE* matrix8x8, DWORD y, DWORD pixels);
int WINAPI hbDescreenGray8(LPBYTE dst, const BYTE* row, DWORD pixels);
int WINAPI hbDescreenColor24(LPBYTE dst, const BYTE* row, DWORD pixels);

// Flat-field correction per column. References may be null (dark 0, white 255). The colour
// references are three blocks of `columns` bytes: red, green, blue. Rows longer than the
// references are corrected up to the referenced columns only.
int WINAPI hbSetShadingGrayLUT(const BYTE* dark, const BYTE* white, WORD columns);
int WINAPI hbSetShadingColorLUT(const BYTE* dark, const BYTE* white, WORD columns);
int WINAPI hbShadingGray(LPBYTE row, WORD columns);
int WINAPI hbShadingRed(LPBYTE row, DWORD columns);
int WINAPI hbShadingGreen(LPBYTE row, DWORD columns);
int WINAPI hbShadingBlue(LPBYTE row, DWORD columns);
// Interleaved red, green, blue bytes through the three colour tables.
int WINAPI hbShadingRgb(LPBYTE row, DWORD columns);

// 0 when the result does not fit in 32 bits or a divisor is 0.
DWORD WINAPI hbInchToPixel(DWORD hundredths, DWORD resolution, DWORD zoomPercent);
DWORD WINAPI hbPixelToInch(DWORD pixels, DWORD resolution, DWORD zoomPercent);
DWORD WINAPI hbPixelToRowByte(DWORD pixels, DWORD bitsPerPixel, DWORD alignment);

}  // extern "C"
