// Row-level conversions, resampling, dither, descreen and unit conversions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "hbrows.h"

namespace {

using u64 = std::uint64_t;

// Converts rows of pixels between layouts and sizes, and does the unit and row-size arithmetic
// around them. Shared loops are templates over the bytes per pixel or the places of red and blue,
// so one body serves grey and 24-bit rows, or RGB and BGR. Row functions return kMissing when a
// pointer they require is null and 0 otherwise; buffer lengths are the caller's duty. The unit
// conversions return the number itself, or 0 when it does not fit 32 bits. No state is kept, so
// rows can be handled in any order.
constexpr int kMissing = -1;

// Packs three bits of red, three of green and two of blue: (255, 128, 64) gives 0xE0 | 0x10 | 0x01
// = 0xF1. hbPaletteCreate332 lists its colours in this order.
BYTE Index332(BYTE r, BYTE g, BYTE b) {
  return static_cast<BYTE>((r & 0xE0) | ((g & 0xE0) >> 3) | (b >> 6));
}

// Pixel order within a 3-byte pixel: where red and blue are.
template <int Red, int Blue>
int Xlat3(LPBYTE row, DWORD pixels, const BYTE* red, const BYTE* green, const BYTE* blue) {
  if (row == nullptr) return kMissing;
  for (DWORD i = 0; i < pixels; ++i, row += 3) {
    // Each table is optional; a null one leaves its channel unchanged.
    if (red) row[Red] = red[row[Red]];
    if (green) row[1] = green[row[1]];
    if (blue) row[Blue] = blue[row[Blue]];
  }
  return 0;
}

// The write position never passes the pixel being read, so dst may be the source row itself.
template <int Red, int Blue>
int ToIndex(LPBYTE dst, const BYTE* src, DWORD pixels) {
  if (dst == nullptr || src == nullptr) return kMissing;
  for (DWORD i = 0; i < pixels; ++i, src += 3) dst[i] = Index332(src[Red], src[1], src[Blue]);
  return 0;
}

// Resamples n pixels of Bytes bytes to m with the error term of a line drawer. The source
// never moves past its last pixel.
template <std::size_t Bytes>
int Stretch(LPBYTE dst, DWORD m, const BYTE* src, DWORD n) {
  if (dst == nullptr || src == nullptr) return kMissing;
  if (m == 0 || n == 0) return 0;
  // Signed 64-bit terms are needed, as twice a DWORD can pass 32 bits and e goes below zero.
  // Shrinking 4 pixels to 2 starts with e = 6: pixel 0 is copied, two steps bring p to 2 and e to
  // -2, adding 8 makes it 6 again, and pixel 2 is copied next.
  long long e = 2 * static_cast<long long>(n) - m;
  DWORD p = 0;
  for (DWORD i = 0; i < m; ++i) {
    std::memcpy(dst + static_cast<std::size_t>(i) * Bytes, src + static_cast<std::size_t>(p) * Bytes, Bytes);
    while (e >= 0) {
      // e is lowered even when p stays on the last pixel; otherwise the loop would not end.
      if (p + 1 < n) ++p;
      e -= 2 * static_cast<long long>(m);
    }
    e += 2 * static_cast<long long>(n);
  }
  return 0;
}

// Blends two neighbouring source rows. sx is output size over source size, so i / sx is the source
// position; fy is the weight of the lower row, 0 giving the upper row alone.
template <std::size_t Bytes>
int Interpolate(LPBYTE dst, DWORD m, const BYTE* upper, const BYTE* lower, DWORD n, double sx, double fy) {
  if (dst == nullptr || upper == nullptr || lower == nullptr) return kMissing;
  if (n == 0) return 0;
  const double last = static_cast<double>(n - 1);
  for (DWORD i = 0; i < m; ++i) {
    double d = static_cast<double>(i) / sx;
    // A scale of 0, a negative one or NaN must not index outside the rows.
    if (!(d >= 0)) d = 0;
    if (d > last) d = last;
    const std::size_t p = static_cast<std::size_t>(d);
    // At the last pixel the right neighbour is the pixel itself, so nothing beyond the row is
    // read.
    const std::size_t q = p + 1 < n ? p + 1 : p;
    const double f = d - static_cast<double>(p);
    for (std::size_t c = 0; c < Bytes; ++c) {
      const double u0 = upper[Bytes * p + c], u1 = upper[Bytes * q + c];
      const double l0 = lower[Bytes * p + c], l1 = lower[Bytes * q + c];
      const double top = u0 + f * (u1 - u0);
      const double bottom = l0 + f * (l1 - l0);
      // The cast truncates, so the half makes it round to nearest. An fy outside 0 to 1
      // extrapolates, which is why the value is clamped, and NaN is caught first because clamp
      // would pass it on.
      const double v = top + fy * (bottom - top) + 0.5;
      dst[Bytes * i + c] = static_cast<BYTE>(std::isnan(v) ? 0 : std::clamp(v, 0.0, 255.0));
    }
  }
  return 0;
}

// The same blend in integers, with y and fx as percentages. For 2 pixels stretched to 4, i = 1
// gives p = 0 and fx = 50; upper 10, 20 and lower 30, 40 make top 1500 and bottom 3500, and y = 50
// gives 255000 / 10000 = 25.
int Interpolate100(LPBYTE dst, u64 m, const BYTE* upper, const BYTE* lower, u64 n, long long y) {
  if (dst == nullptr || upper == nullptr || lower == nullptr) return kMissing;
  if (m == 0 || n == 0) return 0;
  for (u64 i = 0; i < m; ++i) {
    const u64 p = i * n / m;
    const u64 q = p + 1 < n ? p + 1 : p;
    const long long fx = static_cast<long long>((i * n - m * p) * 100 / m);  // remainder first: no overflow
    const long long top = upper[p] * 100LL + (upper[q] - upper[p]) * fx;
    const long long bottom = lower[p] * 100LL + (lower[q] - lower[p]) * fx;
    const long long v = ((bottom - top) * y + top * 100 + 5000) / 10000;
    dst[i] = static_cast<BYTE>(std::clamp(v, 0LL, 255LL));
  }
  return 0;
}

// Averages each pixel with its right neighbour, channel by channel. The loop reads ahead of where
// it writes, so it also works in place.
template <std::size_t Bytes>
int Descreen(LPBYTE dst, const BYTE* row, DWORD pixels) {
  if (dst == nullptr || row == nullptr) return kMissing;
  if (pixels == 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(pixels) * Bytes;
  for (std::size_t x = 0; x + Bytes < bytes; ++x) dst[x] = static_cast<BYTE>((row[x] + row[x + Bytes]) >> 1);
  // The last pixel has no right neighbour and is copied; memmove permits dst and row to be the
  // same buffer.
  std::memmove(dst + bytes - Bytes, row + bytes - Bytes, Bytes);
  return 0;
}

// Callers cannot tell an overflow from a true 0.
DWORD Fit32(u64 v) { return v > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(v); }

}  // namespace

extern "C" {

int WINAPI hb24BitInvert(LPBYTE row, DWORD pixels) { return hbByteInvert(row, pixels * 3); }

int WINAPI hb24BitSwap(LPBYTE row, DWORD pixels) {
  if (row == nullptr) return kMissing;
  for (DWORD i = 0; i < pixels; ++i, row += 3) std::swap(row[0], row[2]);
  return 0;
}

int WINAPI hbRgb2Index(LPBYTE dst, const BYTE* rgb, DWORD pixels) { return ToIndex<0, 2>(dst, rgb, pixels); }

int WINAPI hbBgr2Index(LPBYTE dst, const BYTE* bgr, DWORD pixels) { return ToIndex<2, 0>(dst, bgr, pixels); }

int WINAPI hbBgr2Gray(LPBYTE dst, const BYTE* bgr, DWORD pixels) {
  if (dst == nullptr || bgr == nullptr) return kMissing;
  for (DWORD i = 0; i < pixels; ++i, bgr += 3) {
    // The weights add up to 256, so white stays 255; the 128 rounds to nearest.
    dst[i] = static_cast<BYTE>((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2] + 128) >> 8);
  }
  return 0;
}

int WINAPI hbRgbXlat(LPBYTE rgb, DWORD pixels, const BYTE* red, const BYTE* green, const BYTE* blue) {
  return Xlat3<0, 2>(rgb, pixels, red, green, blue);
}

int WINAPI hbBgrXlat(LPBYTE bgr, DWORD pixels, const BYTE* red, const BYTE* green, const BYTE* blue) {
  return Xlat3<2, 0>(bgr, pixels, red, green, blue);
}

int WINAPI hbRgbPlane2BgrChunk(LPBYTE dst, const BYTE* red, const BYTE* green, const BYTE* blue, DWORD pixels) {
  if (dst == nullptr || red == nullptr || green == nullptr || blue == nullptr) return kMissing;
  for (DWORD i = 0; i < pixels; ++i, dst += 3) {
    dst[0] = blue[i];
    dst[1] = green[i];
    dst[2] = red[i];
  }
  return 0;
}

int WINAPI hbBitInvert(LPBYTE bits, DWORD count) {
  if (bits == nullptr) return kMissing;
  hbByteInvert(bits, count / 8);
  // Only the leading bits of the last byte belong to the row. For 11 bits, r is 3 and the mask is
  // 0xE0, so the other five bits keep their value.
  if (const DWORD r = count % 8) bits[count / 8] ^= static_cast<BYTE>(0xFF << (8 - r));
  return 0;
}

int WINAPI hbBit2Byte(LPBYTE dst, const BYTE* bits, DWORD first, DWORD count) {
  if (dst == nullptr || bits == nullptr) return kMissing;
  for (DWORD i = 0; i < count; ++i) {
    // Widened so that first + i cannot wrap; first may fall in the middle of a byte.
    const u64 at = static_cast<u64>(first) + i;
    dst[i] = (bits[at / 8] & (0x80 >> (at % 8))) ? 255 : 0;
  }
  return 0;
}

int WINAPI hbByte2Bit(LPBYTE dst, const BYTE* bytes, DWORD count) {
  if (dst == nullptr || bytes == nullptr) return kMissing;
  BYTE acc = 0;
  for (DWORD i = 0; i < count; ++i) {
    // The top bit decides, so values from 128 up become 1. The first pixel lands in the highest
    // bit.
    acc = static_cast<BYTE>(acc | ((bytes[i] & 0x80) >> (i % 8)));
    if (i % 8 == 7) {
      dst[i / 8] = acc;
      acc = 0;
    }
  }
  // A last group of fewer than 8 pixels is padded with zero bits on the right.
  if (count % 8 != 0) dst[count / 8] = acc;
  return 0;
}

int WINAPI hbByteInvert(LPBYTE row, DWORD count) {
  if (row == nullptr) return kMissing;
  for (DWORD i = 0; i < count; ++i) row[i] = static_cast<BYTE>(~row[i]);
  return 0;
}

int WINAPI hbByteXlat(LPBYTE row, DWORD count, const BYTE* table) {
  if (row == nullptr || table == nullptr) return kMissing;
  for (DWORD i = 0; i < count; ++i) row[i] = table[row[i]];
  return 0;
}

int WINAPI hbByteStretch(LPBYTE dst, DWORD dstPixels, const BYTE* src, DWORD srcPixels) {
  return Stretch<1>(dst, dstPixels, src, srcPixels);
}

int WINAPI hb24BitStretch(LPBYTE dst, DWORD dstPixels, const BYTE* src, DWORD srcPixels) {
  return Stretch<3>(dst, dstPixels, src, srcPixels);
}

int WINAPI hbRowInterpolation(LPBYTE dst, DWORD dstPixels, const BYTE* upper, const BYTE* lower,
                              DWORD srcPixels, double scaleX, double fractionY) {
  return Interpolate<1>(dst, dstPixels, upper, lower, srcPixels, scaleX, fractionY);
}

int WINAPI hb24BitRowInterpolation(LPBYTE dst, DWORD dstPixels, const BYTE* upper, const BYTE* lower,
                                   DWORD srcPixels, double scaleX, double fractionY) {
  return Interpolate<3>(dst, dstPixels, upper, lower, srcPixels, scaleX, fractionY);
}

int WINAPI hbRowInterpolation32(LPBYTE dst, DWORD dstPixels, const BYTE* upper, const BYTE* lower,
                                DWORD srcPixels, int percentY) {
  return Interpolate100(dst, dstPixels, upper, lower, srcPixels, percentY);
}

int WINAPI hbRowInterpolation16(LPBYTE dst, WORD dstPixels, const BYTE* upper, const BYTE* lower,
                                WORD srcPixels, int percentY) {
  return Interpolate100(dst, dstPixels, upper, lower, srcPixels, percentY);
}

int WINAPI hbDitherGray8(LPBYTE dst, const BYTE* row, const BYTE* matrix8x8, DWORD y, DWORD pixels) {
  if (dst == nullptr || row == nullptr || matrix8x8 == nullptr) return kMissing;
  // The matrix repeats every 8 rows and 8 columns, so y must be the row's place in the image for
  // the pattern to join up between calls.
  const BYTE* thresholds = matrix8x8 + 8 * (y % 8);
  for (DWORD x = 0; x < pixels; ++x) dst[x] = row[x] >= thresholds[x % 8] ? 255 : 0;
  return 0;
}

int WINAPI hbDescreenGray8(LPBYTE dst, const BYTE* row, DWORD pixels) { return Descreen<1>(dst, row, pixels); }

int WINAPI hbDescreenColor24(LPBYTE dst, const BYTE* row, DWORD pixels) { return Descreen<3>(dst, row, pixels); }

DWORD WINAPI hbInchToPixel(DWORD hundredths, DWORD resolution, DWORD zoomPercent) {
  const u64 p = static_cast<u64>(hundredths) * resolution;
  // Rounds to a whole pixel before zooming, and the zoom then truncates: 25 hundredths at 150 per
  // inch give 3750, so 38, and at 50 percent 19.
  const u64 q = p / 100 + (p % 100 >= 50 ? 1 : 0);
  // q x zoom can pass 64 bits; then the result is far beyond 32 bits anyway.
  if (zoomPercent != 0 && q > UINT64_MAX / zoomPercent) return 0;
  return Fit32(q * zoomPercent / 100);
}

DWORD WINAPI hbPixelToInch(DWORD pixels, DWORD resolution, DWORD zoomPercent) {
  if (resolution == 0 || zoomPercent == 0) return 0;
  // Both divisions truncate. 1275 pixels at 300 per inch and 50 percent give 2550, then 850
  // hundredths.
  return Fit32(static_cast<u64>(pixels) * 100 / zoomPercent * 100 / resolution);
}

// Rounds the row up to a multiple of alignment bytes, 0 counting as 1. Five 24-bit pixels are 120
// bits: with alignment 4, 151 / 8 = 18, and clearing the low two bits gives 16.
DWORD WINAPI hbPixelToRowByte(DWORD pixels, DWORD bitsPerPixel, DWORD alignment) {
  const u64 bits = static_cast<u64>(pixels) * bitsPerPixel;
  switch (alignment) {
    case 0:
    case 1: return Fit32((bits + 7) / 8);
    case 2: return Fit32((bits + 15) / 8 & ~u64{1});
    case 4: return Fit32((bits + 31) / 8 & ~u64{3});
    default: {
      const u64 unit = 8 * static_cast<u64>(alignment);
      return Fit32(alignment * ((bits + unit - 1) / unit));
    }
  }
}

}  // extern "C"
