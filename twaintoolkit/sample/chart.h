// The test chart the sample scanner "scans": a grey wedge, black and white bars and a ringed
// grey disc on an 8.5 x 11 inch page, at whatever resolution was negotiated. Plain arithmetic,
// so a test computes the very pixels a transfer must deliver.
#pragma once

#include <cstdint>
#include <vector>

namespace chart {

struct Page {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;
  std::uint32_t dpiX = 0;
  std::uint32_t dpiY = 0;
  bool blackWhite = false;   // 1 bit a pixel, 1 is white; else 8-bit grey, 0 is black
};

// The page at the given resolution (a resolution of 0 is taken as 100).
Page MakePage(std::uint32_t dpiX, std::uint32_t dpiY, bool blackWhite);

// The grey level at (x, y), top row first.
std::uint8_t Grey(const Page& page, std::uint32_t x, std::uint32_t y);
// Black and white: a grey from 128 up is white.
inline bool White(std::uint8_t grey) { return grey >= 128; }

// Bytes of one packed row: a byte a pixel, or eight pixels a byte with the first in the top bit.
std::uint32_t RowBytes(const Page& page);
// Packs row y into `out`, which holds at least RowBytes bytes; unused bits stay 0.
void PackRow(const Page& page, std::uint32_t y, std::uint8_t* out);

// The whole page as an uncompressed TIFF: one strip, black is zero, resolutions in inches.
std::vector<std::uint8_t> TiffFile(const Page& page);
// The whole page as a packed DIB: header, colour table (greys, or black and white) and the rows
// bottom up, each padded to four bytes.
std::vector<std::uint8_t> Dib(const Page& page);

}  // namespace chart
