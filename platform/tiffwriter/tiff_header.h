// Header of an uncompressed RGB TIFF file whose single strip follows it directly: the 8-byte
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
  std::int32_t bitsPerPixel = 0;  // 24 only: 3 samples of 8 bits
  std::int32_t compression = 0;   // 0 only: the rows are stored as they come
};

enum class HeaderError {
  None,
  BadSize,         // width or height not positive
  BadDepth,        // not 24 bits per pixel
  BadCompression,  // anything but none
  BadResolution,   // resolution not positive
  TooLarge,        // the strip would not fit the 32-bit offsets and counts
};

// Rows top first, red-green-blue, 3 bytes a pixel, no padding.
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
