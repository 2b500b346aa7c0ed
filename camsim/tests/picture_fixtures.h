// Test pictures: ImageMagick's built-in photographs and a few made-up adversarial ones.
#pragma once

#include <random>
#include <string>

#include "builtin_picture.h"
#include "rgb_image.h"

namespace camsim::test {

inline RgbImage BuiltinPicture(const std::string& name, int width, int height) {
  // The camsim:: prefix is needed: unqualified, the name would find this three-argument wrapper,
  // which hides the outer function.
  return camsim::BuiltinPicture(IMAGEMAGICK_CONVERT, name, width, height);
}

inline RgbImage FlatPicture(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  // Appends one triple per pixel, so a zero width or height leaves rgb empty.
  for (int i = 0; i < width * height; ++i) image.rgb.insert(image.rgb.end(), {r, g, b});
  return image;
}

inline RgbImage NoisePicture(int width, int height, unsigned seed) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 rng(seed);
  // Keeps the low 8 bits of each draw; the standard fixes mt19937's sequence, so a seed gives the
  // same picture everywhere.
  for (auto& v : image.rgb) v = static_cast<std::uint8_t>(rng());
  return image;
}

// One-pixel black and white checks: the largest high-frequency coefficients.
inline RgbImage CheckerPicture(int width, int height) {
  RgbImage image{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Odd x + y is white: (0,0) gives 0, (1,0) gives 255, (1,1) gives 0.
      const std::uint8_t v = ((x + y) & 1) ? 255 : 0;
      image.rgb.insert(image.rgb.end(), {v, v, v});
    }
  return image;
}

}  // namespace camsim::test
