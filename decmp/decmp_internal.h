// Stages shared by the driver's frame path and the data source's still-picture path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decmp.h"

namespace decmp {

// The inverse transform's arithmetic, the same on every path: each pass multiplies by the
// cosines C(k) cos((2n + 1) k pi / 16) scaled to 13 bits and sums in 32 bits, which no 16-bit
// input can overflow, then shifts with rounding and saturates to 16 bits. The first pass keeps
// the input's 4 fraction bits; the second takes them off with the 1/4 of the definition.
namespace idct {
inline constexpr int kFirstShift = 13;
inline constexpr int kSecondShift = 13 + 4 + 2;
inline constexpr std::int32_t kC1 = 8035, kC2 = 7568, kC3 = 6811, kC4 = 5793, kC5 = 4551, kC6 = 3135,
                              kC7 = 1598;

// The samples of a block whose only coefficient is `dc`: both passes carry it through C(0).
constexpr int FlatSample(std::int16_t dc) {
  const std::int32_t t = (dc * kC4 + (1 << (kFirstShift - 1))) >> kFirstShift;
  return (t * kC4 + (1 << (kSecondShift - 1))) >> kSecondShift;
}
}  // namespace idct

// Allocation and tracing through the process-wide hooks.
void* Allocate(std::size_t bytes);
void Free(void* block);
void Trace(const char* text);

// How a picture's colour-difference planes relate to its luminance, by the blocks of a
// macroblock: 6 (4:2:0) halves both sizes; 8 halves the width, a component's two blocks covering
// the top and bottom halves of the macroblock; 12 keeps both, its four blocks placed like the
// luminance blocks.
enum class ChromaLayout { k420, k422, k444 };
inline ChromaLayout ChromaLayoutOf(int blocksPerMB) {
  return blocksPerMB == 12 ? ChromaLayout::k444 : (blocksPerMB == 8 ? ChromaLayout::k422 : ChromaLayout::k420);
}
inline std::uint32_t ChromaWidth(std::uint32_t w, ChromaLayout c) { return c == ChromaLayout::k444 ? w : w / 2; }
inline std::uint32_t ChromaHeight(std::uint32_t h, ChromaLayout c) { return c == ChromaLayout::k420 ? h / 2 : h; }

// Placement tables for W x H with the given blocks per macroblock; `base` holds
// MBx * MBy * blocksPerMB entries.
void BuildRowOffsets(DecmpExt& ctx, bool mirror);
void BuildBlockBase(const DecmpExt& ctx, bool mirror, std::uint32_t* base);
void BuildSignExt(std::int16_t (*signExt)[256]);

// The block loop. `limit` is the position the data may not lie beyond after a macroblock;
// `strict` adds the macroblock and block number checks and their messages.
// The driver's limit on the compressed picture.
inline constexpr std::uint32_t kDriverDataLimit = 142240;
bool DecodeBlocks(DecmpExt& ctx, std::uint32_t limit, bool strict);

// Conversion tables: Y0[y][0..3], u0[u][0..7], v0[v][0..7].
extern const std::int16_t (&Y0)[256][4];
extern const std::int16_t (&u0)[256][8];
extern const std::int16_t (&v0)[256][8];

// Planes at W x H (the colour planes as `chroma` has them) into a bottom-up BGR picture whose
// last memory row starts at `lastRow`.
void YUV12ToRGB24(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::uint32_t w, std::uint32_t h, std::uint8_t* lastRow,
                  ChromaLayout chroma = ChromaLayout::k420);
// 320 x 240 planes onto the 352 x 288 grid, then the gaps filled.
void YUV12ToRGB24_CIF(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                      std::uint8_t* lastRow, ChromaLayout chroma = ChromaLayout::k420);
void QV2C_Flip(std::uint8_t* picture);  // picture = buffer start of the 352 x 288 picture

// Filters; `dst` and `src` are distinct planes of w x h.
void MedianFilter3x3(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                     bool driverForm);
void OutlierFilter3x3_Y(std::uint8_t* plane, std::uint32_t w, std::uint32_t h);

// Single-channel bilinear resize with the steps of Dcmp_BiResize; `scratch` holds outW x h.
void ResizePlane(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                 std::uint32_t outW, std::uint32_t outH, std::uint8_t* scratch);

// IYUV writers; `out` holds the output size's IYUV picture. The last two report false when
// the window or the scratch does not fit.
void MapIYUV(const DecmpExt& ctx, std::uint8_t* out);
void MapIYUV_QV2QQV(const DecmpExt& ctx, std::uint8_t* out);
void MapIYUV_QQV2QQV(DecmpExt& ctx, std::uint8_t* out);
bool MapIYUV_CutScaling(const DecmpExt& ctx, std::uint8_t* out);
bool MapIYUV_Resize(const DecmpExt& ctx, std::uint8_t* out);

// The hot stages of one path (see DcmpPath).
struct Kernels {
  // Dequantises `coef` with `table`, transforms it and writes the 8 x 8 samples at `base` of
  // the plane (mirrored: each row right to left, limited to 16..240). `coef` is left zeroed
  // for the next block.
  void (*codedBlock)(std::int16_t* coef, const std::int16_t* table, const DcmpPlane& plane,
                     std::uint32_t base, bool mirror);
  void (*idct)(std::int16_t* block);
  // Two picture rows of w pixels that share one chroma row, to BGR; y1 and out1 may be null
  // (an odd last row).
  void (*rowPair)(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                  const std::uint8_t* v, std::uint32_t w, std::uint8_t* out0, std::uint8_t* out1);
  // out[i] = median of a[i], b[i] and c[i] for i < n (the median filter's steps).
  void (*median3)(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n,
                  std::uint8_t* out);
};
const Kernels& ActiveKernels();
extern const Kernels kReferenceKernels;
#if DCMP_HAVE_SSE2
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
#endif

// One row of w pixels with a chroma sample each (12 blocks per macroblock), to BGR. Still
// pictures only: every path uses this one.
void Row444(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t w,
            std::uint8_t* out);

// Reference writers, also used by the vector paths for the pixels after the last whole step.
void ReferenceMedian3(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t n,
                      std::uint8_t* out);
void ReferenceRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                      const std::uint8_t* v, std::uint32_t w, std::uint8_t* out0,
                      std::uint8_t* out1);

inline std::uint8_t Median3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t lo = a < b ? a : b, hi = a < b ? b : a;
  const std::uint8_t m = hi < c ? hi : c;
  return lo > m ? lo : m;
}

inline std::uint8_t Clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace decmp
