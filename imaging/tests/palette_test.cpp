// Palettes as real GDI palette objects and palette entries in memory.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hbapi.h"
#include "test_util.h"

namespace {

using Table = std::array<BYTE, 256>;

// Reads palettes back from GDI and compares chosen entries with expected colours and flags.
// Entries turns a palette handle into a vector, empty if the handle cannot be queried, and
// ExpectEntries checks samples of such a vector or of a plain entry array. Creation is tested
// first, then index order, then changes made in place, where each step works on the result of the
// one before.
std::vector<PALETTEENTRY> Entries(HPALETTE p) {
  WORD count = 0;
  if (GetObjectA(p, sizeof count, &count) == 0) return {};
  std::vector<PALETTEENTRY> e(count);
  GetPaletteEntries(p, 0, count, e.data());
  return e;
}

struct Entry {
  int index;
  BYTE r, g, b, flags;
};

void ExpectEntries(const std::vector<PALETTEENTRY>& e, std::initializer_list<Entry> expected, const char* what) {
  for (const Entry& x : expected) {
    // Checked before the access. A negative index becomes huge in the cast and fails here too. The
    // assertion leaves only this helper, not the calling test.
    ASSERT_LT(static_cast<std::size_t>(x.index), e.size()) << what;
    const PALETTEENTRY& p = e[static_cast<std::size_t>(x.index)];
    EXPECT_EQ(p.peRed, x.r) << what << " entry " << x.index;
    EXPECT_EQ(p.peGreen, x.g) << what << " entry " << x.index;
    EXPECT_EQ(p.peBlue, x.b) << what << " entry " << x.index;
    EXPECT_EQ(p.peFlags, x.flags) << what << " entry " << x.index;
  }
}

TEST(PaletteObjects, CreatedPalettesHoldTheirEntries) {
  struct Case {
    const char* what;
    HPALETTE palette;
    std::size_t count;
    std::initializer_list<Entry> samples;
  };
  // The cases below hold plain handles taken with get(), so these wrappers have to live until the
  // loop is done.
  const hbtest::Palette p332(hbPaletteCreate332(0)), c8(hbPaletteCreateC8(0)), c4(hbPaletteCreateC4()),
      g4(hbPaletteCreateG4(0)), g8(hbPaletteCreateG8(0)), g8i(hbPaletteCreateG8(1)), bw(hbPaletteCreateBW(0)),
      wb(hbPaletteCreateBW(1));
  // In 3-3-2, index 0xC5 is 110 001 01 in bits: red 6 x 32 + 28 = 220, green 1 x 32 + 28 = 60,
  // blue 1 x 64 + 28 = 92. The 16 greys step by 17, so entry 15 reaches 255.
  const Case cases[] = {
      {"3-3-2", p332.get(), 256, {{0, 28, 28, 28, 4}, {255, 252, 252, 220, 4}, {0xC5, 220, 60, 92, 4}}},
      {"6x6x6", c8.get(), 256,
       {{0, 0, 0, 0, 0}, {9, 166, 202, 240, 0}, {10, 51, 0, 0, 0}, {15, 0, 51, 0, 0}, {223, 204, 255, 255, 0},
        {224, 16, 16, 16, 0}, {238, 240, 240, 240, 0}, {239, 192, 0, 0, 0}, {245, 164, 200, 240, 0},
        {246, 255, 251, 240, 0}, {255, 255, 255, 255, 0}}},
      {"16 colours", c4.get(), 16, {{7, 128, 128, 128, 0}, {8, 192, 192, 192, 0}, {15, 255, 255, 255, 0}}},
      {"16 greys", g4.get(), 16, {{0, 0, 0, 0, 0}, {1, 17, 17, 17, 0}, {15, 255, 255, 255, 0}}},
      {"256 greys", g8.get(), 256, {{0, 0, 0, 0, 0}, {77, 77, 77, 77, 0}, {255, 255, 255, 255, 0}}},
      {"256 greys inverted", g8i.get(), 256, {{0, 255, 255, 255, 0}, {255, 0, 0, 0, 0}}},
      {"black and white", bw.get(), 2, {{0, 0, 0, 0, 0}, {1, 255, 255, 255, 0}}},
      {"white and black", wb.get(), 2, {{0, 255, 255, 255, 0}, {1, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.palette, nullptr) << c.what;
    EXPECT_EQ(GetObjectType(c.palette), static_cast<DWORD>(OBJ_PAL)) << c.what;
    const auto e = Entries(c.palette);
    EXPECT_EQ(e.size(), c.count) << c.what;
    ExpectEntries(e, c.samples, c.what);
  }
}

TEST(PaletteObjects, ThreeThreeTwoMatchesThePixelIndex) {
  const hbtest::Palette p(hbPaletteCreate332(0));
  const auto e = Entries(p.get());
  ASSERT_EQ(e.size(), 256u);
  for (int n = 0; n < 256; ++n) {
    BYTE index = 0;
    // Red comes first, the order hbRgb2Index expects. Entry 0xC5 holds 220, 60, 92, whose top 3, 3
    // and 2 bits are 6, 1 and 1, giving 0xC5 again.
    const BYTE rgb[3] = {e[n].peRed, e[n].peGreen, e[n].peBlue};
    hbRgb2Index(&index, rgb, 1);
    ASSERT_EQ(index, n) << "entry " << n << " maps back to itself";
  }
}

TEST(PaletteObjects, SixCubeHasEveryLevelOnceWithoutBlackAndWhite) {
  const hbtest::Palette p(hbPaletteCreateC8(0));
  const auto e = Entries(p.get());
  ASSERT_EQ(e.size(), 256u);
  int cube = 0;
  // The cube has 6 x 6 x 6 = 216 colours. Without black and white, 214 remain, at indexes 10 to
  // 223.
  for (int i = 10; i < 224; ++i) {
    const int r = e[i].peRed, g = e[i].peGreen, b = e[i].peBlue;
    ASSERT_TRUE(r % 51 == 0 && g % 51 == 0 && b % 51 == 0) << i;
    // Red changes fastest, then green, then blue. As black is left out, positions are one behind
    // the cube number: index 10 is cube colour 1 (51, 0, 0), and index 223 is 214 = 5 x 36 + 5 x 6
    // + 4.
    ASSERT_EQ(i - 10 + ((r | g | b) != 0 ? 1 : 0), (b / 51) * 36 + (g / 51) * 6 + r / 51) << "order at " << i;
    ++cube;
  }
  EXPECT_EQ(cube, 214);
}

TEST(PaletteObjects, InPlaceChangesCloneAndCreate) {
  const PALETTEENTRY start[3] = {{10, 20, 30, 0}, {200, 100, 0, PC_NOCOLLAPSE}, {255, 128, 127, 0}};
  const hbtest::Palette p(hbPaletteCreate(start, 3));
  ASSERT_NE(p, nullptr);
  // Cloned before the changes, so a clone sharing the same GDI object would show them at the end.
  const hbtest::Palette clone(hbPaletteClone(p.get()));
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone.get(), p.get());

  EXPECT_EQ(hbPaletteInvert(p.get()), 0);
  ExpectEntries(Entries(p.get()), {{0, 245, 235, 225, 0}, {1, 55, 155, 255, PC_NOCOLLAPSE}}, "inverted");
  Table half{};
  for (int v = 0; v < 256; ++v) half[v] = static_cast<BYTE>(v / 2);
  // Works on the inverted values: 10 became 245 and now 245 / 2 = 122. Flags are not mapped.
  EXPECT_EQ(hbPaletteXlat(p.get(), half.data()), 0);
  ExpectEntries(Entries(p.get()), {{0, 122, 117, 112, 0}, {2, 0, 63, 64, 0}}, "halved");
  ExpectEntries(Entries(clone.get()), {{0, 10, 20, 30, 0}, {1, 200, 100, 0, PC_NOCOLLAPSE}, {2, 255, 128, 127, 0}},
                "the clone keeps the original entries");
}

TEST(PaletteEntries, InvertMapAndThreshold) {
  PALETTEENTRY e[2] = {{0, 127, 128, 7}, {255, 1, 200, 0}};
  // Values from 128 up become 255 and lower ones 0, so 127 and 128 fall on different sides.
  EXPECT_EQ(hbPaletteEntryThreshold(e, 2, 128), 0);
  ExpectEntries({e, e + 2}, {{0, 0, 0, 255, 7}, {1, 255, 0, 255, 0}}, "threshold");
  // A count of 1 leaves the second entry as it was.
  EXPECT_EQ(hbPaletteEntryInvert(e, 1), 0);
  ExpectEntries({e, e + 2}, {{0, 255, 255, 0, 7}, {1, 255, 0, 255, 0}}, "first inverted");
  Table plusOne{};
  // The cast wraps 255 to 0, so the table has a valid byte for the top value as well.
  for (int v = 0; v < 256; ++v) plusOne[v] = static_cast<BYTE>(v + 1);
  EXPECT_EQ(hbPaletteEntryXlat(e, 2, plusOne.data()), 0);
  ExpectEntries({e, e + 2}, {{0, 0, 0, 1, 7}, {1, 0, 1, 0, 0}}, "mapped");
}

}  // namespace
