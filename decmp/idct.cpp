// 16-bit AAN inverse DCT. Every step works as a 16-bit SIMD lane would: products keep their
// high 16 bits, sums saturate. This scalar form is the reference a vector path must match.
#include "decmp_internal.h"

namespace {

inline std::int16_t Sat(int v) {
  return static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
inline std::int16_t Add(std::int16_t a, std::int16_t b) { return Sat(a + b); }
inline std::int16_t Sub(std::int16_t a, std::int16_t b) { return Sat(a - b); }
inline std::int16_t Mulh(std::int16_t a, std::int16_t k) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * k) >> 16);
}
inline std::int16_t Shl(std::int16_t a, int n) { return Sat(a * (1 << n)); }

constexpr std::int16_t kC4 = 23170;   // cos(pi/4) * 2^15
constexpr std::int16_t kB = 21407;    // 1.306563 * 2^14
constexpr std::int16_t kA = 17734;    // 0.541196 * 2^15
constexpr std::int16_t kC = 25080;    // 0.765367 * 2^15

// One 8-point AAN transform on prescaled inputs; the result keeps the input scale times the
// transform's gain.
void Aan8(const std::int16_t* in, int stride, std::int16_t* out, int ostride, int shift) {
  const std::int16_t v0 = in[0], v1 = in[stride], v2 = in[2 * stride], v3 = in[3 * stride];
  const std::int16_t v4 = in[4 * stride], v5 = in[5 * stride], v6 = in[6 * stride],
                     v7 = in[7 * stride];
  // Even part.
  const std::int16_t t10 = Add(v0, v4), t11 = Sub(v0, v4), t13 = Add(v2, v6);
  const std::int16_t t12 = Sub(Shl(Mulh(Sub(v2, v6), kC4), 2), t13);  // 1.414 (v2 - v6) - t13
  const std::int16_t e0 = Add(t10, t13), e3 = Sub(t10, t13);
  const std::int16_t e1 = Add(t11, t12), e2 = Sub(t11, t12);
  // Odd part.
  const std::int16_t z13 = Add(v5, v3), z10 = Sub(v5, v3);
  const std::int16_t z11 = Add(v1, v7), z12 = Sub(v1, v7);
  const std::int16_t o7 = Add(z11, z13);
  const std::int16_t o11 = Shl(Mulh(Sub(z11, z13), kC4), 2);           // 1.414 (z11 - z13)
  const std::int16_t s = Add(z10, z12);
  const std::int16_t z5 = Add(Shl(Mulh(s, kC), 1), Shl(Mulh(s, kA), 2)); // 1.847759 s
  const std::int16_t p10 = Sub(Shl(Mulh(z12, kA), 2), z5);             // 1.082392 z12 - z5
  const std::int16_t p12 = Sub(z5, Shl(Mulh(z10, kB), 3));             // z5 - 2.613126 z10
  const std::int16_t o6 = Sub(p12, o7);
  const std::int16_t o5 = Sub(o11, o6);
  const std::int16_t o4 = Add(p10, o5);
  const std::int16_t r[8] = {Add(e0, o7), Add(e1, o6), Add(e2, o5), Sub(e3, o4),
                             Add(e3, o4), Sub(e2, o5), Sub(e1, o6), Sub(e0, o7)};
  for (int n = 0; n < 8; ++n) {
    out[n * ostride] = static_cast<std::int16_t>(r[n] >> shift);
  }
}

}  // namespace

void Dcmp_IDCT8x8aan_Scalar(std::int16_t* block) {
  // Prescale to one common scale (twice the plain prescale); preSC carries extra factors of
  // 2 and 4 in its low-magnitude rows, which are taken back here.
  alignas(16) std::int16_t p[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      std::int16_t v = Mulh(block[8 * r + c], preSC[8 * r + c]);
      if (r == 7) {
        v = static_cast<std::int16_t>(v >> 1);
      } else if (r == 6 || (r == 5 && c >= 4)) {
        // already at twice the plain scale
      } else {
        v = Shl(v, 1);
      }
      p[8 * r + c] = v;
    }
  }
  // First pass along each input column (over u), stored transposed; second pass over v.
  alignas(16) std::int16_t t[64];
  for (int c = 0; c < 8; ++c) {
    Aan8(p + c, 8, t + 8 * c, 1, 1);
  }
  for (int x = 0; x < 8; ++x) {
    Aan8(t + x, 8, block + x, 8, 1);
  }
  for (int k = 0; k < 64; ++k) {
    block[k] = static_cast<std::int16_t>(block[k] >> 4);
  }
}
