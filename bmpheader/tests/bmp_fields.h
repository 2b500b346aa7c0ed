// Reads little-endian fields out of a composed bitmap header, for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::uint32_t Field32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

inline std::uint16_t Field16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
