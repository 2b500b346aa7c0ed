// Colour conversion, size changes and plane filters.
#include <algorithm>
#include <cstring>

#include "decmp_internal.h"

namespace decmp {
namespace {

// Picture rows and columns of the 352 x 288 grid a 320 x 240 source lands on: one column is
// left free after each source column ending in 5, one row after each row whose index mod 5 is 2.
inline std::uint32_t CifColumn(std::uint32_t sx) { return sx + (sx + 4) / 10; }
// Row 2 stays at 2 + 4/5 = 2 while row 3 moves to 3 + 5/5 = 4, which leaves row 3 of the grid
// free. The last source row, 239, lands on 239 + 48 = 287, the last row of the grid.
inline std::uint32_t CifRow(std::uint32_t sy) { return sy + (sy + 2) / 5; }

constexpr std::uint32_t kCifW = 352, kCifH = 288, kQvgaW = 320, kQvgaH = 240;

}  // namespace

namespace {

// Picture rows py and py + 1 (py even; out1 null: py alone) to BGR, each with the chroma row the
// layout gives it.
void ConvertRows(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t w,
                 ChromaLayout chroma, std::uint32_t py, std::uint8_t* out0, std::uint8_t* out1) {
  const std::uint8_t* ys = y + static_cast<std::size_t>(py) * w;
  const std::size_t cw = ChromaWidth(w, chroma);
  if (chroma == ChromaLayout::k420) {
    // Both rows of the pair read this one chroma row, which is why py has to be even: rows 6 and 7
    // share chroma row 3.
    const std::size_t crow = (py / 2) * cw;
    ActiveKernels().rowPair(ys, out1 != nullptr ? ys + w : nullptr, u + crow, v + crow, w, out0, out1);
    return;
  }
  std::uint8_t* out[2] = {out0, out1};
  // A null out1 ends the loop after one row. The other layouts have a chroma row for each picture
  // row, so the pair is split and rowPair gets a null second row.
  for (std::uint32_t r = 0; r < 2 && out[r] != nullptr; ++r) {
    const std::size_t crow = (py + r) * cw;
    if (chroma == ChromaLayout::k422) {
      ActiveKernels().rowPair(ys + r * w, nullptr, u + crow, v + crow, w, out[r], nullptr);
    } else {
      Row444(ys + r * w, u + crow, v + crow, w, out[r]);
    }
  }
}

}  // namespace

void YUV12ToRGB24(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::uint32_t w, std::uint32_t h, std::uint8_t* lastRow, ChromaLayout chroma) {
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
  for (std::uint32_t py = 0; py < h; py += 2) {
    // The output is bottom-up: picture row 0 goes to lastRow and each later row lies rowBytes
    // lower in memory.
    std::uint8_t* dst = lastRow - py * rowBytes;
    // With an odd height the last pass has no partner row. For h = 5, py = 4 already sits at the
    // buffer start, and the null keeps the conversion from writing in front of it.
    ConvertRows(y, u, v, w, chroma, py, dst, py + 1 < h ? dst - rowBytes : nullptr);
  }
}

// Writes only the grid positions that have a source pixel. The free columns and rows keep their
// old bytes until QV2C_Flip fills them, so that call has to come afterwards.
void YUV12ToRGB24_CIF(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                      std::uint8_t* lastRow, ChromaLayout chroma) {
  const std::size_t rowBytes = kCifW * 3;
  std::uint8_t rows[2][kQvgaW * 3];
  for (std::uint32_t py = 0; py < kQvgaH; py += 2) {
    ConvertRows(y, u, v, kQvgaW, chroma, py, rows[0], rows[1]);
    for (std::uint32_t r = 0; r < 2; ++r) {
      std::uint8_t* dst = lastRow - CifRow(py + r) * rowBytes;
      // Runs of source columns that stay together: 0-5, 6-15, 16-25, ... 316-319.
      for (std::uint32_t sx = 0; sx < kQvgaW;) {
        // The shift (sx + 4) / 10 is constant within a run, so one memcpy moves it whole. The run
        // at 6 starts at column 7, leaving 6 free; the last one, cut to 4 pixels by the min, fills
        // columns 348 to 351.
        const std::uint32_t end = std::min(kQvgaW, sx < 6 ? 6 : sx + 10);
        std::memcpy(dst + 3 * CifColumn(sx), rows[r] + 3 * sx, 3 * (end - sx));
        sx = end;
      }
    }
  }
}

// Fills the gaps in place, columns before rows. The row pass averages whole rows, so the gap
// columns of its neighbours must already hold their final values.
void QV2C_Flip(std::uint8_t* picture) {
  const std::size_t rowBytes = kCifW * 3;
  std::uint8_t* last = picture + (kCifH - 1) * rowBytes;
  for (std::uint32_t sy = 0; sy < kQvgaH; ++sy) {
    std::uint8_t* row = last - CifRow(sy) * rowBytes;
    // Source column 5 gives gap column 6 and column 315 gives 347, so a gap has a filled pixel on
    // both sides, even at the right edge.
    for (std::uint32_t sx = 5; sx < kQvgaW; sx += 10) {
      std::uint8_t* gap = row + 3 * (CifColumn(sx) + 1);
      for (int ch = 0; ch < 3; ++ch) {
        gap[ch] = static_cast<std::uint8_t>((gap[ch - 3] + gap[ch + 3]) >> 1);
      }
    }
  }
  // The gaps run from grid row 3 to row 285, so the rows above and below exist. Above in the
  // picture means a higher address here.
  for (std::uint32_t sy = 2; sy < kQvgaH; sy += 5) {
    std::uint8_t* gap = last - (CifRow(sy) + 1) * rowBytes;
    const std::uint8_t* above = gap + rowBytes;
    const std::uint8_t* below = gap - rowBytes;
    for (std::size_t k = 0; k < rowBytes; ++k) {
      gap[k] = static_cast<std::uint8_t>((above[k] + below[k]) >> 1);
    }
  }
}

namespace {

// Source distance between neighbouring outputs, with 16 fraction bits. From 320 to 176 it is (319
// << 16) / 175 = 119462; the truncation puts the last output just under source 319 instead of past
// it. `from` must be at least 1 and at most 32768, or the shift leaves the signed range.
inline std::int32_t Step(std::uint32_t from, std::uint32_t to) {
  // A single output column or row takes the first source one.
  return to > 1 ? static_cast<std::int32_t>((static_cast<std::int32_t>(from - 1) << 16) /
                                            static_cast<std::int32_t>(to - 1))
                : 0;
}

// f is the weight of b out of 65536: a = 100, b = 200, f = 16384 gives 125. The weights add up to
// 65536, so the sum stays within 32 bits.
inline std::uint8_t Blend(std::uint8_t a, std::uint8_t b, std::int32_t f) {
  const std::int32_t v = (a * (65536 - f) + b * f) >> 16;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// Bilinear resize of `bpp`-byte pixels, horizontal pass into `scratch` (outW x h), then
// vertical, rows in memory order.
void Resize(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
            std::uint32_t outW, std::uint32_t outH, std::uint8_t* scratch, int bpp) {
  const std::int32_t sx = Step(w, outW), sy = Step(h, outH);
  const std::size_t srcRow = static_cast<std::size_t>(w) * bpp;
  const std::size_t outRow = static_cast<std::size_t>(outW) * bpp;
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* s = src + r * srcRow;
    std::uint8_t* o = scratch + r * outRow;
    for (std::uint32_t j = 0; j < outW; ++j) {
      const std::int32_t p = static_cast<std::int32_t>(j) * sx;
      const std::uint32_t i = std::min(static_cast<std::uint32_t>(p >> 16), w - 1);
      const std::int32_t f = p & 0xFFFF;
      const std::uint8_t* a = s + i * bpp;
      // A fraction of up to 100/65536 counts as an exact hit and copies the pixel. The second test
      // keeps the blend from reading a pixel beyond the end of the row.
      if (f <= 100 || i + 1 >= w) {
        std::memcpy(o + j * bpp, a, bpp);
      } else {
        for (int ch = 0; ch < bpp; ++ch) {
          o[j * bpp + ch] = Blend(a[ch], a[bpp + ch], f);
        }
      }
    }
  }
  // This pass reads only `scratch`, where all h rows are already at the output width. Channels
  // line up between rows, so it can blend byte by byte whatever bpp is.
  for (std::uint32_t j = 0; j < outH; ++j) {
    const std::int32_t p = static_cast<std::int32_t>(j) * sy;
    const std::uint32_t i = std::min(static_cast<std::uint32_t>(p >> 16), h - 1);
    const std::int32_t f = p & 0xFFFF;
    const std::uint8_t* a = scratch + i * outRow;
    std::uint8_t* o = dst + j * outRow;
    if (f <= 100 || i + 1 >= h) {
      std::memcpy(o, a, outRow);
    } else {
      for (std::size_t k = 0; k < outRow; ++k) {
        o[k] = Blend(a[k], a[outRow + k], f);
      }
    }
  }
}

}  // namespace

void ResizePlane(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                 std::uint32_t outW, std::uint32_t outH, std::uint8_t* scratch) {
  Resize(src, w, h, dst, outW, outH, scratch, 1);
}

void MedianFilter3x3(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                     bool driverForm) {
  // The copy supplies the border, which the loops below leave alone, and is the whole result for
  // planes under 3 samples wide or high.
  std::memcpy(dst, src, static_cast<std::size_t>(w) * h);
  if (w < 3 || h < 3) {
    return;
  }
  // Column medians of a stretch of a row first, then the row's medians of three of them.
  const Kernels& kernels = ActiveKernels();
  constexpr std::uint32_t kStretch = 256;
  std::uint8_t cm[kStretch + 2];
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    const std::uint8_t* up = src + (y - 1) * w;
    std::uint8_t* out = dst + y * w;
    std::uint8_t prev = 0;  // the driver's form: the output to the left
    for (std::uint32_t x0 = 1; x0 + 1 < w; x0 += kStretch) {
      // For w = 600 the 598 inner outputs are done in stretches of 256, 256 and 86.
      const std::size_t n = std::min(kStretch, w - 1 - x0);  // outputs x0 .. x0 + n - 1
      const std::uint8_t* a = up + x0 - 1;
      // n outputs need n + 2 column medians, one extra on each side: cm[0] belongs to column x0 -
      // 1 and cm[i + 1] to the column of output x0 + i.
      kernels.median3(a, a + w, a + 2 * w, n + 2, cm);
      if (driverForm) {
        // Each output takes the one before it in place of the column median to its left.
        if (x0 == 1) {
          // Seeded only at the start of a row. Later stretches carry prev on, so the result does
          // not depend on where a row is split.
          prev = cm[0];
        }
        for (std::size_t i = 0; i < n; ++i) {
          prev = Median3(prev, cm[i + 1], cm[i + 2]);
          out[x0 + i] = prev;
        }
      } else {
        // The median of three column medians can differ from the true median of the nine samples.
        kernels.median3(cm, cm + 1, cm + 2, n, out + x0);
      }
    }
  }
}

// Works in place, so the row above and the left neighbour may already be filtered when a sample is
// judged; changing the scan order changes the result. Border samples stay as they are.
void OutlierFilter3x3_Y(std::uint8_t* plane, std::uint32_t w, std::uint32_t h) {
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    std::uint8_t* up = plane + (y - 1) * w;
    std::uint8_t* mid = up + w;
    std::uint8_t* down = mid + w;
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      const int sum = up[x - 1] + up[x] + up[x + 1] + mid[x - 1] + mid[x + 1] + down[x - 1] +
                      down[x] + down[x + 1];
      const int mean = sum >> 3;
      const int diff = mean - mid[x];
      // With all neighbours at 100, a sample of 120 becomes 100, while 110 is exactly 10 away and
      // stays.
      if (diff > 10 || diff < -10) {
        mid[x] = static_cast<std::uint8_t>(mean);
      }
    }
  }
}

}  // namespace decmp

int Dcmp_BiResize(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                  std::uint32_t outW, std::uint32_t outH) {
  // Zero sizes have to stop here because Resize computes w - 1 and h - 1 unsigned.
  if (src == nullptr || dst == nullptr || w == 0 || h == 0 || outW == 0 || outH == 0) {
    return 0;
  }
  // Room for the horizontal pass: all h source rows at the output width, 3 bytes a pixel.
  auto* scratch = static_cast<std::uint8_t*>(decmp::Allocate(static_cast<std::size_t>(outW) * h * 3));
  if (scratch == nullptr) {
    return 0;
  }
  decmp::Resize(src, w, h, dst, outW, outH, scratch, 3);
  decmp::Free(scratch);
  return 1;
}
