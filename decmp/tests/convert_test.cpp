// Colour conversion, the CIF enlargement, the bilinear resize and the plane filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "decmp_internal.h"

namespace {

using Plane = std::vector<std::uint8_t>;

TEST(ConversionTables, TellingEntries) {
  struct YCase {
    int index, b, g, r;
  };
  for (const YCase c : {YCase{0, -18, -18, -18}, YCase{16, 0, 0, 0}, YCase{128, 129, 131, 130},
                        YCase{235, 254, 256, 255}, YCase{255, 277, 280, 279}}) {
    EXPECT_EQ(decmp::Y0[c.index][0], c.b) << c.index;
    EXPECT_EQ(decmp::Y0[c.index][1], c.g) << c.index;
    EXPECT_EQ(decmp::Y0[c.index][2], c.r) << c.index;
    EXPECT_EQ(decmp::Y0[c.index][3], 0) << c.index;
  }
  struct CCase {
    int index, ub, ug, vg, vr;
  };
  for (const CCase c : {CCase{0, -259, 50, 103, -205}, CCase{128, 0, 0, 0, 0},
                        CCase{255, 257, -49, -102, 203}}) {
    const auto& u = decmp::u0[c.index];
    const auto& v = decmp::v0[c.index];
    EXPECT_EQ((std::array<int, 8>{u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7]}),
              (std::array<int, 8>{c.ub, c.ug, 0, c.ub, c.ug, 0, 0, 0}));
    EXPECT_EQ((std::array<int, 8>{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}),
              (std::array<int, 8>{0, c.vg, c.vr, 0, c.vg, c.vr, 0, 0}));
  }
}

// Converts uniform planes of one 4 x 2 picture and returns its first pixel (b, g, r).
std::array<int, 3> Convert(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  const Plane ys(8, y), us(2, u), vs(2, v);
  std::vector<std::uint8_t> out(4 * 2 * 3, 0xEE);
  decmp::YUV12ToRGB24(ys.data(), us.data(), vs.data(), 4, 2, out.data() + 4 * 3);
  for (std::size_t k = 3; k < out.size(); ++k) {
    EXPECT_EQ(out[k], out[k % 3]) << "pixel byte " << k;
  }
  return {out[0], out[1], out[2]};
}

TEST(ColourConversion, GreyBlackWhiteAndSaturatedColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<int, 3> bgr;
  };
  const Case cases[] = {
      {128, 128, 128, {129, 131, 130}},
      {16, 128, 128, {0, 0, 0}},
      {255, 128, 128, {255, 255, 255}},
      {0, 128, 128, {0, 0, 0}},
      {128, 255, 128, {255, 82, 130}},    // blue 129 + 257 limited; green 131 - 49
      {128, 128, 0, {129, 234, 0}},       // green 131 + 103, red 130 - 205 limited
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.y, c.u, c.v), c.bgr) << int(c.y) << "," << int(c.u) << "," << int(c.v);
  }
}

TEST(ColourConversion, RowsGoBottomUpAndChromaCoversTwoByTwo) {
  // 4 x 4: Y by row, U by chroma column.
  Plane y(16), u = {128, 255, 128, 255}, v(4, 128);
  for (int r = 0; r < 4; ++r) {
    for (int x = 0; x < 4; ++x) {
      y[static_cast<std::size_t>(4 * r + x)] = static_cast<std::uint8_t>(40 + 20 * r);
    }
  }
  std::vector<std::uint8_t> out(4 * 4 * 3);
  decmp::YUV12ToRGB24(y.data(), u.data(), v.data(), 4, 4, out.data() + 3 * 4 * 3);
  for (int r = 0; r < 4; ++r) {
    const std::uint8_t* mem = out.data() + (3 - r) * 12;  // picture row r
    const int yg = decmp::Y0[40 + 20 * r][1];
    EXPECT_EQ(mem[1], decmp::Clamp255(yg)) << r;                 // column 0: neutral
    EXPECT_EQ(mem[3 * 2 + 1], decmp::Clamp255(yg - 49)) << r;    // column 2: U = 255
    EXPECT_EQ(mem[3 * 3 + 1], mem[3 * 2 + 1]) << r;
  }
}

TEST(ColourConversion, EveryPixelIsTheSumOfItsThreeTerms) {
  // Random planes against the per-pixel definition, including the limits at both ends.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::uint32_t w = 48, h = 32;
  Plane y(w * h), u(w * h / 4), v(w * h / 4);
  for (auto* p : {&y, &u, &v}) {
    for (auto& s : *p) {
      s = static_cast<std::uint8_t>(byte(rng));
    }
  }
  std::vector<std::uint8_t> out(w * h * 3);
  decmp::YUV12ToRGB24(y.data(), u.data(), v.data(), w, h, out.data() + (h - 1) * w * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t c = (r / 2) * (w / 2) + x / 2;
      for (int ch = 0; ch < 3; ++ch) {
        const int want = decmp::Clamp255(decmp::Y0[y[r * w + x]][ch] + decmp::u0[u[c]][ch] + decmp::v0[v[c]][ch]);
        ASSERT_EQ(out[((h - 1 - r) * w + x) * 3 + static_cast<std::uint32_t>(ch)], want) << x << "," << r;
      }
    }
  }
}

TEST(CifEnlargement, InsertedColumnsAndRowsAverageTheirNeighbours) {
  // Y encodes the source position; neutral chroma keeps the three bytes equal to Y0 terms.
  Plane y(320 * 240), u(160 * 120, 128), v(160 * 120, 128);
  for (int r = 0; r < 240; ++r) {
    for (int c = 0; c < 320; ++c) {
      y[static_cast<std::size_t>(r * 320 + c)] = static_cast<std::uint8_t>(16 + (c * 3 + r * 7) % 200);
    }
  }
  std::vector<std::uint8_t> out(352 * 288 * 3, 0);
  decmp::YUV12ToRGB24_CIF(y.data(), u.data(), v.data(), out.data() + 287 * 352 * 3);
  decmp::QV2C_Flip(out.data());
  const auto blue = [&](int row, int col) { return int(out[static_cast<std::size_t>((287 - row) * 352 + col) * 3]); };
  const auto src = [&](int row, int col) { return int(decmp::Y0[y[static_cast<std::size_t>(row * 320 + col)]][0]); };
  EXPECT_EQ(blue(0, 5), src(0, 5));
  EXPECT_EQ(blue(0, 7), src(0, 6));
  EXPECT_EQ(blue(0, 6), (src(0, 5) + src(0, 6)) >> 1);
  EXPECT_EQ(blue(0, 351), src(0, 319));
  EXPECT_EQ(blue(0, 347), (src(0, 315) + src(0, 316)) >> 1);
  EXPECT_EQ(blue(4, 0), src(3, 0));
  EXPECT_EQ(blue(3, 0), (src(2, 0) + src(3, 0)) >> 1);
  EXPECT_EQ(blue(287, 351), src(239, 319));
  EXPECT_EQ(blue(285, 0), (src(237, 0) + src(238, 0)) >> 1);
  // A free row is averaged from the completed rows, inserted columns included.
  EXPECT_EQ(blue(3, 6), (blue(2, 6) + blue(4, 6)) >> 1);
}

TEST(BiResize, QvgaToQcifSteps) {
  // Source column c has blue = c mod 256 in every row; green = row.
  const std::uint32_t w = 320, h = 240;
  std::vector<std::uint8_t> src(w * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint8_t* p = &src[(r * w + c) * 3];
      p[0] = static_cast<std::uint8_t>(c < 256 ? c : c - 200);
      p[1] = static_cast<std::uint8_t>(r);
      p[2] = 7;
    }
  }
  std::vector<std::uint8_t> dst(176 * 144 * 3);
  ASSERT_EQ(Dcmp_BiResize(src.data(), w, h, dst.data(), 176, 144), 1);
  EXPECT_EQ(dst[0], 0);
  // Column 175: i = 318, f = 65402, between 118 and 119.
  const int f = 65402;
  EXPECT_EQ(dst[175 * 3], (118 * (65536 - f) + 119 * f) >> 16);
  EXPECT_EQ(dst[175 * 3 + 2], 7);
  // Column 1: p = 119462, i = 1, f = 53926.
  EXPECT_EQ(dst[3], (1 * (65536 - 53926) + 2 * 53926) >> 16);
  // Last row: step_y = 109527, p = 15662361: i = 238, f = 64793.
  EXPECT_EQ(dst[(143 * 176) * 3 + 1], (238 * (65536 - 64793) + 239 * 64793) >> 16);
  // Row 1: p = 109527, i = 1, f = 43991.
  EXPECT_EQ(dst[176 * 3 + 1], (1 * (65536 - 43991) + 2 * 43991) >> 16);
}

TEST(BiResize, SingleColumnOrRowAndRefusals) {
  std::vector<std::uint8_t> src(4 * 4 * 3, 9), dst(3, 0);
  EXPECT_EQ(Dcmp_BiResize(src.data(), 4, 4, dst.data(), 1, 1), 1);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{9, 9, 9}));
  EXPECT_EQ(Dcmp_BiResize(src.data(), 4, 4, dst.data(), 0, 1), 0);
  EXPECT_EQ(Dcmp_BiResize(nullptr, 4, 4, dst.data(), 1, 1), 0);
}

TEST(MedianFilter, DriverAndDataSourceForms) {
  // 5 x 3: only row 1 is inner. Column medians of the inner row: 10 90 10 90 10.
  const Plane src = {10, 90, 10, 90, 10,
                     10, 90, 10, 90, 10,
                     10, 90, 10, 90, 10};
  Plane driver(15), dataSource(15);
  decmp::MedianFilter3x3(src.data(), driver.data(), 5, 3, true);
  decmp::MedianFilter3x3(src.data(), dataSource.data(), 5, 3, false);
  // Driver: out1 = med(10, 90, 10) = 10; out2 = med(10, 10, 90) = 10; out3 = med(10, 90, 10) = 10.
  EXPECT_EQ(Plane(driver.begin() + 5, driver.begin() + 10), (Plane{10, 10, 10, 10, 10}));
  // Data source: out1 = 10, out2 = med(90, 10, 90) = 90, out3 = 10.
  EXPECT_EQ(Plane(dataSource.begin() + 5, dataSource.begin() + 10), (Plane{10, 10, 90, 10, 10}));
  EXPECT_EQ(Plane(driver.begin(), driver.begin() + 5), Plane(src.begin(), src.begin() + 5));
  EXPECT_EQ(Plane(driver.begin() + 10, driver.end()), Plane(src.begin() + 10, src.end()));
}

TEST(MedianFilter, EveryFormFollowsItsDefinitionOnAnyWidth) {
  // Random planes, some wider than the filter's stretches, against the definition sample by
  // sample: column medians, then the median of three of them (the driver's form takes its own
  // previous output for the left one).
  const auto med = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
  std::mt19937 rng(77);
  for (const std::uint32_t w : {3u, 7u, 256u, 257u, 258u, 600u}) {
    const std::uint32_t h = 5;
    Plane src(w * h);
    for (auto& v : src) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 100 + rng() % 8);
    for (const bool driverForm : {false, true}) {
      Plane got(w * h);
      decmp::MedianFilter3x3(src.data(), got.data(), w, h, driverForm);
      Plane want = src;
      for (std::uint32_t y = 1; y + 1 < h; ++y) {
        const auto cm = [&](std::uint32_t x) { return med(src[(y - 1) * w + x], src[y * w + x], src[(y + 1) * w + x]); };
        int left = cm(0);
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
          const int m = med(left, cm(x), cm(x + 1));
          want[y * w + x] = static_cast<std::uint8_t>(m);
          left = driverForm ? m : cm(x);
        }
      }
      EXPECT_EQ(got, want) << "width " << w << " driver form " << driverForm << " (seed 77)";
    }
  }
}

TEST(MedianFilter, RemovesALoneSpikeAndKeepsTinyPlanes) {
  Plane src(7 * 6, 50), dst(7 * 6);
  src[3 * 7 + 3] = 250;
  decmp::MedianFilter3x3(src.data(), dst.data(), 7, 6, false);
  EXPECT_EQ(dst, Plane(7 * 6, 50));
  const Plane tiny = {1, 2, 3, 4};
  Plane out(4);
  decmp::MedianFilter3x3(tiny.data(), out.data(), 2, 2, true);
  EXPECT_EQ(out, tiny);
}

TEST(OutlierFilter, ThresholdIsMoreThanTen) {
  // Samples before the centre see it first: with 200 they become 112 and the centre then
  // takes the mean of four filtered and four plain neighbours.
  struct Case {
    int centre;
    int expected;
    int before;  // sample (1, 1) afterwards
  };
  for (const Case c : {Case{200, 106, 112}, Case{111, 100, 100}, Case{110, 110, 100},
                       Case{90, 90, 100}, Case{89, 100, 100}}) {
    Plane p(5 * 5, 100);
    p[2 * 5 + 2] = static_cast<std::uint8_t>(c.centre);
    decmp::OutlierFilter3x3_Y(p.data(), 5, 5);
    EXPECT_EQ(p[2 * 5 + 2], c.expected) << c.centre;
    EXPECT_EQ(p[1 * 5 + 1], c.before) << c.centre;
    EXPECT_EQ(p[0], 100) << c.centre;  // the border is never changed
  }
}

}  // namespace
