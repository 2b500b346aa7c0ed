// The token coder: chosen tokens and bytes for known coefficient sets, and for random blocks
// that the bytes read back to the same coefficients within the decoder's limits.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "stream_walker.h"
#include "zr_tokens.h"

namespace camsim {
namespace {

using Coefficients = std::array<std::int16_t, 64>;

Coefficients Sparse(const std::map<int, int>& values) {
  Coefficients c{};
  for (const auto& [k, v] : values) c[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(v);
  return c;
}

std::vector<std::uint8_t> Coded(int blockNumber, const Coefficients& c) {
  std::vector<std::uint8_t> out;
  AppendCodedBlock(blockNumber, ChooseTokens(c), out);
  return out;
}

struct TokenCase {
  const char* name;
  int block;
  std::map<int, int> values;
  std::vector<std::uint8_t> bytes;
};

TEST(TokenCoder, ChoosesShortestTokensAndBytes) {
  const std::vector<TokenCase> cases = {
      // Block 0 with no tokens sets a free header bit so the header is not zero.
      {"empty block 0", 0, {}, {0x08, 0x00}},
      {"empty colour block", 4, {}, {0x04, 0x00}},
      // pair, single, pair, single, long: six bytes, two shorter than singles for all.
      {"mixed tokens", 0, {{1, -3}, {2, 5}, {3, 2}, {4, 2}, {5, 3}, {6, 255}},
       {0x10, 0x85, 0x45, 0x92, 0xC3, 0x21, 0x7F, 0x00}},
      {"lone DC single", 1, {{0, 31}}, {0x21, 0x1F, 0x00}},
      {"DC just past a single", 1, {{0, 32}}, {0x31, 0x20, 0x20, 0x00}},
      {"most negative single", 2, {{0, -32}}, {0x22, 0x20, 0x00}},
      {"12-bit extremes", 3, {{0, -2048}, {1, 2047}}, {0x33, 0xF0, 0x80, 0x2F, 0x7F, 0x00}},
      {"value clamped to 12 bits", 3, {{0, 5000}}, {0x33, 0x2F, 0x7F, 0x00}},
      // A jump, then a single: a position token carries the new k.
      {"last position single", 1, {{63, 5}}, {0x01, 0xBF, 0x05, 0x00}},
      // A pair at 62 reaches 63; its second value lands on 63.
      {"last position pair", 0, {{63, 1}}, {0x08, 0x7E, 0x01, 0x00}},
      // Small values on neighbours go in pairs; zeros between them ride along.
      {"pairs with a zero", 5, {{0, 1}, {1, -1}, {3, 3}}, {0x15, 0x4F, 0x03, 0x00}},
      // A long run of zeros is jumped over rather than paired through.
      {"jump over zeros", 4, {{0, 1}, {40, -1}}, {0x14, 0x08, 0x67, 0x07, 0x00}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(Coded(c.block, Sparse(c.values)), c.bytes) << c.name;
  }
}

TEST(TokenCoder, RandomBlocksReadBackWithinDecoderLimits) {
  std::mt19937 rng(1234);
  // Densities from sparse to full, magnitudes from pair range to the 12-bit limits.
  for (int trial = 0; trial < 4000; ++trial) {
    const int density = 1 + trial % 8;
    const int magnitude = std::array{3, 31, 200, 2047}[static_cast<std::size_t>(trial % 4)];
    std::uniform_int_distribution<int> value(-magnitude - 1, magnitude);
    std::uniform_int_distribution<int> pick(0, 7);
    Coefficients c{};
    for (auto& v : c) v = pick(rng) < density ? static_cast<std::int16_t>(value(rng)) : std::int16_t{0};

    std::vector<std::uint8_t> bytes = Coded(trial % 8, c);
    test::WalkedBlock block;
    ASSERT_TRUE(test::WalkBlock(bytes, 0, block)) << "trial " << trial;
    EXPECT_EQ(block.length, bytes.size());
    for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(block.coefficients[k], c[k]) << "trial " << trial << " k " << k;
    // Only the terminator is zero; the coding never exceeds one byte per coefficient plus jumps
    // and never the worst case of 64 two-byte tokens.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) ASSERT_NE(bytes[i], 0) << "trial " << trial;
    EXPECT_LE(bytes.size(), 130U);
  }
}

TEST(TokenCoder, NoCodingIsShorterThanChosen) {
  // Against a plain greedy coder (jump to each non-zero value, single or long): never longer.
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> value(-40, 40);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int trial = 0; trial < 2000; ++trial) {
    Coefficients c{};
    for (auto& v : c) v = pick(rng) == 0 ? static_cast<std::int16_t>(value(rng)) : std::int16_t{0};
    std::size_t greedy = 0;
    int k = 0;
    for (int i = 0; i < 64; ++i) {
      if (c[static_cast<std::size_t>(i)] == 0) continue;
      if (i != k) ++greedy;
      greedy += (c[static_cast<std::size_t>(i)] >= -32 && c[static_cast<std::size_t>(i)] <= 31) ? 1 : 2;
      k = i + 1;
    }
    EXPECT_LE(TokenBytes(ChooseTokens(c)), greedy) << "trial " << trial;
  }
}

TEST(TokenCoder, RepeatBlockCarriesItsNumber) {
  std::vector<std::uint8_t> out;
  AppendRepeatBlock(5, out);
  AppendRepeatBlock(0, out);
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0], 0xC5);
  EXPECT_EQ(out[2], 0xC0);
  EXPECT_NE(out[1], 0);
  EXPECT_NE(out[3], 0);
}

}  // namespace
}  // namespace camsim
