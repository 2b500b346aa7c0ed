/*
 * Checks the header arithmetic and the bytes it yields without a file or a Windows handle. A table
 * of formats goes through PlanHeader and ComposeHeader and is compared with literal sizes, so a
 * wrong formula can't agree with itself. Separate tests cover resolution, the colour table,
 * refusals and row padding. Field16 and Field32 read through at(), so a header that is too short
 * throws instead of being read past its end.
 */
#include "bmp_file_header.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bmp_fields.h"

namespace hbbmp {
namespace {

struct LayoutCase {
  const char* name;
  HeaderRequest request;
  std::uint32_t rowBytes, imageBytes, pixelOffset, fileBytes;
};

class HeaderLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// With an empty palette the colour table must still have its full length: at 8 bits b.size() is 54
// + 256 * 4 = 1078, the pixel offset.
TEST_P(HeaderLayoutTest, SizesAndFields) {
  const LayoutCase& c = GetParam();
  HeaderLayout layout;
  ASSERT_EQ(PlanHeader(c.request, layout), HeaderError::None);
  EXPECT_EQ(layout.rowBytes, c.rowBytes);
  EXPECT_EQ(layout.imageBytes, c.imageBytes);
  EXPECT_EQ(layout.pixelOffset, c.pixelOffset);
  EXPECT_EQ(layout.fileBytes, c.fileBytes);

  std::vector<std::uint8_t> b;
  ASSERT_EQ(ComposeHeader(c.request, {}, b), HeaderError::None);
  ASSERT_EQ(b.size(), c.pixelOffset);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(Field32(b, 2), c.fileBytes);
  EXPECT_EQ(Field32(b, 6), 0u);
  EXPECT_EQ(Field32(b, 10), c.pixelOffset);
  EXPECT_EQ(Field32(b, 14), 40u);
  // Read back as signed, since a top-down height of -2 is stored as 0xFFFFFFFE.
  EXPECT_EQ(static_cast<std::int32_t>(Field32(b, 18)), c.request.width);
  EXPECT_EQ(static_cast<std::int32_t>(Field32(b, 22)), c.request.height);
  EXPECT_EQ(Field16(b, 26), 1u);
  EXPECT_EQ(Field16(b, 28), c.request.bitsPerPixel);
  EXPECT_EQ(Field32(b, 30), 0u);
  EXPECT_EQ(Field32(b, 34), c.imageBytes);
  EXPECT_EQ(Field32(b, 46), 0u);
  EXPECT_EQ(Field32(b, 50), 0u);
}

// mono33 shows both roundings: 33 bits need 5 bytes, padded to 8, so two rows take 16; the offset
// is 54 + 2 * 4 = 62 and the file 78 bytes.
INSTANTIATE_TEST_SUITE_P(
    Depths, HeaderLayoutTest,
    ::testing::Values(
        LayoutCase{"rgb640x480", {640, 480, 300, 300, 24}, 1920, 921600, 54, 921654},
        LayoutCase{"grey256", {640, 480, 300, 300, 8}, 640, 307200, 1078, 308278},
        LayoutCase{"rgb3wide", {3, 2, 0, 0, 24}, 12, 24, 54, 78},
        LayoutCase{"mono1", {1, 1, 72, 72, 1}, 4, 4, 62, 66},
        LayoutCase{"mono33", {33, 2, 72, 72, 1}, 8, 16, 62, 78},
        LayoutCase{"nibble5", {5, 3, 72, 72, 4}, 4, 12, 118, 130},
        LayoutCase{"rgb555", {3, 2, 72, 72, 16}, 8, 16, 54, 70},
        LayoutCase{"bgrx", {3, 2, 72, 72, 32}, 12, 24, 54, 78},
        LayoutCase{"topDown", {3, -2, 72, 72, 24}, 12, 24, 54, 78}),
    [](const auto& p) { return std::string(p.param.name); });

// 300 / 0.0254 is 11811.02 and 72 / 0.0254 is 2834.6, so the second value shows the truncation.
// Unequal inputs would expose swapped x and y fields.
TEST(HeaderLayout, ResolutionIsPixelsPerMetre) {
  std::vector<std::uint8_t> b;
  ASSERT_EQ(ComposeHeader({640, 480, 300, 72, 24}, {}, b), HeaderError::None);
  EXPECT_EQ(Field32(b, 38), 11811u);
  EXPECT_EQ(Field32(b, 42), 2834u);
}

TEST(HeaderLayout, HighResolutionsKeepTheirFullValue) {
  // 2000 dpi is 78740 pixels per metre, more than a 16-bit field holds.
  EXPECT_EQ(PixelsPerMetre(2000), 78740);
  EXPECT_EQ(PixelsPerMetre(0), 0);
  EXPECT_EQ(PixelsPerMetre(1), 39);
  EXPECT_EQ(PixelsPerMetre(std::numeric_limits<int>::max()), std::numeric_limits<std::int32_t>::max());
}

// Entry 200 has red 200, green 55 and blue 100, and lands at 54 + 800 = 854 as 100, 55, 200, 0.
TEST(HeaderLayout, ColourTableIsBlueGreenRedZero) {
  std::vector<PaletteColour> palette(256);
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                  static_cast<std::uint8_t>(i / 2), 0x5A};
  }
  std::vector<std::uint8_t> b;
  ASSERT_EQ(ComposeHeader({4, 4, 300, 300, 8}, palette, b), HeaderError::None);
  ASSERT_EQ(b.size(), 1078u);
  for (int i = 0; i < 256; ++i) {
    const std::size_t at = 54 + 4 * static_cast<std::size_t>(i);
    ASSERT_EQ(b[at], palette[i].blue) << i;
    ASSERT_EQ(b[at + 1], palette[i].green) << i;
    ASSERT_EQ(b[at + 2], palette[i].red) << i;
    ASSERT_EQ(b[at + 3], 0) << "flags must not leak into the reserved byte, entry " << i;
  }
}

TEST(HeaderLayout, ShortPaletteLeavesTheRestBlack) {
  const std::vector<PaletteColour> palette{{255, 255, 255, 0}, {10, 20, 30, 0}};
  std::vector<std::uint8_t> b;
  ASSERT_EQ(ComposeHeader({4, 4, 0, 0, 4}, palette, b), HeaderError::None);
  ASSERT_EQ(b.size(), 54u + 64u);
  EXPECT_EQ(Field32(b, 58), 0x000A141Eu);  // entry 1: blue 30, green 20, red 10
  // At 4 bits the table has 16 entries; entries 2 to 15 start at 54 + 2 * 4 = 62.
  for (std::size_t at = 62; at < b.size(); ++at) EXPECT_EQ(b[at], 0) << at;
}

// Each case has one fault. 65536 x 65536 at 24 bits needs 3 * 2^32 bytes, which a 32-bit product
// would wrap to 0, and the smallest int as height has a magnitude that an int can't hold.
TEST(HeaderLayout, RefusesWhatABitmapFileCannotHold) {
  struct Bad {
    HeaderRequest request;
    HeaderError error;
  };
  const Bad cases[] = {
      {{0, 4, 72, 72, 24}, HeaderError::BadSize},
      {{-4, 4, 72, 72, 24}, HeaderError::BadSize},
      {{4, 0, 72, 72, 24}, HeaderError::BadSize},
      {{4, 4, 72, 72, 0}, HeaderError::BadDepth},
      {{4, 4, 72, 72, 2}, HeaderError::BadDepth},
      {{4, 4, 72, 72, 12}, HeaderError::BadDepth},
      {{4, 4, 72, 72, 64}, HeaderError::BadDepth},
      {{4, 4, -1, 72, 24}, HeaderError::BadResolution},
      {{4, 4, 72, -300, 24}, HeaderError::BadResolution},
      {{65536, 65536, 72, 72, 24}, HeaderError::TooLarge},
      {{std::numeric_limits<int>::max(), 1, 72, 72, 32}, HeaderError::TooLarge},
      {{1, std::numeric_limits<int>::min(), 72, 72, 24}, HeaderError::TooLarge},
  };
  for (const Bad& c : cases) {
    std::vector<std::uint8_t> b;
    EXPECT_EQ(ComposeHeader(c.request, {}, b), c.error)
        << c.request.width << "x" << c.request.height << " at " << c.request.bitsPerPixel;
    // A refusal must come before the first byte is appended.
    EXPECT_TRUE(b.empty());
  }
}

// A row rounds up twice, from bits to bytes and then to the alignment: 9 one-bit pixels take 2
// bytes with no padding. Aligning 5 bytes to 3 gives 6, which a mask made for powers of two would
// get wrong.
TEST(RowBytes, EveryAlignment) {
  struct Row {
    std::uint32_t width, bits, align, bytes;
  };
  const Row rows[] = {
      {3, 24, 4, 12}, {4, 24, 4, 12}, {5, 8, 4, 8},   {1, 1, 4, 4},  {32, 1, 4, 4},
      {33, 1, 4, 8},  {3, 24, 0, 9},  {3, 24, 1, 9},  {9, 1, 1, 2},  {3, 8, 2, 4},
      {4, 8, 2, 4},   {1, 4, 2, 2},   {5, 8, 8, 8},   {9, 8, 8, 16}, {5, 8, 3, 6},
      {0, 24, 4, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RowBytes(r.width, r.bits, r.align), r.bytes)
        << r.width << " px at " << r.bits << " bits, align " << r.align;
  }
  EXPECT_EQ(RowBytes(0xFFFFFFFFu, 32, 4), 0u) << "overflow must not wrap";
}

}  // namespace
}  // namespace hbbmp
