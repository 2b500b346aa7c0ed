// Reads an encoded stream back the way the format defines it, independently of the encoder,
// so tests can check what the encoder wrote.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace camsim::test {

struct WalkedBlock {
  int number = 0;    // bits 0-2 of the header
  bool repeat = false;
  std::array<int, 64> coefficients{};
  std::size_t offset = 0;  // of the header byte
  std::size_t length = 0;  // bytes including the terminator
};

struct WalkedMacroblock {
  int number = 0;
  std::vector<WalkedBlock> blocks;
};

inline int SignExtend(int value, int bits) {
  const int sign = 1 << (bits - 1);
  return (value & (sign - 1)) - (value & sign);
}

// Decodes one block's tokens; returns false when the bytes break the format's limits.
inline bool WalkBlock(std::span<const std::uint8_t> s, std::size_t at, WalkedBlock& block) {
  if (at >= s.size()) return false;
  const std::uint8_t header = s[at];
  block.offset = at;
  block.number = header & 7;
  if ((header & 0xC0) == 0xC0) {
    block.repeat = true;
    block.length = 2;
    return at + 2 <= s.size();
  }
  int type = (header >> 4) & 3;
  std::size_t off = 1;
  int k = 0;
  while (true) {
    if (at + off >= s.size()) return false;
    const std::uint8_t b = s[at + off];
    if (b == 0) break;
    if (k >= 64 || off >= 128) return false;  // the decoder would stop early: the coding is wrong
    switch (type) {
      case 0: k = b & 0x3F; ++off; break;
      case 1:
        block.coefficients[static_cast<std::size_t>(k)] = SignExtend((b >> 3) & 7, 3);
        if (k + 1 < 64) block.coefficients[static_cast<std::size_t>(k + 1)] = SignExtend(b & 7, 3);
        k += 2;
        ++off;
        break;
      case 2: block.coefficients[static_cast<std::size_t>(k++)] = SignExtend(b & 0x3F, 6); ++off; break;
      default:
        if (at + off + 1 >= s.size()) return false;
        block.coefficients[static_cast<std::size_t>(k++)] =
            SignExtend(((b & 0x1F) << 7) | (s[at + off + 1] & 0x7F), 12);
        off += 2;
        break;
    }
    type = b >> 6;
  }
  block.length = off + 1;
  return true;
}

// Walks every macroblock; returns false on a format error.
inline bool WalkStream(std::span<const std::uint8_t> s, int macroblocks, int blocksPerMacroblock,
                       std::vector<WalkedMacroblock>& out) {
  std::size_t at = 6;
  for (int m = 0; m < macroblocks; ++m) {
    if (at + 3 > s.size()) return false;
    WalkedMacroblock mb;
    mb.number = ((s[at] & 0x1F) << 7) | (s[at + 1] & 0x7F);
    at += 3;
    for (int b = 0; b < blocksPerMacroblock; ++b) {
      WalkedBlock block;
      if (!WalkBlock(s, at, block)) return false;
      at += block.length;
      mb.blocks.push_back(block);
    }
    out.push_back(std::move(mb));
  }
  return at == s.size();
}

}  // namespace camsim::test
