// The pipeline's settings: the tone tables the setters build, their composition, and the
// toolkit's part with its scale factors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "adjustment.h"
#include "hbrows.h"
#include "picture_util.h"

namespace {

// Checks how adjustment settings turn into pixel changes, along two separate paths. Tone settings
// (negative, brightness, contrast, gamma) end up in 256-entry tables, one per channel, while
// sharpness, hue, saturation, flip and mirror run as toolkit calls on a bitmap. Each test changes
// the shared settings through setters or a whole record, then reads the tables or applies the
// effects and compares with fixed numbers or direct library calls. The settings outlive a test, so
// the fixture puts the defaults back before and after each one.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { SetAdjustments(AdjustmentSettings{}); }
  void TearDown() override { SetAdjustments(AdjustmentSettings{}); }

  // Builds from the settings in force at the call, so call it after the setters; a table taken
  // earlier does not follow later changes.
  static ChannelTables Tables() {
    ChannelTables t;
    BuildChannelTables(t);
    return t;
  }
};

TEST_F(Pipeline, NeutralSettingsGiveIdentityTablesAndNoToolkitWork) {
  const ChannelTables t = Tables();
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(t.red[v], v);
    EXPECT_EQ(t.green[v], v);
    EXPECT_EQ(t.blue[v], v);
  }
  EXPECT_FALSE(ToolkitEffectsPending());
  ToolkitBitmap b = BitmapOf(MakeDib(7, 5, NoisyColour));
  // Taken before the call because ApplyToolkitEffects works on the bitmap in place.
  const auto before = b.bits;
  ApplyToolkitEffects(b);
  EXPECT_EQ(b.bits, before);
}

// One row sets its settings through `set`, then looks up entry `in` of each channel's table and
// expects `out`. For negative then brightness 50, 200 becomes 55 and then 119, while 10 becomes
// 245 and stops at 255.
struct ToneCase {
  const char* name;
  void (*set)();
  int in;
  int out;
};

// Negative first, then brightness, contrast and gamma, as the combined table runs.
const ToneCase kToneCases[] = {
    {"negative", [] { SetNegative(1); }, 0, 255},
    {"negative", [] { SetNegative(1); }, 200, 55},
    {"brightness 50", [] { SetBrightness(50); }, 0, 64},
    {"brightness 50", [] { SetBrightness(50); }, 191, 255},
    {"contrast 50", [] { SetContrast(50); }, 127, 126},
    {"gamma 200", [] { SetGamma(200); }, 64, 127},
    {"negative then brightness", [] { SetNegative(1), SetBrightness(50); }, 200, 119},
    {"negative then brightness", [] { SetNegative(1), SetBrightness(50); }, 10, 255},
    {"brightness then gamma", [] { SetBrightness(-50), SetGamma(50); }, 192, 64},  // 128, squared
    {"gamma back to 100", [] { SetGamma(300), SetGamma(100); }, 77, 77},
};

TEST_F(Pipeline, ToneSettersBuildTablesThatComposeInOrder) {
  for (const ToneCase& c : kToneCases) {
    // SetUp runs once for the whole loop, so without this reset the negative of the first row
    // would still be on in the brightness rows.
    SetAdjustments(AdjustmentSettings{});
    c.set();
    const ChannelTables t = Tables();
    EXPECT_EQ(t.red[c.in], c.out) << c.name << " of " << c.in;
    EXPECT_EQ(t.green[c.in], c.out) << c.name << " of " << c.in;
    EXPECT_EQ(t.blue[c.in], c.out) << c.name << " of " << c.in;
    EXPECT_FALSE(ToolkitEffectsPending()) << c.name << ": tone settings are no toolkit work";
  }
}

TEST_F(Pipeline, NegativeAloneInvertsEveryValue) {
  SetNegative(1);
  const ChannelTables t = Tables();
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t.green[v], 255 - v);
}

// The three gamma fields differ on purpose: the expected table uses 200 from gammaRed, so a
// pipeline that took 300 from gamma or gammaAll would fail. Blue is the channel compared, which
// shows that gammaRed is not limited to red.
TEST_F(Pipeline, TheRecordsGammaRedIsTheGammaAndEverySettingIsTaken) {
  AdjustmentSettings s;
  s.gamma = 300;
  s.gammaAll = 300;
  s.gammaRed = 200;
  s.brightness = 10;
  s.negative = 1;
  SetAdjustments(s);
  const ChannelTables t = Tables();
  BYTE expected[256];
  BYTE brightness[256], gamma[256];
  hbGetBrightnessLUT(brightness, 10);
  hbGetGammaLUT(gamma, 200);
  hbCalcLUT(expected, 1, brightness, nullptr, gamma, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t.blue[v], expected[v]) << v;
}

// `set` goes through the pipeline's settings, while `expected` makes the direct toolkit calls with
// the scaled values that should give the same pixels.
struct EffectCase {
  const char* name;
  void (*set)();
  void (*expected)(ToolkitBitmap&);
};

// The pipeline's settings reach the toolkit scaled: sharpness x 100, saturation x 10, hue as
// it is; out-of-range settings are limited instead of overflowing.
const EffectCase kEffectCases[] = {
    {"sharpness 9", [] { SetSharpness(9); }, [](ToolkitBitmap& b) { SharpenBitmap(b, 900); }},
    {"sharpness -3", [] { SetSharpness(-3); }, [](ToolkitBitmap& b) { SharpenBitmap(b, -300); }},
    {"sharpness far beyond", [] { SetSharpness(std::numeric_limits<std::int32_t>::max()); },
     [](ToolkitBitmap& b) { SharpenBitmap(b, 1000); }},
    {"hue 33", [] { SetHue(33); }, [](ToolkitBitmap& b) { ChangeBitmapHue(b, 33); }},
    {"saturation -40", [] { SetSaturation(-40); }, [](ToolkitBitmap& b) { ChangeBitmapSaturation(b, -400); }},
    {"saturation far below", [] { SetSaturation(std::numeric_limits<std::int32_t>::min()); },
     [](ToolkitBitmap& b) { ChangeBitmapSaturation(b, -1000); }},
    {"flip", [] { SetFlip(1); }, FlipBitmap},
    {"mirror", [] { SetMirror(1); }, MirrorBitmap},
    {"sharpness, then hue, saturation, flip, mirror", [] { SetSharpness(5), SetHue(90), SetSaturation(50), SetFlip(1), SetMirror(1); },
     [](ToolkitBitmap& b) {
       // Sharpness 5 arrives as 500 and saturation 50 also as 500, because their factors are 100
       // and 10.
       SharpenBitmap(b, 500);
       ChangeBitmapHue(b, 90);
       ChangeBitmapSaturation(b, 500);
       FlipBitmap(b);
       MirrorBitmap(b);
     }},
};

TEST_F(Pipeline, ToolkitSettingsRunScaledAndInTheirOrder) {
  for (const EffectCase& c : kEffectCases) {
    SetAdjustments(AdjustmentSettings{});
    c.set();
    EXPECT_TRUE(ToolkitEffectsPending()) << c.name;
    ToolkitBitmap got = BitmapOf(MakeDib(9, 6, NoisyColour));
    // Copied before the effects run, so that both paths start from the same picture.
    ToolkitBitmap want = got;
    ApplyToolkitEffects(got);
    c.expected(want);
    EXPECT_EQ(got.bits, want.bits) << c.name;
  }
}

// Both settings are given non-neutral values, yet no toolkit work may become pending and the red
// table must stay the identity.
TEST_F(Pipeline, RotateAndGrayscaleAreCarriedButNotApplied) {
  SetRotate(90);
  SetGrayscale(1);
  EXPECT_FALSE(ToolkitEffectsPending());
  const ChannelTables t = Tables();
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t.red[v], v);
}

}  // namespace
