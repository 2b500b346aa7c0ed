// PPM files as the tools read them: what is accepted, what a short or odd file gives.
#include <gtest/gtest.h>

#include "rgb_image.h"

namespace camsim {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Ppm, FormatsAndParsesBack) {
  const RgbImage image{2, 1, {1, 2, 3, 250, 251, 252}};
  RgbImage back;
  std::string error;
  ASSERT_TRUE(ParsePpm(FormatPpm(image), back, error)) << error;
  EXPECT_EQ(back.width, 2);
  EXPECT_EQ(back.height, 1);
  EXPECT_EQ(back.rgb, image.rgb);
  // Comments and any white space between header numbers are allowed.
  ASSERT_TRUE(ParsePpm(Bytes("P6 # made by hand\n1\t1\n# depth\n255\nabc"), back, error)) << error;
  EXPECT_EQ(back.rgb, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(Ppm, RejectsWhatItCannotHold) {
  const char* bad[] = {
      "",                       // empty
      "P3\n1 1\n255\n1 2 3\n",  // plain text variant
      "P6\n1 1\n65535\n123456", // 16-bit samples
      "P6\n2 2\n255\nabc",      // pixels short of the header's size
      "P6\n0 1\n255\n",         // no pixels
      "P6\n99999999 1\n255\n",  // absurd width
      "P6\n1 1\n255",           // header not ended
      "P6\n1 x\n255\nabc",      // not a number
  };
  for (const char* text : bad) {
    RgbImage image;
    std::string error;
    EXPECT_FALSE(ParsePpm(Bytes(text), image, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(RgbImage, MirrorAndResize) {
  const RgbImage image{3, 1, {1, 1, 1, 2, 2, 2, 3, 3, 3}};
  EXPECT_EQ(Mirrored(image).rgb, (std::vector<std::uint8_t>{3, 3, 3, 2, 2, 2, 1, 1, 1}));
  // Doubling keeps the ends and interpolates between them.
  const RgbImage wide = Resize(image, 6, 2);
  ASSERT_TRUE(wide.Valid());
  EXPECT_EQ(wide.rgb[0], 1);
  EXPECT_EQ(wide.rgb[3 * 5], 3);
  for (int x = 1; x < 6; ++x) EXPECT_GE(wide.rgb[3 * x], wide.rgb[3 * (x - 1)]);
  EXPECT_EQ(std::vector<std::uint8_t>(wide.rgb.begin(), wide.rgb.begin() + 18),
            std::vector<std::uint8_t>(wide.rgb.begin() + 18, wide.rgb.end()));
}

}  // namespace
}  // namespace camsim
