/*
 * Computes the chart from the page's size alone and serialises it as packed rows, a TIFF or a DIB.
 * MakePage fixes the pixel dimensions, Grey answers for one pixel, and PackRow asks Grey along a
 * row and packs the answers. TiffFile and Dib write their headers first, then grow the buffer and
 * let PackRow fill the rows in place. Nothing is kept between calls, so equal pages give equal
 * bytes.
 */
#include "chart.h"

#include <algorithm>
#include <cstring>

namespace chart {
namespace {

// Appends the low `bytes` bytes of the value, lowest first: 0x0102 in two bytes becomes 02 01.
// Both file formats here rely on that order.
void Put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Page MakePage(std::uint32_t dpiX, std::uint32_t dpiY, bool blackWhite) {
  Page page;
  page.dpiX = dpiX ? dpiX : 100;
  page.dpiY = dpiY ? dpiY : 100;
  // Multiplied before halving, so 100 dpi gives 850; an odd product loses its half pixel, as 75
  // dpi gives 637.
  page.width = page.dpiX * 17 / 2;  // 8.5 inches
  page.height = page.dpiY * 11;
  page.blackWhite = blackWhite;
  return page;
}

// Expects x below the width and y below the height: at x = width the wedge would wrap from 255 to
// 0.
std::uint8_t Grey(const Page& page, std::uint32_t x, std::uint32_t y) {
  const std::uint64_t w = page.width;
  const std::uint64_t h = page.height;
  // Top quarter: the wedge, black at the left edge to white at the right.
  if (4 * std::uint64_t{y} < h) return static_cast<std::uint8_t>(x * 256 / w);
  // Second quarter: sixteen bars, black first.
  if (2 * std::uint64_t{y} < h) return (x * 16 / w) % 2 ? 255 : 0;
  // Lower half: a ring a hundredth of the width thick round a grey disc, on white.
  const std::int64_t cx = static_cast<std::int64_t>(w / 2);
  const std::int64_t cy = static_cast<std::int64_t>(h * 3 / 4);
  // At 850 x 1100 the centre is (425, 825), r is 206 and t is 8, so the black band runs from 198
  // to 214 pixels out.
  const std::int64_t r = static_cast<std::int64_t>(std::min(w, h / 2) * 3 / 8);
  const std::int64_t t = std::max<std::int64_t>(1, static_cast<std::int64_t>(w / 100));
  const std::int64_t dx = static_cast<std::int64_t>(x) - cx;
  const std::int64_t dy = static_cast<std::int64_t>(y) - cy;
  const std::int64_t d2 = dx * dx + dy * dy;
  if (d2 <= (r - t) * (r - t)) return 96;
  if (d2 <= (r + t) * (r + t)) return 0;
  return 255;
}

std::uint32_t RowBytes(const Page& page) { return page.blackWhite ? (page.width + 7) / 8 : page.width; }

void PackRow(const Page& page, std::uint32_t y, std::uint8_t* out) {
  if (!page.blackWhite) {
    for (std::uint32_t x = 0; x < page.width; ++x) out[x] = Grey(page, x, y);
    return;
  }
  // Pixels are only OR-ed in below, so old buffer contents would show through without this.
  std::memset(out, 0, RowBytes(page));
  for (std::uint32_t x = 0; x < page.width; ++x) {
    // Pixel 10 sets 0x20 in byte 1.
    if (White(Grey(page, x, y))) out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  }
}

std::vector<std::uint8_t> TiffFile(const Page& page) {
  constexpr std::uint16_t kShort = 3, kLong = 4, kRational = 5;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const std::uint32_t rowBytes = RowBytes(page);
  const std::uint32_t imageBytes = rowBytes * page.height;
  constexpr std::uint32_t kEntries = 12;
  constexpr std::uint32_t kIfd = 8;
  // Directory at 8, rationals at 158, pixels at 174. A new entry must raise kEntries, or these
  // offsets no longer fit.
  constexpr std::uint32_t kRationals = kIfd + 2 + kEntries * 12 + 4;
  constexpr std::uint32_t kPixels = kRationals + 16;
  // TIFF wants the entries in ascending tag order.
  const Entry entries[kEntries] = {
      {256, kLong, page.width},       {257, kLong, page.height},
      {258, kShort, page.blackWhite ? 1u : 8u}, {259, kShort, 1},  // no compression
      {262, kShort, 1},               // black is zero
      {273, kLong, kPixels},          {277, kShort, 1},
      {278, kLong, page.height},      {279, kLong, imageBytes},
      {282, kRational, kRationals},   {283, kRational, kRationals + 8},
      {296, kShort, 2},               // inches
  };
  std::vector<std::uint8_t> out;
  out.reserve(kPixels + imageBytes);
  Put(out, 'I' | 'I' << 8, 2);
  Put(out, 42, 2);
  Put(out, kIfd, 4);
  Put(out, kEntries, 2);
  for (const Entry& e : entries) {
    Put(out, e.tag, 2);
    Put(out, e.type, 2);
    Put(out, 1, 4);
    // A short sits in the first two bytes of the four-byte value field; zeros fill the rest.
    Put(out, e.value, e.type == kShort ? 2 : 4);
    if (e.type == kShort) Put(out, 0, 2);
  }
  Put(out, 0, 4);  // no further directory
  Put(out, page.dpiX, 4);
  Put(out, 1, 4);
  Put(out, page.dpiY, 4);
  Put(out, 1, 4);
  out.resize(kPixels + std::size_t{imageBytes});
  for (std::uint32_t y = 0; y < page.height; ++y) PackRow(page, y, out.data() + kPixels + std::size_t{y} * rowBytes);
  return out;
}

std::vector<std::uint8_t> Dib(const Page& page) {
  const std::uint32_t colours = page.blackWhite ? 2 : 256;
  const std::uint32_t bits = page.blackWhite ? 1 : 8;
  // 850 pixels take 852 bytes in grey and 108 in black and white.
  const std::uint32_t stride = (page.width * bits + 31) / 32 * 4;
  const std::uint32_t imageBytes = stride * page.height;
  std::vector<std::uint8_t> out;
  out.reserve(40 + 4 * colours + imageBytes);
  Put(out, 40, 4);
  Put(out, page.width, 4);
  Put(out, page.height, 4);  // bottom-up
  Put(out, 1, 2);
  Put(out, bits, 2);
  Put(out, 0, 4);  // BI_RGB
  Put(out, imageBytes, 4);
  // Pixels per metre: dots per inch x 10000 / 254, rounded.
  Put(out, (page.dpiX * 10000 + 127) / 254, 4);
  Put(out, (page.dpiY * 10000 + 127) / 254, 4);
  Put(out, colours, 4);
  Put(out, colours, 4);
  for (std::uint32_t i = 0; i < colours; ++i) {
    const std::uint32_t level = page.blackWhite ? i * 255 : i;
    Put(out, level | level << 8 | level << 16, 4);
  }
  const std::size_t pixels = out.size();
  out.resize(pixels + imageBytes);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    // The top row goes last; padding bytes keep the zeros from resize.
    PackRow(page, y, out.data() + pixels + std::size_t{page.height - 1 - y} * stride);
  }
  return out;
}

}  // namespace chart
