// Hand-built compressed pictures for the decoder tests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace decmp_test {

using Bytes = std::vector<std::uint8_t>;

// A block whose only coefficient is a DC value (12-bit long token); with quality 2 the
// luminance sample is 128 + 2 * dc, the colour-difference sample 128 + 2 * dc too (table 16).
inline Bytes DcBlock(int number, int dc) {
  const unsigned v = static_cast<unsigned>(dc) & 0xFFF;
  return {static_cast<std::uint8_t>(0x30 | number), static_cast<std::uint8_t>(0x80 | (v >> 7)),
          static_cast<std::uint8_t>(v & 0x7F), 0x00};
}
inline Bytes EmptyBlock(int number) { return {static_cast<std::uint8_t>(number), 0x00}; }
// A block of the given coefficients (position k, 12-bit value), each a position token and a long
// token (its spare bit 5 set, so the byte never reads as the end).
inline Bytes CoefficientBlock(int number, std::initializer_list<std::pair<int, int>> coefficients) {
  Bytes b = {static_cast<std::uint8_t>(number)};
  for (const auto& [k, value] : coefficients) {
    const unsigned v = static_cast<unsigned>(value) & 0xFFF;
    b.push_back(static_cast<std::uint8_t>(0xC0 | k));
    b.push_back(static_cast<std::uint8_t>(0x20 | v >> 7));
    b.push_back(static_cast<std::uint8_t>(v & 0x7F));
  }
  b.push_back(0x00);
  return b;
}
inline Bytes RepeatBlock(int number) { return {static_cast<std::uint8_t>(0xC0 | number), 0x5A}; }

// Frame header, then for every macroblock its header and the blocks `block(m, b)` gives.
inline Bytes Picture(int macroblocks, int blocksPerMB, const std::function<Bytes(int, int)>& block) {
  Bytes s = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  for (int m = 0; m < macroblocks; ++m) {
    s.push_back(static_cast<std::uint8_t>((m >> 7) & 0x1F));
    s.push_back(static_cast<std::uint8_t>(m & 0x7F));
    s.push_back(0x5A);
    for (int b = 0; b < blocksPerMB; ++b) {
      const Bytes blk = block(m, b);
      s.insert(s.end(), blk.begin(), blk.end());
    }
  }
  return s;
}

// The four-square picture: luminance blocks at 132, 136, 140, 144, neutral colour.
inline Bytes FourSquares(int macroblocks) {
  return Picture(macroblocks, 6, [](int, int b) { return b < 4 ? DcBlock(b, 2 * (b + 1)) : EmptyBlock(b); });
}

// Transport form: 8-byte units, a filler unit after every `fillerEvery` units, an end unit.
inline Bytes Transport(const Bytes& stream, std::size_t fillerEvery) {
  Bytes padded = stream;
  while (padded.size() % 8 != 0) {
    padded.push_back(0x00);
  }
  Bytes out;
  for (std::size_t off = 0, n = 0; off < padded.size(); off += 8, ++n) {
    if (fillerEvery > 0 && n % fillerEvery == fillerEvery - 1) {
      const Bytes filler = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
      out.insert(out.end(), filler.begin(), filler.end());
    }
    out.insert(out.end(), padded.begin() + static_cast<std::ptrdiff_t>(off),
               padded.begin() + static_cast<std::ptrdiff_t>(off + 8));
  }
  const Bytes end = {0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

}  // namespace decmp_test
