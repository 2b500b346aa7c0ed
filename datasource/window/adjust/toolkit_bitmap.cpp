// The toolkit filters: integer arithmetic on the pixel bytes of each row.
#include "toolkit_bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void Write32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint8_t Clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

std::int32_t Limit(std::int32_t v) { return std::clamp(v, -kMaxToolkitStrength, kMaxToolkitStrength); }

// Nothing to do for an empty bitmap, nor for one whose rows do not fit its buffer.
bool Empty(const ToolkitBitmap& b) {
  return b.width <= 0 || b.height <= 0 || b.stride < b.PixelBytes() ||
         b.bits.size() / b.stride < static_cast<std::size_t>(b.height);
}

}  // namespace

std::size_t Dib24Stride(std::int32_t width) {
  return width <= 0 ? 0 : (static_cast<std::size_t>(width) * 24 + 31) / 32 * 4;
}

bool ReadDib24Layout(const std::uint8_t* dib, std::size_t size, Dib24Layout* layout) {
  if (dib == nullptr || size < kDibHeaderSize) return false;
  const auto width = static_cast<std::int32_t>(Read32(dib + 4));
  const auto height = static_cast<std::int32_t>(Read32(dib + 8));
  if (Read32(dib) != kDibHeaderSize || width <= 0 || height <= 0 || Read16(dib + 14) != 24 ||
      Read32(dib + 16) != 0) {
    return false;
  }
  // 64 bits: a header from outside may claim sizes whose product passes 32 bits.
  const std::uint64_t colours = Read32(dib + 32);
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 24 + 31) / 32 * 4;
  const std::uint64_t offset = kDibHeaderSize + 4 * colours;
  if (offset > size || stride * static_cast<std::uint64_t>(height) > size - offset) return false;
  *layout = Dib24Layout{width, height, static_cast<std::size_t>(stride), static_cast<std::size_t>(offset)};
  return true;
}

bool BitmapFromDib(ToolkitBitmap& bitmap, const std::uint8_t* dib, std::size_t size) {
  Dib24Layout l;
  if (!ReadDib24Layout(dib, size, &l)) return false;
  const std::uint8_t* rows = dib + l.bitsOffset;
  try {
    bitmap.bits.assign(rows, rows + l.stride * static_cast<std::size_t>(l.height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  bitmap.width = l.width;
  bitmap.height = l.height;
  bitmap.stride = l.stride;
  return true;
}

std::size_t PackedDibSize(const ToolkitBitmap& bitmap) {
  return Empty(bitmap) ? 0 : kDibHeaderSize + bitmap.stride * static_cast<std::size_t>(bitmap.height);
}

bool BitmapToDib(const ToolkitBitmap& bitmap, std::uint8_t* dib, std::size_t size) {
  const std::size_t need = PackedDibSize(bitmap);
  // The header gives no stride: the rows must be padded as a DIB's are.
  if (dib == nullptr || need == 0 || size < need || bitmap.stride != Dib24Stride(bitmap.width)) return false;
  std::memset(dib, 0, kDibHeaderSize);
  Write32(dib, kDibHeaderSize);
  Write32(dib + 4, static_cast<std::uint32_t>(bitmap.width));
  Write32(dib + 8, static_cast<std::uint32_t>(bitmap.height));
  dib[12] = 1;   // planes
  dib[14] = 24;  // bits per pixel
  Write32(dib + 20, static_cast<std::uint32_t>(need - kDibHeaderSize));
  std::memcpy(dib + kDibHeaderSize, bitmap.bits.data(), need - kDibHeaderSize);
  return true;
}

bool BitmapIntoDib(const ToolkitBitmap& bitmap, std::uint8_t* dib, std::size_t size) {
  Dib24Layout l;
  if (Empty(bitmap) || !ReadDib24Layout(dib, size, &l) || l.width != bitmap.width || l.height != bitmap.height) {
    return false;
  }
  for (std::int32_t y = 0; y < l.height; ++y) {
    std::memcpy(dib + l.bitsOffset + static_cast<std::size_t>(y) * l.stride, bitmap.Row(y), bitmap.PixelBytes());
  }
  return true;
}

namespace {

// Bytes 3 .. n - 4 of a row, where every pixel has both neighbours; the pointers do not
// overlap, which lets the compiler use vector instructions.
void InnerSharpen(std::uint8_t* __restrict out, const std::uint8_t* __restrict mid,
                  const std::uint16_t* __restrict column, std::size_t n, int k) {
  for (std::size_t i = 3; i + 3 < n; ++i) {
    const int v = mid[i];
    const int d = 16 * v - (column[i - 3] + 2 * column[i] + column[i + 3]);
    const int x = v + ((d * k + 32768) >> 16);
    out[i] = static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
  }
}

}  // namespace

bool SharpenBitmap(ToolkitBitmap& bitmap, std::int32_t strength) {
  const int s = Limit(strength);
  if (Empty(bitmap) || s == 0) return true;
  const std::size_t n = bitmap.PixelBytes();
  const std::int32_t h = bitmap.height;
  // Rows are sharpened in place: only the row above and the row itself need their original
  // bytes kept; the row below is not written yet.
  std::vector<std::uint8_t> above, current;
  std::vector<std::uint16_t> column;
  try {
    above.assign(bitmap.Row(0), bitmap.Row(0) + n);
    current.resize(n);
    column.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Sums are 16 x the blur, so v - blur = (16 v - sum) / 16; the strength in 1 / 65536 per
  // unit of that keeps the loop to a multiplication and a shift (exact for multiples of 125).
  const int k = s * 4096 / 1000;
  auto sharpen = [k](int v, int sum) { return Clamp8(v + (((16 * v - sum) * k + 32768) >> 16)); };
  for (std::int32_t y = 0; y < h; ++y) {
    std::uint8_t* out = bitmap.Row(y);
    std::memcpy(current.data(), out, n);
    const std::uint8_t* up = above.data();
    const std::uint8_t* mid = current.data();
    const std::uint8_t* down = y + 1 < h ? bitmap.Row(y + 1) : mid;  // the outer rows count twice
    for (std::size_t i = 0; i < n; ++i) column[i] = static_cast<std::uint16_t>(up[i] + 2 * mid[i] + down[i]);
    // So do the outer pixels, for the neighbour they lack.
    auto edge = [&](std::size_t i) {
      const int left = i >= 3 ? column[i - 3] : column[i];
      const int right = i + 3 < n ? column[i + 3] : column[i];
      out[i] = sharpen(mid[i], left + 2 * column[i] + right);
    };
    for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) edge(i);
    InnerSharpen(out, mid, column.data(), n, k);
    for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) edge(i);
    above.swap(current);
  }
  return true;
}

namespace {

// 2^48 / (60 d) rounded up, for d = 1 .. 255: a multiplication and a shift give hue / (60 d)
// exactly for every hue below 360 d, without a division per pixel.
struct SectorInverse {
  std::uint64_t of[256] = {};
  constexpr SectorInverse() {
    for (std::uint64_t d = 1; d < 256; ++d) of[d] = ((std::uint64_t{1} << 48) + 60 * d - 1) / (60 * d);
  }
};
constexpr SectorInverse kSectorInverse;

}  // namespace

void ChangeBitmapHue(ToolkitBitmap& bitmap, std::int32_t degrees) {
  const int turn = (degrees % 360 + 360) % 360;
  if (Empty(bitmap) || turn == 0) return;
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    std::uint8_t* p = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.width; ++x, p += 3) {
      const int b = p[0], g = p[1], r = p[2];
      const int hi = std::max({r, g, b});
      const int lo = std::min({r, g, b});
      const int d = hi - lo;
      if (d == 0) continue;  // grey has no hue
      // The hue in units of 1 / d degree: 60 d per sector of the colour hexagon.
      int hue;
      if (hi == r) {
        hue = 60 * (g - b);
        if (hue < 0) hue += 360 * d;
      } else if (hi == g) {
        hue = 60 * (b - r) + 120 * d;
      } else {
        hue = 60 * (r - g) + 240 * d;
      }
      hue += turn * d;
      if (hue >= 360 * d) hue -= 360 * d;
      const int sector = static_cast<int>((static_cast<std::uint64_t>(hue) * kSectorInverse.of[d]) >> 48);
      const int step = (hue - sector * 60 * d + 30) / 60;
      const int rise = lo + step;
      const int fall = hi - step;
      int nr, ng, nb;
      switch (sector) {
        case 0: nr = hi, ng = rise, nb = lo; break;
        case 1: nr = fall, ng = hi, nb = lo; break;
        case 2: nr = lo, ng = hi, nb = rise; break;
        case 3: nr = lo, ng = fall, nb = hi; break;
        case 4: nr = rise, ng = lo, nb = hi; break;
        default: nr = hi, ng = lo, nb = fall; break;
      }
      p[0] = static_cast<std::uint8_t>(nb);
      p[1] = static_cast<std::uint8_t>(ng);
      p[2] = static_cast<std::uint8_t>(nr);
    }
  }
}

void ChangeBitmapSaturation(ToolkitBitmap& bitmap, std::int32_t amount) {
  const int a = Limit(amount);
  if (Empty(bitmap) || a == 0) return;
  // The factor (1000 + amount) / 1000 in 1 / 65536: 0 at -1000, so grey exactly.
  const int k = (1000 + a) * 65536 / 1000;
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    std::uint8_t* p = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.width; ++x, p += 3) {
      const int grey = (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8;
      for (int c = 0; c < 3; ++c) p[c] = Clamp8(grey + (((p[c] - grey) * k + 32768) >> 16));
    }
  }
}

void FlipBitmap(ToolkitBitmap& bitmap) {
  if (Empty(bitmap)) return;
  const std::size_t n = bitmap.PixelBytes();
  for (std::int32_t top = 0, bottom = bitmap.height - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(bitmap.Row(top), bitmap.Row(top) + n, bitmap.Row(bottom));
  }
}

void MirrorBitmap(ToolkitBitmap& bitmap) {
  if (Empty(bitmap)) return;
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    std::uint8_t* row = bitmap.Row(y);
    for (std::int32_t l = 0, r = bitmap.width - 1; l < r; ++l, --r) {
      std::swap_ranges(row + 3 * l, row + 3 * l + 3, row + 3 * r);
    }
  }
}
