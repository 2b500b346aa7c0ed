// The inverse DCT in integers, rounded to nearest (see decmp::idct). This scalar form is the
// reference every vector path must match bit for bit: the sums are exact, so any order of
// adding them gives the same bits.
#include "decmp_internal.h"

namespace {

using namespace decmp::idct;

inline std::int16_t Sat(std::int32_t v) {
  return static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// One 8-point pass: sums[n] = 2^13 sum over k of C(k) cos((2n + 1) k pi / 16) in[k], through
// the even and odd halves (sums[7 - n] differs from sums[n] only in the odd half's sign).
void Sums(const std::int16_t* in, int stride, std::int32_t bias, std::int32_t* sums) {
  std::int32_t i[8];
  for (int k = 0; k < 8; ++k) {
    i[k] = in[k * stride];
  }
  const std::int32_t p = kC4 * (i[0] + i[4]) + bias, q = kC4 * (i[0] - i[4]) + bias;
  const std::int32_t r = kC2 * i[2] + kC6 * i[6], s = kC6 * i[2] - kC2 * i[6];
  const std::int32_t even[4] = {p + r, q + s, q - s, p - r};
  const std::int32_t odd[4] = {kC1 * i[1] + kC3 * i[3] + kC5 * i[5] + kC7 * i[7],
                               kC3 * i[1] - kC7 * i[3] - kC1 * i[5] - kC5 * i[7],
                               kC5 * i[1] - kC1 * i[3] + kC7 * i[5] + kC3 * i[7],
                               kC7 * i[1] - kC5 * i[3] + kC3 * i[5] - kC1 * i[7]};
  for (int n = 0; n < 4; ++n) {
    sums[n] = even[n] + odd[n];
    sums[7 - n] = even[n] - odd[n];
  }
}

}  // namespace

void Dcmp_IDCT8x8aan_Scalar(std::int16_t* block) {
  // First pass along each input column (over u), kept as t[8x + v]; second over v.
  std::int16_t t[64];
  std::int32_t sums[8];
  for (int v = 0; v < 8; ++v) {
    Sums(block + v, 8, 1 << (kFirstShift - 1), sums);
    for (int x = 0; x < 8; ++x) {
      t[8 * x + v] = Sat(sums[x] >> kFirstShift);
    }
  }
  for (int x = 0; x < 8; ++x) {
    Sums(t + 8 * x, 1, 1 << (kSecondShift - 1), sums);
    for (int y = 0; y < 8; ++y) {
      block[8 * y + x] = Sat(sums[y] >> kSecondShift);
    }
  }
}
