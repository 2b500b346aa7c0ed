/*
 * Builds the front part of a BMP file, from the signature to the end of the colour table, and
 * leaves the pixel data to the caller. A request is first checked and turned into sizes and
 * offsets, and only then written out, so a rejected request adds nothing to the output. Sizes are
 * computed in 64 bits and refused when they do not fit the format's 32-bit fields. Bytes are
 * appended one at a time, low byte first, so the result does not depend on the host's byte order.
 */
#include "bmp_file_header.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hbbmp {
namespace {

constexpr double kInchesPerMetre = 39.37007874015747;
constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFFu);
  Put16(out, v >> 16);
}

}  // namespace

// Rounds a row up to a multiple of align bytes, where 0 counts as 1. Five pixels at 24 bits are
// 120 bits: with align 4, (120 + 31) / 8 = 18, and clearing the low two bits gives 16. Returns 0
// when the result exceeds 32 bits, which PlanHeader reports as TooLarge.
std::uint32_t RowBytes(std::uint32_t width, std::uint32_t bits, std::uint32_t align) {
  const std::uint64_t n = std::uint64_t{width} * bits;
  std::uint64_t bytes;
  switch (align) {
    case 0:
    case 1: bytes = (n + 7) / 8; break;
    case 2: bytes = ((n + 15) / 8) & ~std::uint64_t{1}; break;
    case 4: bytes = ((n + 31) / 8) & ~std::uint64_t{3}; break;
    default: {
      const std::uint64_t unit = 8 * std::uint64_t{align};
      bytes = align * ((n + unit - 1) / unit);
      break;
    }
  }
  return bytes > kMaxField ? 0 : static_cast<std::uint32_t>(bytes);
}

// -1 marks an unsupported depth, while 0 is a valid answer meaning no table.
int ColourEntries(int bits) {
  switch (bits) {
    case 1:
    case 4:
    case 8: return 1 << bits;
    case 16:
    case 24:
    case 32: return 0;
    default: return -1;
  }
}

std::int32_t PixelsPerMetre(int dotsPerInch) {
  // The fraction is dropped, not rounded: 96 dots per inch is 3779.5 per metre and becomes 3779.
  // Clamping before the cast matters because converting an out-of-range double to an integer is
  // undefined.
  const double ppm = std::trunc(dotsPerInch * kInchesPerMetre);
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::clamp(ppm, kMin, kMax));
}

HeaderError PlanHeader(const HeaderRequest& request, HeaderLayout& layout) {
  if (request.width <= 0 || request.height == 0) return HeaderError::BadSize;
  const int entries = ColourEntries(request.bitsPerPixel);
  if (entries < 0) return HeaderError::BadDepth;
  if (request.xDotsPerInch < 0 || request.yDotsPerInch < 0) return HeaderError::BadResolution;

  const std::uint32_t row = RowBytes(static_cast<std::uint32_t>(request.width),
                                     static_cast<std::uint32_t>(request.bitsPerPixel), 4);
  // A negative height is allowed and only its magnitude counts here. Widening before the negation
  // keeps the smallest 32-bit value from overflowing.
  const std::uint64_t rows = request.height < 0 ? -std::int64_t{request.height} : request.height;
  const std::uint64_t image = rows * row;
  const std::uint64_t offset = kHeadersBytes + 4 * std::uint64_t(entries);
  if (row == 0 || image > kMaxField || offset + image > kMaxField) return HeaderError::TooLarge;

  layout.colourEntries = static_cast<std::uint32_t>(entries);
  layout.rowBytes = row;
  layout.imageBytes = static_cast<std::uint32_t>(image);
  layout.pixelOffset = static_cast<std::uint32_t>(offset);
  layout.fileBytes = static_cast<std::uint32_t>(offset + image);
  return HeaderError::None;
}

HeaderError ComposeHeader(const HeaderRequest& request, std::span<const PaletteColour> palette,
                          std::vector<std::uint8_t>& out) {
  HeaderLayout layout;
  if (const HeaderError e = PlanHeader(request, layout); e != HeaderError::None) return e;

  // Appends after whatever out already holds; the offsets written below count from the start of
  // this header.
  out.reserve(out.size() + layout.pixelOffset);
  // File header.
  out.push_back('B');
  out.push_back('M');
  Put32(out, layout.fileBytes);
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, layout.pixelOffset);
  // Information header.
  Put32(out, kInfoHeaderBytes);
  Put32(out, static_cast<std::uint32_t>(request.width));
  // The cast keeps the bit pattern of a negative height, which marks a top-down picture in BMP.
  Put32(out, static_cast<std::uint32_t>(request.height));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(request.bitsPerPixel));
  Put32(out, 0);  // no compression
  Put32(out, layout.imageBytes);
  Put32(out, static_cast<std::uint32_t>(PixelsPerMetre(request.xDotsPerInch)));
  Put32(out, static_cast<std::uint32_t>(PixelsPerMetre(request.yDotsPerInch)));
  Put32(out, 0);  // colours used: all of the table
  Put32(out, 0);  // important colours: all
  // Colour table: blue, green, red, zero.
  for (std::uint32_t i = 0; i < layout.colourEntries; ++i) {
    // The table always has its full length: a short palette is filled up with default entries and
    // surplus colours are ignored.
    const PaletteColour c = i < palette.size() ? palette[i] : PaletteColour{};
    out.push_back(c.blue);
    out.push_back(c.green);
    out.push_back(c.red);
    out.push_back(0);
  }
  return HeaderError::None;
}

}  // namespace hbbmp
