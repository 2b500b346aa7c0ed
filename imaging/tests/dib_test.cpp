// Packed DIBs: creation, accessors and whole-picture operations on real global memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hbapi.h"
#include "test_util.h"

namespace {

using hbtest::Global;
using hbtest::Locked;

// Each case is worked out by hand, so the accessors are checked against fixed numbers and not
// against each other. A block is a 40-byte header, four bytes for each colour, then rows padded to
// a multiple of four bytes. For 33 x 2 at 1 bit, 33 bits need 5 bytes, the stride becomes 8, and
// the block is 40 + 8 + 16 = 64 bytes.
TEST(DibCreate, SizesHeadersAndColourTables) {
  struct Case {
    LONG width, height;
    WORD bits;
    SIZE_T blockBytes;
    DWORD stride, imageRow, colours;
  };
  const Case cases[] = {
      {640, 480, 24, 921640, 1920, 1920, 0},
      {3, 2, 8, 40 + 1024 + 8, 4, 3, 256},
      {1, 1, 1, 40 + 8 + 4, 4, 1, 2},
      {5, 3, 4, 40 + 64 + 12, 4, 3, 16},
      {33, 2, 1, 40 + 8 + 16, 8, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bits);
    const Global dib(hbDibCreate(c.width, c.height, c.bits, nullptr));
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(GlobalSize(dib.get()), c.blockBytes);
    const Locked l(dib.get());
    BITMAPINFOHEADER* h = l.header();
    EXPECT_EQ(h->biSize, 40u);
    EXPECT_EQ(h->biWidth, c.width);
    EXPECT_EQ(h->biHeight, c.height);
    EXPECT_EQ(h->biPlanes, 1);
    EXPECT_EQ(h->biBitCount, c.bits);
    EXPECT_EQ(h->biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(h->biSizeImage, c.stride * static_cast<DWORD>(c.height));
    EXPECT_EQ(h->biClrUsed, c.colours);
    EXPECT_EQ(h->biXPelsPerMeter, 0);
    EXPECT_EQ(h->biClrImportant, 0u);

    EXPECT_EQ(hbDibBitCount(h), c.bits);
    EXPECT_EQ(hbDibNumColors(h), c.colours);
    EXPECT_EQ(hbDibPaletteSize(h), 4 * c.colours);
    EXPECT_EQ(hbDibBitmapInfoSize(h), 40 + 4 * c.colours);
    EXPECT_EQ(hbDibWidth(h), c.width);
    EXPECT_EQ(hbDibHeight(h), c.height);
    EXPECT_EQ(hbDibRowSize(h), c.stride);
    EXPECT_EQ(hbCalcDibRowSize(c.width, c.bits), c.stride);
    EXPECT_EQ(hbDibImgRowSize(h), c.imageRow);
    EXPECT_EQ(hbDibSize(h), c.stride * static_cast<DWORD>(c.height));
    // The pixels follow the colour table directly, so a 24-bit picture, which has no table, starts
    // its pixels at offset 40.
    EXPECT_EQ(hbDibBitsAddr(h), l.bytes() + 40 + 4 * c.colours);
    // Rows are numbered from the top but stored bottom up. Row 0 is therefore the last one in
    // memory, and row height - 1 sits at the start of the pixels.
    EXPECT_EQ(hbDibRowAddr(h, 0), l.bytes() + 40 + 4 * c.colours + (c.height - 1) * c.stride);
    EXPECT_EQ(hbDibRowAddr(h, c.height - 1), hbDibBitsAddr(h));

    // Colour table of palette indices: 0, 1, 2 ... as 16-bit numbers, the rest zero.
    const BYTE* table = l.bytes() + 40;
    // Each index takes two bytes of a table that reserves four for each colour, so the numbers
    // fill only its first half: 512 of 1024 bytes at 8 bits.
    for (DWORD i = 0; i < c.colours; ++i) {
      ASSERT_EQ(table[2 * i] | table[2 * i + 1] << 8, static_cast<int>(i)) << "index " << i;
    }
    // The range runs from the end of the 16-bit numbers to the end of the block. The cast gives
    // both iterators the same type, which std::all_of needs.
    EXPECT_TRUE(std::all_of(table + 2 * c.colours, static_cast<const BYTE*>(l.bytes() + c.blockBytes), [](BYTE b) { return b == 0; }))
        << "the rest of the table and the pixels start zero";
  }
}

TEST(DibCreate, EightBitTableBeginsWithTheFirstIndices) {
  const Global dib(hbDibCreate(3, 2, 8, nullptr));
  const Locked l(dib.get());
  const BYTE expected[] = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(l.bytes() + 40, expected, sizeof expected), 0);
  // Index 255 is the last one, with its low byte at offset 510. Offset 512 is still inside the
  // table but past the numbers, so it has to be zero.
  EXPECT_EQ(l.bytes()[40 + 2 * 255], 0xFF);
  EXPECT_EQ(l.bytes()[40 + 2 * 256], 0x00);
}

TEST(DibCreate, PaletteEntriesBecomeBlueGreenRedZero) {
  PALETTEENTRY entries[16];
  for (int i = 0; i < 16; ++i) {
    // The three channels follow different formulas so that a swapped pair shows up: entry 2 is red
    // 32, green 253, blue 3. The flag is not zero, which lets the check of the fourth byte prove
    // that flags are not carried into the table.
    entries[i] = {static_cast<BYTE>(i * 16), static_cast<BYTE>(255 - i), static_cast<BYTE>(i + 1), PC_NOCOLLAPSE};
  }
  const hbtest::Palette pal(hbPaletteCreate(entries, 16));
  ASSERT_NE(pal, nullptr);
  const Global dib(hbDibCreate(2, 2, 4, pal.get()));
  ASSERT_NE(dib, nullptr);
  const Locked l(dib.get());
  for (int i = 0; i < 16; ++i) {
    // A PALETTEENTRY starts with red, while a colour-table entry starts with blue, so red is
    // expected at offset 2.
    const BYTE* q = l.bytes() + 40 + 4 * i;
    EXPECT_EQ(q[0], entries[i].peBlue) << i;
    EXPECT_EQ(q[1], entries[i].peGreen) << i;
    EXPECT_EQ(q[2], entries[i].peRed) << i;
    EXPECT_EQ(q[3], 0) << i;
  }
  // A palette shorter than the table fills its start; the rest stays black.
  const Global eight(hbDibCreate(2, 2, 8, pal.get()));
  ASSERT_NE(eight, nullptr);
  const Locked e(eight.get());
  EXPECT_EQ(e.bytes()[40 + 4 * 15 + 2], entries[15].peRed);
  // Entries 16 to 255 have no source in the 16-entry palette. With a palette given, the table
  // holds colours, so the unused part must not contain index numbers either.
  EXPECT_TRUE(std::all_of(e.bytes() + 40 + 4 * 16, e.bytes() + 40 + 4 * 256, [](BYTE b) { return b == 0; }));
}

TEST(DibCreate, RefusesWhatItCannotDescribe) {
  // A live GDI object of another type, so the last case tests the kind of the handle and not
  // merely whether it exists.
  const hbtest::Bitmap notPalette(CreateBitmap(1, 1, 1, 1, nullptr));
  struct Case {
    const char* what;
    LONG width, height;
    WORD bits;
    HPALETTE palette;
  };
  // In the size case a row takes 196608 bytes, and 65536 of them make exactly 3 * 2^32. Computed
  // in 32 bits this would wrap to 0 and look like a tiny picture.
  const Case cases[] = {
      {"16 bits", 4, 4, 16, nullptr},
      {"32 bits", 4, 4, 32, nullptr},
      {"2 bits", 4, 4, 2, nullptr},
      {"zero width", 0, 4, 8, nullptr},
      {"negative height", 4, -4, 8, nullptr},
      {"more than 4 GiB", 65536, 65536, 24, nullptr},
      {"not a palette", 4, 4, 8, reinterpret_cast<HPALETTE>(notPalette.get())},
  };
  for (const Case& c : cases) EXPECT_EQ(hbDibCreate(c.width, c.height, c.bits, c.palette), nullptr) << c.what;
}

TEST(DibAccessors, NumColorsFollowsClrUsedThenTheDepth) {
  struct Case {
    WORD bits;
    DWORD clrUsed, expected;
  };
  // A biClrUsed other than zero wins at every depth, even at 24 bits, as in {24, 7, 7}. With zero
  // the count comes from the depth: 2, 16 or 256 colours up to 8 bits, and none above.
  const Case cases[] = {{24, 0, 0}, {8, 16, 16}, {8, 0, 256}, {4, 0, 16}, {1, 0, 2}, {16, 0, 0}, {32, 0, 0}, {24, 7, 7}};
  for (const Case& c : cases) {
    BITMAPINFOHEADER h{};
    h.biBitCount = c.bits;
    h.biClrUsed = c.clrUsed;
    EXPECT_EQ(hbDibNumColors(&h), c.expected) << c.bits << " bits, biClrUsed " << c.clrUsed;
  }
}

TEST(DibAccessors, SizesBeyondThirtyTwoBitsAreZeroNotWrapped) {
  struct Case {
    LONG width, height;
    WORD bits;
    DWORD stride, imageRow, size;
  };
  // Zero stands for a result that does not fit a DWORD. Each value is judged alone: 40000 pixels
  // at 24 bits give a valid stride of 120000, but 40000 such rows need 4,800,000,000 bytes, above
  // the limit of 4,294,967,295. The last case, 2,700,000,000, fits a DWORD though not a signed
  // 32-bit number.
  const Case cases[] = {
      {0x7FFFFFFF, 1, 24, 0, 0, 0},            // 6 GiB rows
      {0x7FFFFFFF, 1, 8, 0x80000000, 0x7FFFFFFF, 0x80000000},
      {40000, 40000, 24, 120000, 120000, 0},   // 4.8 GB of rows
      {30000, 30000, 24, 90000, 90000, 2700000000u},
  };
  for (const Case& c : cases) {
    // The accessors compute from the header fields alone, so a bare header can describe pictures
    // far too large to allocate.
    BITMAPINFOHEADER h{};
    h.biWidth = c.width;
    h.biHeight = c.height;
    h.biBitCount = c.bits;
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bits);
    EXPECT_EQ(hbCalcDibRowSize(c.width, c.bits), c.stride);
    EXPECT_EQ(hbDibRowSize(&h), c.stride);
    EXPECT_EQ(hbDibImgRowSize(&h), c.imageRow);
    EXPECT_EQ(hbDibSize(&h), c.size);
  }
}

TEST(DibAccessors, RowsOutsideThePictureHaveNoAddress) {
  const Global dib(hbDibCreate(4, 3, 8, nullptr));
  const Locked l(dib.get());
  // The valid rows of this picture are 0 to 2, so -1 and 3 are the nearest values outside on
  // either side.
  EXPECT_EQ(hbDibRowAddr(l.header(), -1), nullptr);
  EXPECT_EQ(hbDibRowAddr(l.header(), 3), nullptr);
  EXPECT_NE(hbDibRowAddr(l.header(), 2), nullptr);
}

TEST(DibFlip, ExchangesRowsWithTheirPadding) {
  const Global dib = hbtest::Pattern24(3, 3);  // 9 pixel bytes in 12-byte rows
  {
    const Locked l(dib.get());
    // Different marks in the last padding byte of the top and bottom rows show whether whole
    // 12-byte rows are exchanged or only their 9 pixel bytes.
    l.row(0)[11] = 0xA1;
    l.row(2)[11] = 0xB2;
  }
  const auto before = hbtest::Snapshot(dib.get());
  ASSERT_EQ(hbDibFlip(dib.get()), 0);
  const auto after = hbtest::Snapshot(dib.get());
  const std::size_t bits = 40;
  for (int k = 0; k < 3; ++k) {
    // Row k in memory must now hold what row 2 - k held before. The middle row, k = 1, is compared
    // with itself and stays in place.
    EXPECT_TRUE(std::equal(after.begin() + bits + 12 * k, after.begin() + bits + 12 * (k + 1),
                           before.begin() + bits + 12 * (2 - k)))
        << "memory row " << k;
  }
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin())) << "header unchanged";
}

TEST(DibFlip, OneRowStaysAsItIs) {
  const Global dib = hbtest::Pattern24(5, 1);
  const auto before = hbtest::Snapshot(dib.get());
  // With a single row there is nothing to exchange, and that counts as success, not as an error.
  EXPECT_EQ(hbDibFlip(dib.get()), 0);
  EXPECT_EQ(hbtest::Snapshot(dib.get()), before);
}

TEST(DibShrinkV, SameHeightChangesNothing) {
  const Global dib = hbtest::Pattern24(5, 4);
  const auto before = hbtest::Snapshot(dib.get());
  EXPECT_EQ(hbDibShrinkV(dib.get(), 4), 0);
  EXPECT_EQ(hbtest::Snapshot(dib.get()), before);
}

TEST(DibShrinkV, KeepsTheTopRowsAndShrinksTheBlock) {
  const Global dib = hbtest::Pattern24(5, 4);  // 16-byte rows
  std::vector<std::vector<BYTE>> top;
  {
    const Locked l(dib.get());
    // The rows are copied out first because the call moves them. In a bottom-up picture the top
    // rows lie at the end of the pixels, so dropping two 16-byte rows below them shifts the kept
    // ones down by 32 bytes. The lock is confined to this scope so that it is gone before the
    // block is resized.
    for (LONG y = 0; y < 2; ++y) top.emplace_back(l.row(y), l.row(y) + 16);
  }
  ASSERT_EQ(hbDibShrinkV(dib.get(), 2), 0);
  // The caller goes on using the same handle, so the smaller block has to stay behind it: 40 + 2 *
  // 16 = 72 bytes.
  EXPECT_EQ(GlobalSize(dib.get()), 40u + 2 * 16);
  const Locked l(dib.get());
  EXPECT_EQ(l.header()->biHeight, 2);
  EXPECT_EQ(l.header()->biSizeImage, 32u);
  for (LONG y = 0; y < 2; ++y) EXPECT_TRUE(std::equal(top[y].begin(), top[y].end(), l.row(y))) << y;
}

TEST(DibShrinkV, RefusesHeightsItCannotKeep) {
  const Global dib = hbtest::Pattern24(5, 4);
  const auto before = hbtest::Snapshot(dib.get());
  // Zero and negative heights leave no picture, and 5 is the first height above the existing 4. A
  // refusal must leave the block untouched, which the snapshot confirms.
  for (LONG h : {0L, -1L, 5L}) EXPECT_EQ(hbDibShrinkV(dib.get(), h), -1) << h;
  EXPECT_EQ(hbtest::Snapshot(dib.get()), before);
}

TEST(DibInvert, ComplementsPixelsAndKeepsPadding) {
  const Global dib(hbDibCreate(1, 3, 24, nullptr));
  {
    const Locked l(dib.get());
    // One 24-bit pixel takes three bytes, so the fourth byte of each row, 0x5A, is padding. The
    // pixel bytes are complemented, for example 0x10 to 0xEF, while 0x5A has to survive.
    for (LONG y = 0; y < 3; ++y) std::memcpy(l.row(y), "\x10\x20\x30\x5A", 4);
  }
  ASSERT_EQ(hbDibInvert(dib.get()), 0);
  const Locked l(dib.get());
  for (LONG y = 0; y < 3; ++y) {
    EXPECT_EQ(l.row(y)[0], 0xEF);
    EXPECT_EQ(l.row(y)[1], 0xDF);
    EXPECT_EQ(l.row(y)[2], 0xCF);
    EXPECT_EQ(l.row(y)[3], 0x5A) << "padding of row " << y;
  }
}

// Pixels of a row as numbers, whatever the depth.
std::vector<unsigned> Pixels(const BYTE* row, LONG width, WORD bits) {
  std::vector<unsigned> out;
  for (LONG x = 0; x < width; ++x) {
    if (bits == 24) {
      // The three bytes are joined into one number with blue lowest, so a mirror that reverses
      // single bytes instead of whole pixels gives different values.
      out.push_back(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
    } else {
      const unsigned bit = static_cast<unsigned>(x) * bits;
      // The leftmost pixel sits in the highest bits of its byte. At 4 bits, pixel 1 starts at bit
      // 4, so the shift is 8 - 4 - 4 = 0 and the low half of the byte is taken. This works for 1,
      // 4 and 8 bits because a pixel of those depths never crosses a byte boundary.
      out.push_back((row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
    }
  }
  return out;
}

TEST(DibMirror, ReversesEveryRowAtEveryDepthAndKeepsPadding) {
  for (const WORD bits : {WORD{1}, WORD{4}, WORD{8}, WORD{24}}) {
    // The widths cover a single pixel, an odd count that ends inside a byte at 4 bits, and ten
    // pixels that spill into a second byte at 1 bit.
    for (const LONG width : {1L, 5L, 10L}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, width " << width);
      const Global dib(hbDibCreate(width, 2, bits, nullptr));
      std::vector<std::vector<unsigned>> rows;
      const DWORD stride = hbCalcDibRowSize(width, bits);
      {
        const Locked l(dib.get());
        BYTE* bits0 = hbDibBitsAddr(l.header());
        // The whole pixel area is filled, padding included. Because 37 is odd, the values do not
        // repeat within 256 bytes, and the largest area here is 64 bytes, so any misplaced byte is
        // noticed.
        for (DWORD i = 0; i < 2 * stride; ++i) bits0[i] = static_cast<BYTE>(i * 37 + 11);
        for (LONG y = 0; y < 2; ++y) rows.push_back(Pixels(l.row(y), width, bits));
      }
      const auto before = hbtest::Snapshot(dib.get());
      ASSERT_EQ(hbDibMirror(dib.get()), 0);
      const auto after = hbtest::Snapshot(dib.get());
      const Locked l(dib.get());
      for (LONG y = 0; y < 2; ++y) {
        auto expected = rows[y];
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(Pixels(l.row(y), width, bits), expected) << "row " << y;
      }
      // Bits beyond the last pixel, in the last pixel byte and the padding, stay.
      const std::size_t used = (static_cast<std::size_t>(width) * bits + 7) / 8;
      // Five pixels at 4 bits use 20 of 24 bits, which leaves 4 spare bits and a mask of 0x0F. At
      // 8 and 24 bits nothing is spare, the mask is 0 and the comparison below holds trivially.
      const unsigned spare = static_cast<unsigned>(used * 8 - static_cast<std::size_t>(width) * bits);
      // The pixels end the block, so counting back from its end finds them without knowing the
      // size of the colour table at this depth.
      const std::size_t base = before.size() - 2 * stride;
      for (std::size_t r = 0; r < 2; ++r) {
        const std::size_t at = base + r * stride;
        EXPECT_EQ(after[at + used - 1] & ((1u << spare) - 1), before[at + used - 1] & ((1u << spare) - 1));
        EXPECT_TRUE(std::equal(after.begin() + at + used, after.begin() + at + stride, before.begin() + at + used));
      }
    }
  }
}

TEST(DibXlat, MapsEachChannelOfTrueColourPictures) {
  BYTE red[256], green[256], blue[256];
  for (int v = 0; v < 256; ++v) {
    // The table wraps at the top, 255 to 0, through the cast to BYTE. Each channel has its own
    // formula, so a table applied to the wrong channel is caught.
    red[v] = static_cast<BYTE>(v + 1);
    green[v] = static_cast<BYTE>(v ^ 0xFF);
    blue[v] = static_cast<BYTE>(v / 2);
  }
  const Global dib = hbtest::Pattern24(3, 2);
  const auto before = hbtest::Snapshot(dib.get());
  // A null table means that its channel is left alone. The tables are passed red first although
  // the bytes in memory start with blue.
  ASSERT_EQ(hbDibXlat(dib.get(), red, green, nullptr), 0);
  const auto after = hbtest::Snapshot(dib.get());
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t x = 0; x < 3; ++x) {
      const std::size_t at = 40 + row * 12 + 3 * x;
      EXPECT_EQ(after[at], before[at]) << "blue left alone";
      EXPECT_EQ(after[at + 1], green[before[at + 1]]);
      EXPECT_EQ(after[at + 2], red[before[at + 2]]);
    }
    for (std::size_t p = 9; p < 12; ++p) EXPECT_EQ(after[40 + row * 12 + p], before[40 + row * 12 + p]) << "padding";
  }
  // Pictures of colour-table indices are not pixels to map.
  const Global eight(hbDibCreate(3, 2, 8, nullptr));
  const auto eightBefore = hbtest::Snapshot(eight.get());
  // All three tables are given here, so the refusal can only come from the depth of the picture.
  EXPECT_EQ(hbDibXlat(eight.get(), red, green, blue), -1);
  EXPECT_EQ(hbtest::Snapshot(eight.get()), eightBefore);
  (void)blue;
}

TEST(DibCopy, CopiesThenMapsAndWorksInPlace) {
  BYTE invert[256];
  hbGetLUT(invert, 1);
  const Global src = hbtest::Pattern24(4, 3);
  const Global dst(hbDibCreate(4, 3, 24, nullptr));
  ASSERT_EQ(hbDibCopy(dst.get(), src.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(hbtest::Snapshot(dst.get()), hbtest::Snapshot(src.get()));

  // Source and destination are the same block, so each byte has to be read before its own place is
  // overwritten.
  ASSERT_EQ(hbDibCopy(dst.get(), dst.get(), invert, invert, invert), 0);
  const auto s = hbtest::Snapshot(src.get());
  const auto d = hbtest::Snapshot(dst.get());
  for (std::size_t row = 0; row < 3; ++row) {
    // Four 24-bit pixels fill the 12-byte row exactly. There is no padding, and every byte has to
    // be inverted.
    for (std::size_t i = 0; i < 12; ++i) {
      ASSERT_EQ(d[40 + row * 12 + i], 255 - s[40 + row * 12 + i]) << row << "/" << i;
    }
  }

  // Below 24 bits the pixels are table indices: copied as they are, tables or not.
  const Global src8(hbDibCreate(5, 3, 8, nullptr));
  {
    const Locked l(src8.get());
    // Five bytes are pixels and three are padding. All differ from zero, so the block comparison
    // below also shows that the padding is copied.
    for (LONG y = 0; y < 3; ++y) std::memcpy(l.row(y), "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
  const Global dst8(hbDibCreate(5, 3, 8, nullptr));
  ASSERT_EQ(hbDibCopy(dst8.get(), src8.get(), invert, invert, invert), 0);
  EXPECT_EQ(hbtest::Snapshot(dst8.get()), hbtest::Snapshot(src8.get()));

  // Width, depth and stride match the source, so only the height of 2 instead of 3 can cause the
  // refusal.
  const Global other(hbDibCreate(4, 2, 24, nullptr));
  const auto otherBefore = hbtest::Snapshot(other.get());
  EXPECT_EQ(hbDibCopy(other.get(), src.get(), nullptr, nullptr, nullptr), -1) << "different size";
  EXPECT_EQ(hbtest::Snapshot(other.get()), otherBefore);
}

TEST(DibCopyC24ToC8, MapsThroughTheTablesToThreeThreeTwoIndices) {
  const Global src(hbDibCreate(2, 1, 24, nullptr));
  {
    const Locked l(src.get());
    const BYTE pixels[] = {64, 32, 200, 255, 255, 255};  // blue, green, red
    std::memcpy(l.row(0), pixels, sizeof pixels);
  }
  const Global dst(hbDibCreate(2, 1, 8, nullptr));
  ASSERT_EQ(hbDibCopyC24ToC8(dst.get(), src.get(), 0, nullptr, nullptr, nullptr), 0);
  {
    const Locked l(dst.get());
    // Red 200 keeps its top three bits, 110, green 32 gives 001 and blue 64 keeps its top two, 01.
    // Together 110 001 01 is 0xC5.
    EXPECT_EQ(l.row(0)[0], 0xC5);
    EXPECT_EQ(l.row(0)[1], 0xFF);
  }
  BYTE invert[256];
  hbGetLUT(invert, 1);
  ASSERT_EQ(hbDibCopyC24ToC8(dst.get(), src.get(), 0, invert, invert, invert), 0);
  {
    const Locked l(dst.get());
    // red 55 -> 001, green 223 -> 110, blue 191 -> 10
    EXPECT_EQ(l.row(0)[0], 0x3A);
    EXPECT_EQ(l.row(0)[1], 0x00);
  }
  const auto before = hbtest::Snapshot(dst.get());
  EXPECT_EQ(hbDibCopyC24ToC8(dst.get(), src.get(), 1, nullptr, nullptr, nullptr), -1) << "unknown mode";
  // Both calls return before writing, so the 8-bit picture still holds the result of the last
  // accepted call.
  EXPECT_EQ(hbDibCopyC24ToC8(src.get(), dst.get(), 0, nullptr, nullptr, nullptr), -1) << "depths swapped";
  EXPECT_EQ(hbtest::Snapshot(dst.get()), before);
}

TEST(DibDitherCopy, TableThenThresholdRowByRowFromTheTop) {
  const Global src(hbDibCreate(8, 2, 8, nullptr));
  {
    const Locked l(src.get());
    for (LONG y = 0; y < 2; ++y) {
      for (int x = 0; x < 8; ++x) l.row(y)[x] = static_cast<BYTE>(x * 32);
    }
  }
  BYTE matrix[64];
  for (int i = 0; i < 64; ++i) matrix[i] = static_cast<BYTE>(i < 8 ? 100 : 200);  // row 0 of the matrix: 100
  BYTE invert[256];
  hbGetLUT(invert, 1);
  const Global dst(hbDibCreate(8, 2, 8, nullptr));
  ASSERT_EQ(hbDibDitherCopy(dst.get(), src.get(), matrix, invert), 0);
  const Locked l(dst.get());
  for (int x = 0; x < 8; ++x) {
    // The table is applied before the threshold, so the values fall from 255 to 31 across the row.
    // Row 0 compares with 100 and is white up to x = 4, where the value is 127. Row 1 compares
    // with 200 and is white only up to x = 1, where it is 223. Counting matrix rows from the
    // bottom would exchange the two results.
    const int v = 255 - x * 32;
    EXPECT_EQ(l.row(0)[x], v >= 100 ? 255 : 0) << x;
    EXPECT_EQ(l.row(1)[x], v >= 200 ? 255 : 0) << x;
  }
}

}  // namespace
