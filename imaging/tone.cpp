// Tone tables: 256-byte maps of a channel value.
#include <algorithm>
#include <cmath>

#include "hbrows.h"

namespace {

constexpr int kEntries = 256;

// Takes 64 bits so that results far outside a byte are cut to 0 or 255 before the cast, which
// would otherwise wrap them.
BYTE Clamp(long long v) { return static_cast<BYTE>(std::clamp<long long>(v, 0, 255)); }

}  // namespace

extern "C" {

int WINAPI hbGetLUT(LPBYTE table, int invert) {
  if (table == nullptr) return -1;
  for (int v = 0; v < kEntries; ++v) table[v] = static_cast<BYTE>(invert ? 255 - v : v);
  return kEntries;
}

int WINAPI hbGetBrightnessLUT(LPBYTE table, int level) {
  if (table == nullptr) return -1;
  // 64 bits: level x 128 passes 32 bits for levels far outside -100 .. 100.
  const long long offset = static_cast<long long>(level) * 128 / 100;
  for (int v = 0; v < kEntries; ++v) table[v] = Clamp(v + offset);
  return kEntries;
}

// A positive level maps a to 0 and stretches what lies between a and 255 - a; a negative one
// squeezes the whole range towards the middle. At -50, b is 63, so 0 becomes 63 and 255 becomes 63
// + 129 = 192.
int WINAPI hbGetContrastLUT(LPBYTE table, int level) {
  if (table == nullptr) return -1;
  if (level == 0) return hbGetLUT(table, 0);
  if (level > 0) {
    // Above 100 the ramp is empty (a > end): a threshold or all black, never a division by 0.
    const long long a = static_cast<long long>(level) * 127 / 100;
    const long long end = 255 - a;
    const long long span = 256 - 2 * a;
    for (int v = 0; v < kEntries; ++v) {
      if (v < a) {
        table[v] = 0;
      } else if (v <= end) {
        table[v] = Clamp((v - a) * 256 / span);
      } else {
        table[v] = 255;
      }
    }
  } else {
    // Widened before the sign change, because -INT_MIN does not fit in an int.
    const long long b = -static_cast<long long>(level) * 127 / 100;
    for (int v = 0; v < kEntries; ++v) table[v] = Clamp(b + v * (256 - 2 * b) / 256);
  }
  return kEntries;
}

int WINAPI hbGetGammaLUT(LPBYTE table, int gamma) {
  if (table == nullptr) return -1;
  if (gamma == 100 || gamma == 0) return hbGetLUT(table, 0);
  const double e = 100.0 / gamma;
  for (int v = 0; v < kEntries; ++v) {
    const double x = std::pow(v * 0.00392156862745098, e) * 255;
    // A negative gamma makes x infinite at v = 0, so the limit must be tested before the cast; the
    // cast drops the fraction, as in 180.67 to 180 for v = 128 at gamma 200.
    table[v] = x > 255 ? 255 : static_cast<BYTE>(x);
  }
  return kEntries;
}

// Starts from the identity or its inverse and sends each entry through t1 to t4 in turn, so the
// result is t4[t3[t2[t1[v]]]]. The null check on `table` is the one in hbGetLUT.
int WINAPI hbCalcLUT(LPBYTE table, int invert, const BYTE* t1, const BYTE* t2, const BYTE* t3,
                     const BYTE* t4) {
  if (hbGetLUT(table, invert) < 0) return -1;
  for (const BYTE* t : {t1, t2, t3, t4}) hbByteXlat(table, kEntries, t);
  return kEntries;
}

}  // extern "C"
