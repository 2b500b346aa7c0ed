// Bitmap (BMP) file header layout: the 14-byte file header, the 40-byte information header
// and the colour table, composed byte by byte in little-endian order so the same code serves
// the Windows library and the native tools.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hbbmp {

inline constexpr std::uint32_t kFileHeaderBytes = 14;
inline constexpr std::uint32_t kInfoHeaderBytes = 40;
inline constexpr std::uint32_t kHeadersBytes = kFileHeaderBytes + kInfoHeaderBytes;

// One palette entry as the system's palette objects hold it.
struct PaletteColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t flags = 0;
};

// Bytes of one pixel row of `width` pixels at `bits` per pixel, padded to `align` bytes
// (0 and 1 mean no padding). Returns 0 when the row would not fit in 32 bits.
std::uint32_t RowBytes(std::uint32_t width, std::uint32_t bits, std::uint32_t align);

// Colour-table entries for a depth: 2^bits for the palette depths 1, 4 and 8, none for the
// direct-colour depths 16, 24 and 32, -1 for a depth a bitmap file cannot hold.
int ColourEntries(int bits);

// Dots per inch to pixels per metre, truncated; clamped to what the 32-bit field holds.
std::int32_t PixelsPerMetre(int dotsPerInch);

struct HeaderRequest {
  int width = 0;
  int height = 0;  // positive: rows bottom-up; negative: top-down
  int xDotsPerInch = 0;
  int yDotsPerInch = 0;
  int bitsPerPixel = 0;
};

enum class HeaderError {
  None,
  BadSize,        // width not positive, height zero
  BadDepth,       // not 1, 4, 8, 16, 24 or 32 bits
  BadResolution,  // negative resolution
  TooLarge,       // the file would not fit the 32-bit size fields
};

struct HeaderLayout {
  std::uint32_t colourEntries = 0;
  std::uint32_t rowBytes = 0;
  std::uint32_t imageBytes = 0;
  std::uint32_t pixelOffset = 0;
  std::uint32_t fileBytes = 0;
};

// Checks a request and works out the sizes of the file it describes.
HeaderError PlanHeader(const HeaderRequest& request, HeaderLayout& layout);

// Appends the file header, the information header and the colour table to `out`.
// `palette` gives the colour entries from entry 0; entries it lacks are written black.
HeaderError ComposeHeader(const HeaderRequest& request, std::span<const PaletteColour> palette,
                          std::vector<std::uint8_t>& out);

}  // namespace hbbmp
