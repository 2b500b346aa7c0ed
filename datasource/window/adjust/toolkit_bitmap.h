// The imaging toolkit's bitmap and the filters the adjustment pipeline takes from it: sharpen,
// hue, saturation, flip and mirror on 24-bit pictures, and the conversions between its bitmap
// and a packed DIB. Portable, so the benchmarks and the sanitizer builds run the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pixels as in a 24-bit packed DIB: blue, green, red; rows bottom-up, each padded to 4 bytes.
// The filters touch only the pixel bytes of a row, never its padding.
struct ToolkitBitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bits;

  std::uint8_t* Row(std::int32_t y) { return bits.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* Row(std::int32_t y) const { return bits.data() + static_cast<std::size_t>(y) * stride; }
  std::size_t PixelBytes() const { return static_cast<std::size_t>(width) * 3; }
};

inline constexpr std::size_t kDibHeaderSize = 40;
// The toolkit's limits of the sharpen strength and the saturation amount.
inline constexpr std::int32_t kMaxToolkitStrength = 1000;

// Stride of a 24-bit row of a packed DIB.
std::size_t Dib24Stride(std::int32_t width);
// Header, colour table and rows of a 24-bit uncompressed packed DIB that fits in `size` bytes;
// false for anything else.
struct Dib24Layout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
  std::size_t bitsOffset = 0;
};
bool ReadDib24Layout(const std::uint8_t* dib, std::size_t size, Dib24Layout* layout);

// A copy of the picture of a packed DIB (rows with their padding). False, and the bitmap
// untouched, when the block is not a 24-bit packed DIB that fits in `size` bytes.
bool BitmapFromDib(ToolkitBitmap& bitmap, const std::uint8_t* dib, std::size_t size);
// Size of the packed DIB BitmapToDib writes: header and rows, no colour table.
std::size_t PackedDibSize(const ToolkitBitmap& bitmap);
// A new packed DIB (header, rows) in a block of at least PackedDibSize bytes.
bool BitmapToDib(const ToolkitBitmap& bitmap, std::uint8_t* dib, std::size_t size);
// The pixels back into an existing packed DIB of the same width and height; its header and the
// padding of its rows stay as they are.
bool BitmapIntoDib(const ToolkitBitmap& bitmap, std::uint8_t* dib, std::size_t size);

// Unsharp mask against a 3 x 3 binomial blur: v + (v - blur) x strength / 1000. Positive
// strengths sharpen, negative ones soften (-1000 is the blur itself); limited to +-1000.
bool SharpenBitmap(ToolkitBitmap& bitmap, std::int32_t strength);
// Turns every colour by `degrees` around the colour wheel, keeping each pixel's largest and
// smallest channel (120 takes pure red to pure green).
void ChangeBitmapHue(ToolkitBitmap& bitmap, std::int32_t degrees);
// Moves every channel away from (positive) or towards (negative) the pixel's grey by
// amount / 10 percent; -1000 gives grey, limited to +-1000.
void ChangeBitmapSaturation(ToolkitBitmap& bitmap, std::int32_t amount);
void FlipBitmap(ToolkitBitmap& bitmap);    // top to bottom
void MirrorBitmap(ToolkitBitmap& bitmap);  // left to right
