// Header of an uncompressed RGB, grey or bilevel TIFF file whose single strip follows it directly: the 8-byte
// file header, one image file directory and the values it points to, little-endian, composed
// byte by byte so the Windows writer and the native checks share it.
#pragma once

#include <array>
#include <cstdint>

namespace hbtiff {

// Bytes before the pixel strip; the strip's offset in the file.
inline constexpr std::uint32_t kHeaderBytes = 192;

struct HeaderRequest {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t xDotsPerInch = 0;
  std::int32_t yDotsPerInch = 0;
  std::int32_t bitsPerPixel = 0;  // 24: 3 samples of 8 bits (RGB); 8: grey; 1: bilevel
  std::int32_t compression = 0;   // 0 only: the rows are stored as they come
  bool whiteIsZero = false;       // grey and bilevel: 0 is white rather than black
};

enum class HeaderError {
  None,
  BadSize,         // width or height not positive
  BadDepth,        // not 1, 8 or 24 bits per pixel
  BadPhotometric,  // white as zero asked of a colour picture
  BadCompression,  // anything but none
  BadResolution,   // resolution not positive
  TooLarge,        // the strip would not fit the 32-bit offsets and counts
};

// Rows top first, red-green-blue (3 bytes a pixel), one byte a grey pixel or eight bilevel pixels
// a byte (first in the top bit); a row ends on a byte, with no other padding.
struct HeaderLayout {
  std::uint32_t rowBytes = 0;
  std::uint32_t stripBytes = 0;
  std::uint32_t fileBytes = 0;
};

HeaderError PlanHeader(const HeaderRequest& request, HeaderLayout& layout);

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;

// Fills `out` only when the request is good.
HeaderError ComposeHeader(const HeaderRequest& request, HeaderBytes& out);

}  // namespace hbtiff
