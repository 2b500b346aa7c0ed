// SSE2 form of the 16-bit AAN inverse DCT: eight columns per step, each operation the lane
// form of the scalar reference's (high product, saturating sum, arithmetic shift).
#include "decmp.h"

#if DCMP_HAVE_SSE2
#include <emmintrin.h>

namespace {

struct Aan {
  __m128i v[8];
};

inline __m128i Shl(__m128i a, int n) {
  // Saturating doubling n times equals the saturated product by 2^n.
  for (int i = 0; i < n; ++i) {
    // 20000 doubled stops at 32767, where a plain shift would wrap to a negative value.
    a = _mm_adds_epi16(a, a);
  }
  return a;
}

// Yields a * k / 65536 rounded down. k is a signed 16-bit value, so larger factors are stored
// divided by a power of two and restored with Shl: 23170 followed by two doublings multiplies by
// about 1.414.
inline __m128i Mulh(__m128i a, short k) { return _mm_mulhi_epi16(a, _mm_set1_epi16(k)); }

// One 8-point pass over eight independent lanes, where in[k] holds input k of each lane. Even
// inputs form e0 to e3, odd inputs o4 to o7, and the outputs combine the two.
void Aan8(const __m128i* in, __m128i* out) {
  const __m128i t10 = _mm_adds_epi16(in[0], in[4]), t11 = _mm_subs_epi16(in[0], in[4]);
  const __m128i t13 = _mm_adds_epi16(in[2], in[6]);
  // The product drops its low bits before the doublings: a difference of 1000 gives 353 and then
  // 1412, not 1414. Doubling first would change the result and could saturate.
  const __m128i t12 = _mm_subs_epi16(Shl(Mulh(_mm_subs_epi16(in[2], in[6]), 23170), 2), t13);
  const __m128i e0 = _mm_adds_epi16(t10, t13), e3 = _mm_subs_epi16(t10, t13);
  const __m128i e1 = _mm_adds_epi16(t11, t12), e2 = _mm_subs_epi16(t11, t12);
  const __m128i z13 = _mm_adds_epi16(in[5], in[3]), z10 = _mm_subs_epi16(in[5], in[3]);
  const __m128i z11 = _mm_adds_epi16(in[1], in[7]), z12 = _mm_subs_epi16(in[1], in[7]);
  const __m128i o7 = _mm_adds_epi16(z11, z13);
  const __m128i o11 = Shl(Mulh(_mm_subs_epi16(z11, z13), 23170), 2);
  const __m128i s = _mm_adds_epi16(z10, z12);
  // The two products together scale s by about 1.848; p10 and p12 both use the sum.
  const __m128i z5 = _mm_adds_epi16(Shl(Mulh(s, 25080), 1), Shl(Mulh(s, 17734), 2));
  const __m128i p10 = _mm_subs_epi16(Shl(Mulh(z12, 17734), 2), z5);
  const __m128i p12 = _mm_subs_epi16(z5, Shl(Mulh(z10, 21407), 3));
  // o6, o5 and o4 each build on the one before, so their order is fixed.
  const __m128i o6 = _mm_subs_epi16(p12, o7);
  const __m128i o5 = _mm_subs_epi16(o11, o6);
  const __m128i o4 = _mm_adds_epi16(p10, o5);
  // Outputs n and 7 - n differ only in the sign of the odd part. The halving comes after the
  // saturating sum, so a sum beyond 16 bits is clipped first.
  out[0] = _mm_srai_epi16(_mm_adds_epi16(e0, o7), 1);
  out[1] = _mm_srai_epi16(_mm_adds_epi16(e1, o6), 1);
  out[2] = _mm_srai_epi16(_mm_adds_epi16(e2, o5), 1);
  out[3] = _mm_srai_epi16(_mm_subs_epi16(e3, o4), 1);
  out[4] = _mm_srai_epi16(_mm_adds_epi16(e3, o4), 1);
  out[5] = _mm_srai_epi16(_mm_subs_epi16(e2, o5), 1);
  out[6] = _mm_srai_epi16(_mm_subs_epi16(e1, o6), 1);
  out[7] = _mm_srai_epi16(_mm_subs_epi16(e0, o7), 1);
}

// Interleaves 16-, 32- and then 64-bit units, so r[n] ends up with lane n of the eight inputs. The
// inputs are fully read into a0 to a7 before r is overwritten.
void Transpose(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void Dcmp_IDCT8x8aan_SSE2(std::int16_t* block) {
  __m128i rows[8];
  for (int r = 0; r < 8; ++r) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    // The high product leaves the rows at different scales, which the branches below even out: row
    // 7 is halved, row 6 kept, and the others doubled except for half of row 5.
    const __m128i p = _mm_mulhi_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(preSC + 8 * r)));
    if (r == 7) {
      rows[r] = _mm_srai_epi16(p, 1);
    } else if (r == 6) {
      rows[r] = p;
    } else if (r == 5) {
      // Columns 4-7 of this row are already at twice the plain scale.
      const __m128i low = _mm_set_epi16(0, 0, 0, 0, -1, -1, -1, -1);
      rows[r] = _mm_or_si128(_mm_and_si128(low, _mm_adds_epi16(p, p)), _mm_andnot_si128(low, p));
    } else {
      rows[r] = _mm_adds_epi16(p, p);
    }
  }
  __m128i cols[8];
  // The first pass runs over u and the second over v. Input is 8u + v and output 8y + x, so the
  // single transpose between them is enough and none follows the second pass.
  Aan8(rows, cols);  // lane c of cols[n]: column c transformed, sample n
  Transpose(cols);   // lane n of cols[v]
  Aan8(cols, rows);  // lane x of rows[y]
  for (int y = 0; y < 8; ++y) {
    // The last shift rounds down, so 31 gives 1 and -1 stays -1. Load and store are unaligned, so
    // `block` needs no 16-byte alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * y), _mm_srai_epi16(rows[y], 4));
  }
}

#endif
