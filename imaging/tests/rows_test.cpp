// Row functions on known rows: conversions, stretch, interpolation, dither, descreen,
// shading and unit conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "hbrows.h"

namespace {

using Bytes = std::vector<BYTE>;

// Feeds small, hand-computed rows to the row functions and compares the output byte for byte.
// Conversions, resampling and filters are written as RowCase tables that RunRowCases works
// through, with a guard byte behind each destination. Shading differs because it needs a table set
// up first: the LUT setters store references that later shading calls use, so each shading test
// sets its own before correcting a row. Unit conversions are plain calls listed with their
// expected numbers.
struct RowCase {
  const char* what;
  Bytes input;
  // Receives a destination filled with 0xEE and the input. Functions that change a row in place
  // need the input copied into the destination first.
  std::function<void(BYTE* dst, const BYTE* src)> run;
  Bytes expected;  // the destination (or the row, for in-place functions)
};

// Each case gets a destination the size of `expected`, pre-filled with 0xEE, beyond which a
// guard byte must stay untouched.
void RunRowCases(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    Bytes src = c.input;
    Bytes dst(c.expected.size() + 1, 0xEE);
    c.run(dst.data(), src.data());
    // The guard is left out here and checked separately, so a wrong value and an overrun give
    // different messages.
    EXPECT_EQ(Bytes(dst.begin(), dst.end() - 1), c.expected) << c.what;
    EXPECT_EQ(dst.back(), 0xEE) << c.what << ": wrote past the row";
  }
}

TEST(RowConversions, Examples) {
  // Both tables are captured by reference in the cases below and must outlive the run. plus1 wraps
  // 255 to 0.
  BYTE plus1[256], invert[256];
  for (int v = 0; v < 256; ++v) {
    plus1[v] = static_cast<BYTE>(v + 1);
    invert[v] = static_cast<BYTE>(255 - v);
  }
  // Despite the name, this passes destination and source on as two separate buffers. Cases that
  // work over their own row do the copy themselves.
  auto inPlace = [](auto f) {
    return [f](BYTE* dst, const BYTE* src) { f(dst, src); };
  };
  // Bits count from the top of each byte. Inverting 3 bits of 0x15 flips only the upper three and
  // gives 0xF5; reading 4 bits from bit 6 of 0x01, 0x80 gives 0, 1, 1, 0. Packing sets a bit for
  // values from 128, and the spare bits of the last byte must be cleared: 255, 1, 130 become 0xA0
  // although the buffer held 0xEE. Colour tables are passed red, green, blue whatever the byte
  // order, and a null table leaves its channel alone.
  RunRowCases({
      {"24-bit swap", {1, 2, 3, 4, 5, 6},
       [](BYTE* d, const BYTE* s) { std::copy(s, s + 6, d); hb24BitSwap(d, 2); }, {3, 2, 1, 6, 5, 4}},
      {"24-bit invert", {0, 1, 0xF0},
       [](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hb24BitInvert(d, 1); }, {0xFF, 0xFE, 0x0F}},
      {"BGR to 3-3-2 index", {255, 255, 255, 64, 32, 200},
       inPlace([](BYTE* d, const BYTE* s) { hbBgr2Index(d, s, 2); }), {0xFF, 0xC5}},
      // Written over its own row: pixel i's grey lands before pixel i + 1 is read.
      {"BGR to grey", {255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { std::copy(s, s + 15, d); hbBgr2Gray(d, d, 5); },
       {255, 77, 149, 29, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0}},
      {"RGB to 3-3-2 index", {200, 32, 64, 0, 0, 0},
       inPlace([](BYTE* d, const BYTE* s) { hbRgb2Index(d, s, 2); }), {0xC5, 0x00}},
      {"bit invert 12", {0, 0, 0}, [](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hbBitInvert(d, 12); },
       {0xFF, 0xF0, 0x00}},
      {"bit invert 16", {0, 0, 0}, [](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hbBitInvert(d, 16); },
       {0xFF, 0xFF, 0x00}},
      {"bit invert 3", {0x15}, [](BYTE* d, const BYTE* s) { d[0] = s[0]; hbBitInvert(d, 3); }, {0xF5}},
      {"bit to byte from bit 1", {0xA0}, inPlace([](BYTE* d, const BYTE* s) { hbBit2Byte(d, s, 1, 3); }),
       {0x00, 0xFF, 0x00}},
      {"bit to byte across bytes", {0x01, 0x80}, inPlace([](BYTE* d, const BYTE* s) { hbBit2Byte(d, s, 6, 4); }),
       {0x00, 0xFF, 0xFF, 0x00}},
      {"byte to bit, partial last byte", {255, 0, 128, 127, 200, 0, 0, 0, 255, 1, 130},
       inPlace([](BYTE* d, const BYTE* s) { hbByte2Bit(d, s, 11); }), {0xA8, 0xA0}},
      {"byte invert", {0x00, 0x5A}, [](BYTE* d, const BYTE* s) { std::copy(s, s + 2, d); hbByteInvert(d, 2); },
       {0xFF, 0xA5}},
      {"byte map", {0, 9, 255}, [&](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hbByteXlat(d, 3, plus1); },
       {1, 10, 0}},
      {"byte map without table", {0, 9}, [](BYTE* d, const BYTE* s) { std::copy(s, s + 2, d); hbByteXlat(d, 2, nullptr); },
       {0, 9}},
      {"BGR map, red table on the third byte", {10, 20, 30},
       [&](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hbBgrXlat(d, 1, plus1, nullptr, invert); },
       {245, 20, 31}},
      {"RGB map, red table on the first byte", {10, 20, 30},
       [&](BYTE* d, const BYTE* s) { std::copy(s, s + 3, d); hbRgbXlat(d, 1, plus1, invert, nullptr); },
       {11, 235, 30}},
      {"planes to BGR", {1, 2, 3, 4, 5, 6},
       inPlace([](BYTE* d, const BYTE* s) { hbRgbPlane2BgrChunk(d, s, s + 2, s + 4, 2); }), {5, 3, 1, 6, 4, 2}},
  });
}

TEST(RowResampling, StretchExamples) {
  // Output samples are picked from the source, not blended. Going from 2 to 4 takes the first
  // sample once and the second three times, so the copies are not spread evenly. The 24-bit form
  // counts pixels and moves whole triples, so 2 to 3 repeats 4, 5, 6 together.
  RunRowCases({
      {"2 to 4", {10, 20}, [](BYTE* d, const BYTE* s) { hbByteStretch(d, 4, s, 2); }, {10, 20, 20, 20}},
      {"2 to 3", {10, 20}, [](BYTE* d, const BYTE* s) { hbByteStretch(d, 3, s, 2); }, {10, 20, 20}},
      {"4 to 2", {1, 2, 3, 4}, [](BYTE* d, const BYTE* s) { hbByteStretch(d, 2, s, 4); }, {1, 3}},
      {"3 to 3", {7, 8, 9}, [](BYTE* d, const BYTE* s) { hbByteStretch(d, 3, s, 3); }, {7, 8, 9}},
      {"1 to 3", {5}, [](BYTE* d, const BYTE* s) { hbByteStretch(d, 3, s, 1); }, {5, 5, 5}},
      {"24-bit 2 to 3", {1, 2, 3, 4, 5, 6}, [](BYTE* d, const BYTE* s) { hb24BitStretch(d, 3, s, 2); },
       {1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"24-bit 3 to 1", {1, 2, 3, 4, 5, 6, 7, 8, 9}, [](BYTE* d, const BYTE* s) { hb24BitStretch(d, 1, s, 3); },
       {1, 2, 3}},
  });
}

// The integer forms take a percentage from the upper to the lower row: at 50, 10 and 110 give 60.
// Doubling the width steps half a source pixel, so 0, 100, 200 becomes 0, 50, 100, 150, 200, and
// the last value repeats because it has no right neighbour. At 300 percent, 0 and 200 would give
// 600, which is limited to 255. The double forms take a fraction instead: 0.25 between 200 and 100
// is 175. Even scale 0 must not read beyond the last pixel.
TEST(RowResampling, InterpolationExamples) {
  // Upper row then lower row, 3 pixels each.
  RunRowCases({
      {"integer, same width, top", {10, 20, 30, 110, 120, 130},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation32(d, 3, s, s + 3, 3, 0); }, {10, 20, 30}},
      {"integer, same width, bottom", {10, 20, 30, 110, 120, 130},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation32(d, 3, s, s + 3, 3, 100); }, {110, 120, 130}},
      {"integer, same width, middle", {10, 20, 30, 110, 120, 130},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation32(d, 3, s, s + 3, 3, 50); }, {60, 70, 80}},
      {"integer, double width", {0, 100, 200, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation32(d, 6, s, s + 3, 3, 0); }, {0, 50, 100, 150, 200, 200}},
      {"16-bit counts", {0, 100, 200, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation16(d, 6, s, s + 3, 3, 0); }, {0, 50, 100, 150, 200, 200}},
      {"percent beyond 100 stays a byte", {0, 0, 0, 200, 200, 200},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation32(d, 3, s, s + 3, 3, 300); }, {255, 255, 255}},
      {"double, scale 2", {0, 100, 200, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation(d, 6, s, s + 3, 3, 2.0, 0.0); }, {0, 50, 100, 150, 200, 200}},
      {"double, quarter down", {0, 100, 200, 100, 100, 100},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation(d, 3, s, s + 3, 3, 1.0, 0.25); }, {25, 100, 175}},
      {"double, scale 0 stays inside", {0, 100, 200, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { hbRowInterpolation(d, 2, s, s + 3, 3, 0.0, 0.0); }, {0, 200}},
      {"24-bit, scale 2", {0, 10, 20, 100, 110, 120, 0, 0, 0, 0, 0, 0},
       [](BYTE* d, const BYTE* s) { hb24BitRowInterpolation(d, 3, s, s + 6, 2, 2.0, 0.0); },
       {0, 10, 20, 50, 60, 70, 100, 110, 120}},
  });
}

TEST(RowFilters, DitherAndDescreen) {
  BYTE all128[64];
  std::fill(all128, all128 + 64, BYTE{128});
  BYTE ramp[64];
  // Each matrix row starts 32 higher than the one before, so the result tells which row and column
  // were used.
  for (int i = 0; i < 64; ++i) ramp[i] = static_cast<BYTE>(i * 4);  // row y: 32y .. 32y + 28
  // A pixel becomes 255 when it reaches its threshold. Row 9 uses matrix row 1, with thresholds
  // 32, 36, 40 and up: 36 passes in columns 0 and 1, fails in 2 to 7, and passes again in 8 and 9,
  // where the matrix repeats. Descreening averages a pixel with its right neighbour and drops the
  // fraction, so 20 and 31 give 25; the last pixel has no neighbour and is kept. In colour the
  // neighbour is three bytes away.
  RunRowCases({
      {"threshold 128", {127, 128, 0, 255}, [&](BYTE* d, const BYTE* s) { hbDitherGray8(d, s, all128, 5, 4); },
       {0, 255, 0, 255}},
      {"matrix row y mod 8, column x mod 8", {36, 36, 36, 36, 36, 36, 36, 36, 36, 36},
       [&](BYTE* d, const BYTE* s) { hbDitherGray8(d, s, ramp, 9, 10); }, {255, 255, 0, 0, 0, 0, 0, 0, 255, 255}},
      {"descreen grey", {10, 20, 31}, [](BYTE* d, const BYTE* s) { hbDescreenGray8(d, s, 3); }, {15, 25, 31}},
      {"descreen grey, one pixel", {77}, [](BYTE* d, const BYTE* s) { hbDescreenGray8(d, s, 1); }, {77}},
      {"descreen colour", {10, 20, 30, 20, 40, 61}, [](BYTE* d, const BYTE* s) { hbDescreenColor24(d, s, 2); },
       {15, 30, 45, 20, 40, 61}},
  });
  // Source and destination may be the same row because the right neighbour is read before it is
  // overwritten.
  Bytes row = {10, 20, 31};
  hbDescreenGray8(row.data(), row.data(), 3);
  EXPECT_EQ(row, (Bytes{15, 25, 31})) << "in place";
}

TEST(Shading, GreyFlatField) {
  const BYTE dark[] = {10, 50, 100, 0};
  // Each column has its own pair of references. Column 0 scales by its span: (60 - 10) x 255 / 100
  // = 127.5, cut to 127, and 200 is limited to 255. An empty span gives 0 for every value tried
  // here, while a negative one gives v - d, not below 0: 150 - 100 = 50, and 99 gives 0.
  const BYTE white[] = {110, 50, 50, 255};  // spans 100, 0, negative, 255
  ASSERT_EQ(hbSetShadingGrayLUT(dark, white, 4), 0);
  struct Case {
    BYTE in[4], out[4];
  };
  const Case cases[] = {
      {{10, 50, 100, 0}, {0, 0, 0, 0}},
      {{60, 51, 150, 77}, {127, 0, 50, 77}},
      {{110, 255, 255, 255}, {255, 0, 155, 255}},
      {{200, 0, 99, 128}, {255, 0, 0, 128}},
  };
  for (const Case& c : cases) {
    // Built afresh for each case because the correction overwrites the row.
    BYTE row[5] = {c.in[0], c.in[1], c.in[2], c.in[3], 0xEE};
    ASSERT_EQ(hbShadingGray(row, 5), 0);  // one column more than the references
    for (int i = 0; i < 4; ++i) EXPECT_EQ(row[i], c.out[i]) << "column " << i << " value " << int(c.in[i]);
    EXPECT_EQ(row[4], 0xEE) << "a column without references is left alone";
  }
}

// An empty span here gives v - d, so 70 with dark 50 becomes 20, whereas the grey correction gives
// 0 for such a column. The two must not be merged without keeping that difference.
TEST(Shading, ColourChannelsTreatEmptyAndNegativeSpansAsIdentity) {
  // Three blocks of two columns: red, green, blue.
  const BYTE dark[] = {10, 50, 0, 100, 20, 20};
  // Blue column 0 spans 20 to 220, so 120 becomes 100 x 255 / 200 = 127.5, cut to 127.
  const BYTE white[] = {110, 50, 255, 50, 220, 20};
  ASSERT_EQ(hbSetShadingColorLUT(dark, white, 2), 0);
  BYTE red[] = {60, 70}, green[] = {128, 150}, blue[] = {120, 30};
  hbShadingRed(red, 2);
  hbShadingGreen(green, 2);
  hbShadingBlue(blue, 2);
  EXPECT_EQ(red[0], 127);
  EXPECT_EQ(red[1], 20) << "span 0: v - d";
  EXPECT_EQ(green[0], 128);
  EXPECT_EQ(green[1], 50) << "negative span: v - d";
  EXPECT_EQ(blue[0], 127);
  EXPECT_EQ(blue[1], 10);

  // The same six values interleaved, red first, must give the same results as the three channel
  // calls. The extra byte shows that two pixels means six bytes.
  BYTE rgb[] = {60, 128, 120, 70, 150, 30, 0xEE};
  ASSERT_EQ(hbShadingRgb(rgb, 2), 0);
  EXPECT_EQ((Bytes{rgb, rgb + 7}), (Bytes{127, 128, 127, 20, 50, 10, 0xEE}));
}

TEST(Shading, MissingReferencesMeanBlackAndWhite) {
  // Without references dark counts as 0 and white as 255, which makes the span 255 and leaves each
  // value unchanged.
  ASSERT_EQ(hbSetShadingGrayLUT(nullptr, nullptr, 3), 0);
  BYTE row[] = {0, 128, 255};
  hbShadingGray(row, 3);
  EXPECT_EQ((Bytes{row, row + 3}), (Bytes{0, 128, 255}));
}

TEST(UnitConversions, Examples) {
  struct Case {
    const char* what;
    // The three conversions share this signature and calling convention, which is what lets one
    // table hold them all.
    DWORD(WINAPI* f)(DWORD, DWORD, DWORD);
    DWORD a, b, c, expected;
  };
  // Lengths are in hundredths of an inch and zoom in percent. Inches to pixels rounds to nearest,
  // but pixels to inches cuts the fraction: 2147483647 x 10000 / 100000 is 214748364.7 and gives
  // 214748364. Row sizes round bits up to bytes, then up to the alignment: 17 bits take 3 bytes
  // and become 4. Alignment 3 works, so it need not be a power of two, and 0 means none. A result
  // that does not fit, or a zero divisor, gives 0.
  const Case cases[] = {
      {"150/100 in at 100 dpi, 100%", hbInchToPixel, 150, 100, 100, 150},
      {"151/100 in at 33 dpi: 4983/100 rounds to 50", hbInchToPixel, 151, 33, 100, 50},
      {"149/100 in at 33 dpi: 4917/100 rounds to 49", hbInchToPixel, 149, 33, 100, 49},
      {"zoom 200", hbInchToPixel, 100, 300, 200, 600},
      {"product beyond 32 bits, result within", hbInchToPixel, 100000, 100000, 100, 100000000},
      {"too large for 32 bits", hbInchToPixel, 0xFFFFFFFF, 0xFFFFFFFF, 100, 0},
      // (2^40 + 1) x 2^24 wraps 64 bits to 2^24, which would read as 167,772 pixels.
      {"too large even for 64 bits", hbInchToPixel, 4278255361, 25700, 0x1000000, 0},
      {"640 px at 100 dpi", hbPixelToInch, 640, 100, 100, 640},
      {"600 px at 300 dpi, 200%", hbPixelToInch, 600, 300, 200, 100},
      {"large pixel count", hbPixelToInch, 0x7FFFFFFF, 1000, 100, 214748364},
      {"zero resolution", hbPixelToInch, 640, 0, 100, 0},
      {"zero zoom", hbPixelToInch, 640, 100, 0, 0},
      {"row of 3 x 8 bits, 4-byte alignment", hbPixelToRowByte, 3, 8, 4, 4},
      {"row of 3 x 8 bits, 3-byte alignment", hbPixelToRowByte, 3, 8, 3, 3},
      {"row of 10 x 1 bit, 2-byte alignment", hbPixelToRowByte, 10, 1, 2, 2},
      {"row of 17 x 1 bit, 2-byte alignment", hbPixelToRowByte, 17, 1, 2, 4},
      {"row of 10 x 1 bit, unaligned", hbPixelToRowByte, 10, 1, 0, 2},
      {"row of 5 x 24 bits, 1-byte alignment", hbPixelToRowByte, 5, 24, 1, 15},
      {"row of 7 x 8 bits, 8-byte alignment", hbPixelToRowByte, 7, 8, 8, 8},
      {"row of 2^31 x 24 bits, 4-byte alignment", hbPixelToRowByte, 0x80000000, 24, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f(c.a, c.b, c.c), c.expected) << c.what;
}

}  // namespace
