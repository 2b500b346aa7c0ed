// Token decoding, dequantisation, quality tables and block placement.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "decmp_internal.h"

namespace {

struct SignTables {
  std::int16_t t[3][256];
  SignTables() { decmp::BuildSignExt(t); }
};

struct RldCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint32_t avail;  // 0: all bytes
  std::uint32_t length;
  std::vector<std::pair<int, int>> coefficients;  // position, value; all others 0
};

class RldTest : public testing::TestWithParam<RldCase> {};

TEST_P(RldTest, DecodesTokens) {
  const RldCase& c = GetParam();
  static const SignTables sign;
  std::array<std::int16_t, 64> coef{};
  const std::uint32_t avail = c.avail != 0 ? c.avail : static_cast<std::uint32_t>(c.bytes.size());
  EXPECT_EQ(Dcmp_RLD(c.bytes.data(), avail, sign.t, coef.data()), c.length);
  std::array<std::int16_t, 64> expected{};
  for (auto [k, v] : c.coefficients) {
    expected[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(v);
  }
  EXPECT_EQ(coef, expected);
}

std::vector<std::uint8_t> Runaway(std::size_t singles, std::vector<std::uint8_t> tail) {
  // Position token to 0, then single tokens that keep resetting the position so k stays low.
  std::vector<std::uint8_t> b = {0x00};  // header: first token is a position
  for (std::size_t i = 0; i < singles; ++i) {
    b.push_back(i % 2 == 0 ? 0x80 : 0x01);  // position 0 (next: single), single 1 (next: position)
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

const RldCase kRldCases[] = {
    {"Example", {0x10, 0x85, 0x45, 0x92, 0xC3, 0x21, 0x7F, 0x00}, 0, 7,
     {{1, -3}, {2, 5}, {3, 2}, {4, 2}, {5, 3}, {6, 255}}},
    // Position 62 (next pair), pair 1/2 at 62-63; position 63 then a pair: only 63 written.
    {"PairAt63", {0x00, 0x7F, 0x4A, 0x00}, 0, 3, {{63, 1}}},
    {"PairAt62", {0x00, 0x7E, 0x0A, 0x00}, 0, 3, {{62, 1}, {63, 2}}},
    // Single 5 at 0 and 6 at 1, position back to 0, single 7 overwrites.
    {"BackwardPosition", {0x20, 0x85, 0x06, 0x80, 0x07, 0x00}, 0, 5, {{0, 7}, {1, 6}}},
    {"NegativeLongIgnoresSpareBits", {0x30, 0x30, 0x81, 0x00}, 0, 3, {{0, -2047}}},
    // Reaching position 64 stops before the next token, zero or not.
    {"StopsAtPosition64", {0x00, 0xBF, 0x81, 0x05, 0x00}, 0, 3, {{63, 1}}},
    // No terminating zero: stops at the first token start at offset 128.
    {"RunawayEndsAt128", Runaway(127, {0x80, 0x80, 0x80}), 0, 128, {{0, 1}}},
    // A long token starting at 127 ends at 129.
    {"RunawayEndsAt129", Runaway(125, {0xC1, 0x81, 0x02, 0x80, 0x80}), 0, 129, {{0, 1}, {1, 130}}},
    // The data ends inside a block: never read past it.
    {"EndsWithData", {0x20, 0x85, 0x86}, 0, 3, {{0, 5}, {1, 6}}},
    {"LongTokenCut", {0x30, 0x01}, 0, 1, {}},
};

INSTANTIATE_TEST_SUITE_P(Tokens, RldTest, testing::ValuesIn(kRldCases),
                         [](const testing::TestParamInfo<RldCase>& p) { return p.param.name; });

TEST(DeQuant, KeepsTheLow16BitsOfEachProduct) {
  std::array<std::int16_t, 64> coef{};
  std::array<std::int16_t, 64> table{};
  table.fill(16);
  coef[0] = 2047;
  coef[1] = -2048;
  coef[2] = 3;
  table[0] = 99 * 16;  // 2047 * 1584 wraps
  Dcmp_DeQuant(coef.data(), table.data());
  EXPECT_EQ(coef[0], static_cast<std::int16_t>(static_cast<std::uint16_t>(2047 * 1584)));
  EXPECT_EQ(coef[1], -32768);
  EXPECT_EQ(coef[2], 48);
}

struct QualityCase {
  std::uint32_t quality;
  int from;
  int to;  // before the final x16
};

TEST(Quality, ScalesEveryEntryAndMultipliesBy16) {
  const QualityCase cases[] = {{0, 16, 8},  {1, 16, 12}, {2, 17, 16}, {3, 16, 20},  {4, 17, 25},
                               {5, 16, 28}, {6, 17, 33}, {7, 99, 221}, {8, 99, 1}, {9, 17, 17}};
  for (const QualityCase& c : cases) {
    std::int16_t base[64], out[64];
    std::fill(std::begin(base), std::end(base), static_cast<std::int16_t>(c.from));
    Dcmp_ScaleQuant(base, c.quality, out);
    EXPECT_EQ(out[0], c.to * 16) << "quality " << c.quality;
    EXPECT_EQ(out[63], c.to * 16) << "quality " << c.quality;
  }
  std::int16_t out[64];
  Dcmp_ScaleQuant(Qt55, 8, out);
  for (std::int16_t e : out) {
    EXPECT_EQ(e, 16);
  }
  Dcmp_ScaleQuant(Qt55, 0, out);
  EXPECT_EQ(out[0], 128);
}

struct PlacementFixture {
  DecmpExt ctx{};
  std::int16_t idx[3][64]{};
  std::vector<std::uint32_t> base;
  PlacementFixture(std::uint32_t w, std::uint32_t h, bool mirror, int blocksPerMB = 6) {
    ctx.DecodeWidth = w;
    ctx.DecodeHeight = h;
    ctx.MBx = w / 16;
    ctx.MBy = h / 16;
    ctx.BlocksPerMB = static_cast<std::int16_t>(blocksPerMB);
    ctx.Y.pIdxTab = idx[0];
    ctx.U.pIdxTab = idx[1];
    ctx.V.pIdxTab = idx[2];
    base.resize(ctx.MBx * ctx.MBy * static_cast<std::uint32_t>(blocksPerMB));
    decmp::BuildBlockBase(ctx, mirror, base.data());
    decmp::BuildRowOffsets(ctx, mirror);
  }
};

TEST(Placement, BlockBasesForWidth64) {
  const PlacementFixture plain(64, 32, false);
  EXPECT_EQ(std::vector<std::uint32_t>(plain.base.begin(), plain.base.begin() + 12),
            (std::vector<std::uint32_t>{0, 512, 8, 520, 0, 0, 16, 528, 24, 536, 8, 8}));
  EXPECT_EQ(plain.idx[0][8], 64);
  EXPECT_EQ(plain.idx[1][56], 7 * 32);
  // Second macroblock row starts 16 rows down.
  EXPECT_EQ(plain.base[4 * 6], 16u * 64);
  EXPECT_EQ(plain.base[4 * 6 + 4], 8u * 32);

  const PlacementFixture mirrored(64, 32, true);
  EXPECT_EQ(std::vector<std::uint32_t>(mirrored.base.begin(), mirrored.base.begin() + 6),
            (std::vector<std::uint32_t>{56, 568, 48, 560, 24, 24}));
  EXPECT_EQ(mirrored.base[3 * 6], 8u);  // last macroblock of the row lands at the left
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(mirrored.idx[0][8 * r], 64 * r + 7);
    EXPECT_EQ(mirrored.idx[2][8 * r], 32 * r + 7);
  }
}

TEST(Placement, ColourBlocksOf8And12BlockLayouts) {
  // 8 blocks: U and V planes 32 x 32, a component's two blocks over the top and bottom halves of
  // the macroblock. 12 blocks: planes 64 x 32, four blocks placed like the luminance blocks.
  struct Case {
    int blocks;
    bool mirror;
    std::vector<std::uint32_t> first, second;  // macroblocks 0 and 1
    std::uint32_t nextRowU;                      // U block 0 of macroblock 4 (second row)
    int chromaRow;                               // row offset of row 1 in U and V
  };
  const Case cases[] = {
      {8, false, {0, 512, 8, 520, 0, 256, 0, 256}, {16, 528, 24, 536, 8, 264, 8, 264}, 16 * 32, 32},
      {8, true, {56, 568, 48, 560, 24, 280, 24, 280}, {40, 552, 32, 544, 16, 272, 16, 272}, 16 * 32 + 24, 32 + 7},
      {12, false, {0, 512, 8, 520, 0, 512, 8, 520, 0, 512, 8, 520},
       {16, 528, 24, 536, 16, 528, 24, 536, 16, 528, 24, 536}, 16 * 64, 64},
      {12, true, {56, 568, 48, 560, 56, 568, 48, 560, 56, 568, 48, 560},
       {40, 552, 32, 544, 40, 552, 32, 544, 40, 552, 32, 544}, 16 * 64 + 56, 64 + 7},
  };
  for (const Case& c : cases) {
    const PlacementFixture f(64, 32, c.mirror, c.blocks);
    const auto n = static_cast<std::ptrdiff_t>(c.blocks);
    EXPECT_EQ(std::vector<std::uint32_t>(f.base.begin(), f.base.begin() + n), c.first) << c.blocks << " " << c.mirror;
    EXPECT_EQ(std::vector<std::uint32_t>(f.base.begin() + n, f.base.begin() + 2 * n), c.second)
        << c.blocks << " " << c.mirror;
    EXPECT_EQ(f.base[static_cast<std::size_t>(4 * n + 4)], c.nextRowU) << c.blocks << " " << c.mirror;
    EXPECT_EQ(f.idx[1][8], c.chromaRow) << c.blocks << " " << c.mirror;
    EXPECT_EQ(f.idx[2][8], c.chromaRow) << c.blocks << " " << c.mirror;
  }
}

TEST(SignExtension, TablesCoverEveryByte) {
  const SignTables s;
  EXPECT_EQ(s.t[0][0x07], -1);
  EXPECT_EQ(s.t[0][0x03], 3);
  EXPECT_EQ(s.t[1][0x20], -4);
  EXPECT_EQ(s.t[1][0xD8], 3);
  EXPECT_EQ(s.t[2][0x20], -32);
  EXPECT_EQ(s.t[2][0xDF], 31);
}

}  // namespace
