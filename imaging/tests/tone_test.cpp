// Tone tables at their sample points.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

#include "hbrows.h"

namespace {

using Table = std::array<BYTE, 256>;

// A point of a table to check. `input` indexes a 256-entry array without a bounds check, so it
// must stay within 0 to 255.
struct Sample {
  int input, output;
};

// The generators share one signature, so one loop can run them all. hbGetLUT fits as well, with
// its invert flag passed as `level`.
struct ToneCase {
  const char* what;
  int(WINAPI* make)(LPBYTE, int);
  int level;
  std::vector<Sample> samples;
};

// The samples sit where a formula changes branch or rounds. For contrast 50, a = 6350 / 100 = 63,
// end = 192 and span = 130: input 127 gives 64 * 256 / 130 = 126, input 192 is the last on the
// ramp with 254, and 193 gets the flat 255.
TEST(ToneTables, SamplePoints) {
  const ToneCase cases[] = {
      {"brightness 50", hbGetBrightnessLUT, 50, {{0, 64}, {191, 255}, {200, 255}, {100, 164}}},
      {"brightness -50", hbGetBrightnessLUT, -50, {{63, 0}, {64, 0}, {100, 36}, {255, 191}}},
      {"brightness 100", hbGetBrightnessLUT, 100, {{0, 128}, {127, 255}}},
      {"brightness 1", hbGetBrightnessLUT, 1, {{0, 1}, {254, 255}}},
      {"brightness -1", hbGetBrightnessLUT, -1, {{0, 0}, {1, 0}, {255, 254}}},
      {"contrast 100", hbGetContrastLUT, 100, {{126, 0}, {127, 0}, {128, 128}, {129, 255}}},
      {"contrast 50", hbGetContrastLUT, 50, {{63, 0}, {127, 126}, {192, 254}, {193, 255}}},
      {"contrast -100", hbGetContrastLUT, -100, {{0, 127}, {255, 128}}},
      {"contrast -50", hbGetContrastLUT, -50, {{0, 63}, {255, 192}}},
      // Levels beyond -100 .. 100 keep the formulas: no division by 0, no wrapped bytes.
      {"contrast 101: a = 128, empty ramp", hbGetContrastLUT, 101, {{127, 0}, {128, 255}}},
      {"contrast 250: a = 317, all black", hbGetContrastLUT, 250, {{0, 0}, {255, 0}}},
      {"contrast -150: b = 190", hbGetContrastLUT, -150, {{0, 190}, {255, 67}}},
      {"contrast INT_MIN", hbGetContrastLUT, INT_MIN, {{0, 255}, {255, 0}}},
      {"brightness 200", hbGetBrightnessLUT, 200, {{0, 255}, {255, 255}}},
      {"brightness -150", hbGetBrightnessLUT, -150, {{191, 0}, {192, 0}, {255, 63}}},
      {"brightness INT_MAX", hbGetBrightnessLUT, INT_MAX, {{0, 255}}},
      {"brightness INT_MIN", hbGetBrightnessLUT, INT_MIN, {{255, 0}}},
      {"gamma -100: e = -1", hbGetGammaLUT, -100, {{0, 255}, {1, 255}, {128, 255}, {255, 255}}},
      {"gamma 200", hbGetGammaLUT, 200, {{0, 0}, {1, 15}, {64, 127}, {128, 180}, {255, 255}}},
      {"gamma 50", hbGetGammaLUT, 50, {{128, 64}, {254, 253}, {255, 255}}},
  };
  for (const ToneCase& c : cases) {
    Table t;
    // Many expected values are 0, so an entry the generator skipped must not already hold 0; here
    // it would read 204.
    t.fill(0xCC);
    ASSERT_EQ(c.make(t.data(), c.level), 256) << c.what;
    for (const Sample s : c.samples) EXPECT_EQ(t[s.input], s.output) << c.what << " at " << s.input;
  }
}

// Gamma 0 belongs here because the generator treats it like 100 instead of dividing by it.
TEST(ToneTables, NeutralLevelsGiveTheIdentity) {
  const ToneCase cases[] = {{"brightness 0", hbGetBrightnessLUT, 0, {}}, {"contrast 0", hbGetContrastLUT, 0, {}},
                            {"gamma 100", hbGetGammaLUT, 100, {}},       {"gamma 0", hbGetGammaLUT, 0, {}},
                            {"lut 0", hbGetLUT, 0, {}}};
  for (const ToneCase& c : cases) {
    Table t{};
    ASSERT_EQ(c.make(t.data(), c.level), 256);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(t[v], v) << c.what;
  }
}

// Contrast stays within -100 to 100 because below that the table can fall: at -150, input 0 gives
// 190 and 255 gives 67. Equal neighbours pass, since clamping leaves flat runs at the ends.
TEST(ToneTables, EveryTableIsMonotonic) {
  for (auto make : {hbGetBrightnessLUT, hbGetContrastLUT}) {
    for (int level = -100; level <= 100; level += 7) {
      Table t{};
      make(t.data(), level);
      for (int v = 1; v < 256; ++v) ASSERT_LE(t[v - 1], t[v]) << level;
    }
  }
  // Only positive gammas keep 0 at 0; a negative one gives a negative exponent and sends 0 to 255.
  for (int gamma = 10; gamma <= 1000; gamma += 30) {
    Table t{};
    hbGetGammaLUT(t.data(), gamma);
    for (int v = 1; v < 256; ++v) ASSERT_LE(t[v - 1], t[v]) << gamma;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255);
  }
}

TEST(CalcLut, InvertsAndComposesInOrder) {
  Table t{};
  // With no tables given, the inversion alone must remain, so a null stage has to leave the values
  // as they are.
  ASSERT_EQ(hbCalcLUT(t.data(), 1, nullptr, nullptr, nullptr, nullptr), 256);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(t[v], 255 - v);

  Table bright{}, contrast{}, gamma{};
  hbGetBrightnessLUT(bright.data(), 20);
  hbGetContrastLUT(contrast.data(), 30);
  hbGetGammaLUT(gamma.data(), 150);
  ASSERT_EQ(hbCalcLUT(t.data(), 1, bright.data(), contrast.data(), gamma.data(), nullptr), 256);
  // Clamping and rounding make the order matter. Input 200 inverts to 55, brightness 20 makes it
  // 80, contrast 30 makes it 59 and gamma 150 makes it 96; contrast before brightness would give
  // 49 instead of 59.
  for (int v = 0; v < 256; ++v) ASSERT_EQ(t[v], gamma[contrast[bright[255 - v]]]) << v;
}

TEST(ToneTables, MissingTableIsRefused) {
  EXPECT_EQ(hbGetLUT(nullptr, 0), -1);
  EXPECT_EQ(hbGetBrightnessLUT(nullptr, 10), -1);
  EXPECT_EQ(hbGetContrastLUT(nullptr, 10), -1);
  EXPECT_EQ(hbGetGammaLUT(nullptr, 120), -1);
  EXPECT_EQ(hbCalcLUT(nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
