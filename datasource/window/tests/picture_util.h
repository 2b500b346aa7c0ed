// Small pictures for the pipeline's tests: packed 24-bit DIBs in memory with marked padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit_bitmap.h"

// Padding bytes differ from row to row, so that moving them between rows shows too.
inline std::uint8_t PaddingMark(std::size_t storedRow, std::size_t offset) {
  return static_cast<std::uint8_t>(0xA5 ^ (storedRow * 16 + offset));
}

struct Bgr {
  std::uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};

// Header, no colour table, rows bottom-up with every padding byte marked; pixel
// (x, y), y from the top, is `colour(x, y)`.
template <typename Colour>
std::vector<std::uint8_t> MakeDib(std::int32_t width, std::int32_t height, Colour colour) {
  const std::size_t stride = Dib24Stride(width);
  std::vector<std::uint8_t> dib(kDibHeaderSize + stride * static_cast<std::size_t>(height));
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(dib.data() + at, &v, 4); };
  put32(0, kDibHeaderSize);
  put32(4, static_cast<std::uint32_t>(width));
  put32(8, static_cast<std::uint32_t>(height));
  dib[12] = 1;
  dib[14] = 24;
  put32(20, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height)));
  for (std::int32_t y = 0; y < height; ++y) {
    std::uint8_t* row = dib.data() + kDibHeaderSize + static_cast<std::size_t>(height - 1 - y) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      const Bgr c = colour(x, y);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
    const std::size_t stored = static_cast<std::size_t>(height - 1 - y);
    for (std::size_t i = 3 * static_cast<std::size_t>(width); i < stride; ++i) row[i] = PaddingMark(stored, i);
  }
  return dib;
}

// A picture with every kind of colour: pseudo-random but the same on every run.
inline Bgr NoisyColour(std::int32_t x, std::int32_t y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
}

// Pixel (x, y) from the top of a bitmap.
inline Bgr PixelAt(const ToolkitBitmap& b, std::int32_t x, std::int32_t y) {
  const std::uint8_t* p = b.Row(b.height - 1 - y) + 3 * x;
  return {p[0], p[1], p[2]};
}

inline ToolkitBitmap BitmapOf(const std::vector<std::uint8_t>& dib) {
  ToolkitBitmap b;
  BitmapFromDib(b, dib.data(), dib.size());
  return b;
}

// Every padding byte of every row still holds the mark.
inline bool PaddingIntact(const ToolkitBitmap& b) {
  for (std::int32_t y = 0; y < b.height; ++y) {
    for (std::size_t i = b.PixelBytes(); i < b.stride; ++i) {
      if (b.Row(y)[i] != PaddingMark(static_cast<std::size_t>(y), i)) return false;
    }
  }
  return true;
}
