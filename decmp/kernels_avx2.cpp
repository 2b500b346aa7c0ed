// The AVX2 path: a block transform over 256-bit registers, a 32-pixel colour conversion, and
// the other 128-bit stages in VEX form. The rest of the build stays at the baseline; this runs
// only when the processor reports AVX2.
#include <cstdint>

#include "decmp_internal.h"

#if DCMP_HAVE_SSE2
#if !defined(__clang__)  // clang takes -mavx2 on this file instead
#pragma GCC target("avx2")
#endif
#if defined(__i386__)
#define DCMP_ENTRY __attribute__((force_align_arg_pointer))
#else
#define DCMP_ENTRY
#endif
#include <immintrin.h>

namespace decmp {
namespace avx2 {

#include "kernels_x86.inc"

namespace {

// --- Inverse DCT over eight columns per register -------------------------------------------
// A register holds two rows, [row a | row b]; its pairs hold columns 0-3 in the low lane and
// 4-7 in the high one, so each pass works on all eight columns at once.

struct Avx {
  using Reg = __m256i;
  static Reg Splat32(std::int32_t v) { return _mm256_set1_epi32(v); }
  static Reg Add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg Sub32(Reg a, Reg b) { return _mm256_sub_epi32(a, b); }
  static Reg Madd(Reg pairs, std::int32_t a, std::int32_t b) {
    return _mm256_madd_epi16(pairs, _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(a) & 0xFFFF) |
                                                                       static_cast<std::uint32_t>(b) << 16)));
  }
};

inline __m128i Lanes(const std::uint8_t (&m)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
}
inline __m256i Lanes2(const std::uint8_t (&m)[16]) { return _mm256_broadcastsi128_si256(Lanes(m)); }

// Words 0-3 of a lane interleaved with words 4-7.
constexpr std::uint8_t kInterleave[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// [row a | row b] to the pairs (a, b) of columns 0-3 | 4-7.
inline __m256i PairOf(__m256i rows) {
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(rows, 0xD8), Lanes2(kInterleave));
}

// Rows [r | r + 1] and [r + 4 | r + 5] to the pairs (r, r + 4) and (r + 1, r + 5).
inline void PairsOf(__m256i top, __m256i bottom, __m256i& first, __m256i& second) {
  const __m256i lo = _mm256_unpacklo_epi16(top, bottom), hi = _mm256_unpackhi_epi16(top, bottom);
  first = _mm256_permute2x128_si256(lo, hi, 0x20);
  second = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// Dequantised rows [2k | 2k + 1] (k = 0-3, the block's memory order) in; the second pass's
// 32-bit sums out, row y of the samples in s[y] (columns 0-3 | 4-7), before the final shift.
inline void Transform(const __m256i* q, std::int32_t offset, __m256i* s) {
  Pairs<Avx> in;
  PairsOf(q[0], q[2], in.a04, in.a15);
  PairsOf(q[1], q[3], in.a26, in.a37);
  __m256i t[8];
  Sums(in, 1 << (idct::kFirstShift - 1), t);
  // Row x of the first pass's result (columns 0-3 | 4-7) packed with row x + 4, then each lane's
  // row as pairs (v, v + 4) and the pairs transposed across the four registers.
  __m256i w[4];
  for (int x = 0; x < 4; ++x) {
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(t[x], idct::kFirstShift),
                                              _mm256_srai_epi32(t[x + 4], idct::kFirstShift));
    w[x] = PairOf(packed);
  }
  const __m256i u0 = _mm256_unpacklo_epi32(w[0], w[1]), u1 = _mm256_unpacklo_epi32(w[2], w[3]);
  const __m256i u2 = _mm256_unpackhi_epi32(w[0], w[1]), u3 = _mm256_unpackhi_epi32(w[2], w[3]);
  Sums(Pairs<Avx>{_mm256_unpacklo_epi64(u0, u1), _mm256_unpacklo_epi64(u2, u3), _mm256_unpackhi_epi64(u0, u1),
                  _mm256_unpackhi_epi64(u2, u3)},
       SecondBias(offset), s);
  for (int y = 0; y < 8; ++y) {
    s[y] = _mm256_srai_epi32(s[y], idct::kSecondShift);
  }
}

inline __m256i Load256(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

DCMP_ENTRY void IdctBlock256(std::int16_t* block) {
  __m256i q[4], s[8];
  for (int k = 0; k < 4; ++k) {
    q[k] = Load256(block + 16 * k);
  }
  Transform(q, 0, s);
  for (int y = 0; y < 8; y += 2) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * y),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(s[y], s[y + 1]), 0xD8));
  }
}

// Each row's bytes back to front.
constexpr std::uint8_t kReverseRows[16] = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};

DCMP_ENTRY void CodedBlock256(std::int16_t* coef, const std::int16_t* table, const DcmpPlane& pl,
                              std::uint32_t base, bool mirror) {
  const RowStarts dst(pl, base, mirror);
  __m256i q[4];
  for (int k = 0; k < 4; ++k) {
    q[k] = _mm256_mullo_epi16(Load256(coef + 16 * k), Load256(table + 16 * k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16 * k), _mm256_setzero_si256());
  }
  // Every product but the DC one (word 0 of q[0]).
  const __m256i notDc = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i ac =
      _mm256_or_si256(_mm256_or_si256(q[1], q[2]), _mm256_or_si256(q[3], _mm256_and_si256(q[0], notDc)));
  if (_mm256_testz_si256(ac, ac)) {
    FillFlat(static_cast<std::int16_t>(_mm256_cvtsi256_si32(q[0])), dst, mirror);
    return;
  }
  __m256i s[8];
  Transform(q, 128, s);
  // Rows 0-3 and 4-7 as bytes (limited to 0..255 by the packs), each row's columns 0-3 and
  // 4-7 brought together: one row per 64 bits.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int h = 0; h < 8; h += 4) {
    __m256i b = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packs_epi32(s[h], s[h + 1]), _mm256_packs_epi32(s[h + 2], s[h + 3])), order);
    if (mirror) {
      b = _mm256_shuffle_epi8(b, Lanes2(kReverseRows));
    }
    __m128i two[2] = {_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)};
    for (int i = 0; i < 2; ++i) {
      if (mirror) {
        two[i] = Limit16To240(two[i]);
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst.at[h + 2 * i]), two[i]);
      _mm_storeh_pd(reinterpret_cast<double*>(dst.at[h + 2 * i + 1]), _mm_castsi128_pd(two[i]));
    }
  }
}

struct Magnitude256 {
  __m256i sign, shifted;
};

inline Magnitude256 MagnitudeOf256(__m256i d) {
  const __m256i sign = _mm256_srai_epi16(d, 15);
  return {sign, _mm256_slli_epi16(_mm256_sub_epi16(_mm256_xor_si256(d, sign), sign), 8)};
}

inline __m256i Term256(const Magnitude256& m, short absK, __m256i negative) {
  const __m256i q = _mm256_mulhi_epu16(m.shifted, _mm256_set1_epi16(absK));
  const __m256i s = _mm256_xor_si256(m.sign, negative);
  return _mm256_sub_epi16(_mm256_xor_si256(q, s), s);
}

// The luminance terms as in the 128-bit form (LumaOf).
struct Luma256 {
  __m256i scaled, sign;
};

inline Luma256 LumaOf256(__m256i d) {
  const __m256i scaled = _mm256_slli_epi16(d, 7);
  return {scaled, _mm256_srai_epi16(scaled, 15)};
}

inline __m256i LumaTerm256(const Luma256& l, short k) {
  return _mm256_sub_epi16(_mm256_mulhi_epi16(l.scaled, _mm256_set1_epi16(static_cast<short>(2 * k))), l.sign);
}

// 16 bytes widened to 16-bit lanes less c, in order.
inline __m256i Widen(const std::uint8_t* p, short c) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                          _mm256_set1_epi16(c));
}

// Per-pixel chroma terms of 32 pixels: [0] pixels 0-15, [1] pixels 16-31.
struct ChromaTerms256 {
  __m256i b[2], g[2], r[2];
};

inline void Spread(__m256i t, __m256i* out) {
  // Unpacking works within 128-bit lanes; the cross-lane permutes put the pixels in order.
  const __m256i lo = _mm256_unpacklo_epi16(t, t), hi = _mm256_unpackhi_epi16(t, t);
  out[0] = _mm256_permute2x128_si256(lo, hi, 0x20);
  out[1] = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// Byte shuffles that interleave 16 blue, green and red bytes into 48 BGR bytes.
struct InterleaveMasks {
  std::uint8_t at[3][3][16];  // [output register][channel][byte]
};
constexpr InterleaveMasks MakeMasks() {
  InterleaveMasks m{};
  for (int o = 0; o < 3; ++o) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 16; ++i) {
        const int byte = 16 * o + i;
        m.at[o][c][i] = static_cast<std::uint8_t>(byte % 3 == c ? byte / 3 : 0x80);
      }
    }
  }
  return m;
}
constexpr InterleaveMasks kMasks = MakeMasks();

inline void StoreBgr16(std::uint8_t* out, __m128i b, __m128i g, __m128i r) {
  for (int o = 0; o < 3; ++o) {
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Lanes(kMasks.at[o][0])),
                                                _mm_shuffle_epi8(g, Lanes(kMasks.at[o][1]))),
                                   _mm_shuffle_epi8(r, Lanes(kMasks.at[o][2])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + o, v);
  }
}

inline __m256i Pack(__m256i a, __m256i b) {
  // The pack interleaves 64-bit groups of its lanes; the permute restores pixel order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

inline void Row32(const std::uint8_t* y, const ChromaTerms256& c, std::uint8_t* out) {
  const Luma256 l[2] = {LumaOf256(Widen(y, 16)), LumaOf256(Widen(y + 16, 16))};
  __m256i ch[3][2];
  for (int h = 0; h < 2; ++h) {
    ch[0][h] = _mm256_add_epi16(LumaTerm256(l[h], 297), c.b[h]);
    ch[1][h] = _mm256_add_epi16(LumaTerm256(l[h], 300), c.g[h]);
    ch[2][h] = _mm256_add_epi16(LumaTerm256(l[h], 299), c.r[h]);
  }
  const __m256i b = Pack(ch[0][0], ch[0][1]), g = Pack(ch[1][0], ch[1][1]), r = Pack(ch[2][0], ch[2][1]);
  StoreBgr16(out, _mm256_castsi256_si128(b), _mm256_castsi256_si128(g), _mm256_castsi256_si128(r));
  StoreBgr16(out + 48, _mm256_extracti128_si256(b, 1), _mm256_extracti128_si256(g, 1),
             _mm256_extracti128_si256(r, 1));
}

DCMP_ENTRY void RowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                        const std::uint8_t* v, std::uint32_t w, std::uint8_t* out0, std::uint8_t* out1) {
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(-1);
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const Magnitude256 mu = MagnitudeOf256(Widen(u + x / 2, 128));
    const Magnitude256 mv = MagnitudeOf256(Widen(v + x / 2, 128));
    ChromaTerms256 c;
    Spread(Term256(mu, 519, zero), c.b);
    Spread(_mm256_add_epi16(Term256(mu, 100, ones), Term256(mv, 207, ones)), c.g);
    Spread(Term256(mv, 411, zero), c.r);
    Row32(y0 + x, c, out0 + 3 * x);
    if (y1 != nullptr) {
      Row32(y1 + x, c, out1 + 3 * x);
    }
  }
  RowPairFrom(x, y0, y1, u, v, w, out0, out1);
}

}  // namespace
}  // namespace avx2

const Kernels kAvx2Kernels = {avx2::CodedBlock256, avx2::IdctBlock256, avx2::RowPair, avx2::Median3};

}  // namespace decmp

#endif
