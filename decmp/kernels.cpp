// The reference forms of the hot stages (dequantisation, transform, block writing, colour
// conversion, medians) and the choice of path.
#include <atomic>
#include <cstring>

#include "decmp_internal.h"

namespace decmp {
namespace {

// Turns coded 8 x 8 blocks into plane bytes and planes into BGR rows with plain scalar code, and
// decides which set of kernels the decoder runs. A block is dequantised, transformed and written
// in one call; a row looks its pixels up in Y0, u0 and v0 and limits the sums through kLimit.
// ActiveKernels picks the fastest supported path on first use and keeps it in g_path, which
// Dcmp_SelectPath can replace.
void MapB2P(const DcmpPlane& pl, const std::int16_t* v, std::uint32_t base) {
  for (int r = 0; r < 8; ++r) {
    std::uint8_t* dst = pl.pPlane + base + pl.pIdxTab[8 * r];
    for (int c = 0; c < 8; ++c) {
      dst[c] = Clamp255(v[8 * r + c] + 128);
    }
  }
}

// The mirrored writer limits to 16..240; its row offsets point at the row's last byte.
void MapB2P_Flip(const DcmpPlane& pl, const std::int16_t* v, std::uint32_t base) {
  for (int r = 0; r < 8; ++r) {
    std::uint8_t* dst = pl.pPlane + base + pl.pIdxTab[8 * r];
    for (int c = 0; c < 8; ++c) {
      const int s = v[8 * r + c] + 128;
      *(dst - c) = static_cast<std::uint8_t>(s < 16 ? 16 : (s > 240 ? 240 : s));
    }
  }
}

void ReferenceCodedBlock(std::int16_t* coef, const std::int16_t* table, const DcmpPlane& pl,
                         std::uint32_t base, bool mirror) {
  Dcmp_DeQuant(coef, table);
  Dcmp_IDCT8x8aan_Scalar(coef);
  if (mirror) {
    MapB2P_Flip(pl, coef, base);
  } else {
    MapB2P(pl, coef, base);
  }
  // Hands the buffer back zeroed, as CodedBlock256 does; otherwise this block's samples would
  // still lie in it as coefficients.
  std::memset(coef, 0, 64 * sizeof(std::int16_t));
}

// The three terms sum to -482..740; one table limits any such sum to 0..255.
struct LimitTable {
  // Indexed by sum + 512, so -482 lands at 30 and 740 at 1252, both inside the table.
  std::uint8_t at[1280];
};
constexpr LimitTable MakeLimit() {
  LimitTable t{};
  for (int s = -512; s < 768; ++s) {
    t.at[s + 512] = static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
  }
  return t;
}
constexpr LimitTable kLimit = MakeLimit();

// The chroma terms of one sample, shared by the pixels that use it.
struct Chroma {
  int b, g, r;
  // Blue takes its term from u alone and red from v alone, as the other entries are 0; green adds
  // both.
  Chroma(std::uint8_t u, std::uint8_t v)
      : b(u0[u][0] + v0[v][0]), g(u0[u][1] + v0[v][1]), r(u0[u][2] + v0[v][2]) {}
};

// With u = v = 128 the chroma terms are 0, so y = 235 gives 254, 256 and 255, stored as 254, 255,
// 255.
inline void Pixel(std::uint8_t* dst, std::uint8_t y, const Chroma& c) {
  const std::int16_t* t = Y0[y];
  dst[0] = kLimit.at[t[0] + c.b + 512];
  dst[1] = kLimit.at[t[1] + c.g + 512];
  dst[2] = kLimit.at[t[2] + c.r + 512];
}

void ReferenceRow(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::uint32_t w, std::uint8_t* out) {
  for (std::uint32_t x = 0; x < w; x += 2) {
    const Chroma c(u[x / 2], v[x / 2]);
    Pixel(out + 3 * x, y[x], c);
    // An odd width leaves the last pixel without a partner, so u and v must hold (w + 1) / 2
    // samples.
    if (x + 1 < w) {
      Pixel(out + 3 * x + 3, y[x + 1], c);
    }
  }
}

}  // namespace

void Row444(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t w,
            std::uint8_t* out) {
  for (std::uint32_t x = 0; x < w; ++x) {
    Pixel(out + 3 * x, y[x], Chroma(u[x], v[x]));
  }
}

void ReferenceRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                      const std::uint8_t* v, std::uint32_t w, std::uint8_t* out0,
                      std::uint8_t* out1) {
  ReferenceRow(y0, u, v, w, out0);
  // A null y1 means a single row, and out1 is then not touched.
  if (y1 != nullptr) {
    ReferenceRow(y1, u, v, w, out1);
  }
}

void ReferenceMedian3(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n,
                      std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = Median3(a[i], b[i], c[i]);
  }
}

const Kernels kReferenceKernels = {ReferenceCodedBlock, Dcmp_IDCT8x8aan_Scalar, ReferenceRowPair, ReferenceMedian3};

namespace {

const Kernels& KernelsOf(DcmpPath path) {
#if DCMP_HAVE_SSE2
  if (path == kDcmpPathAvx2) {
    return kAvx2Kernels;
  }
  if (path == kDcmpPathSse2) {
    return kSse2Kernels;
  }
#else
  (void)path;
#endif
  return kReferenceKernels;
}

// -1 means not chosen yet. Relaxed order is enough because the number guards no other data: the
// kernel tables are constants.
std::atomic<int> g_path{-1};

}  // namespace

const Kernels& ActiveKernels() {
  int path = g_path.load(std::memory_order_relaxed);
  if (path < 0) {
    path = Dcmp_BestPath();
    g_path.store(path, std::memory_order_relaxed);
  }
  return KernelsOf(static_cast<DcmpPath>(path));
}

}  // namespace decmp

void Dcmp_DeQuant(std::int16_t* coef, const std::int16_t* table) {
  for (int k = 0; k < 64; ++k) {
    // Keeps the low 16 bits, as _mm256_mullo_epi16 does in the AVX2 path: 300 * 256 = 76800
    // becomes 11264.
    coef[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(coef[k] * table[k]));
  }
}

DcmpPath Dcmp_BestPath() {
#if DCMP_HAVE_SSE2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return kDcmpPathAvx2;
  }
  if (__builtin_cpu_supports("sse2")) {
    return kDcmpPathSse2;
  }
#endif
  return kDcmpPathReference;
}

DcmpPath Dcmp_SelectPath(DcmpPath path) {
  const DcmpPath best = Dcmp_BestPath();
  // Needs the enumerators to rise with capability: a request above the best supported path falls
  // back to that best one.
  const DcmpPath used = path < kDcmpPathReference ? kDcmpPathReference : (path > best ? best : path);
  decmp::g_path.store(used, std::memory_order_relaxed);
  return used;
}

// Calling ActiveKernels first forces the choice, so the initial -1 is not returned.
DcmpPath Dcmp_CurrentPath() {
  (void)decmp::ActiveKernels();
  return static_cast<DcmpPath>(decmp::g_path.load(std::memory_order_relaxed));
}

void Dcmp_IDCT8x8aan(std::int16_t* block) { decmp::ActiveKernels().idct(block); }
