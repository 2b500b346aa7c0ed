// Test pictures: ImageMagick's built-in photographs and a few made-up adversarial ones.
#pragma once

#include <cstdio>
#include <random>
#include <string>

#include "rgb_image.h"

namespace camsim::test {

// An ImageMagick built-in picture ("logo:", "rose:" ...) at width x height, or an invalid
// picture when ImageMagick is not there.
inline RgbImage BuiltinPicture(const std::string& name, int width, int height) {
  const std::string command = std::string(IMAGEMAGICK_CONVERT) + " " + name + " -resize " + std::to_string(width) +
                              "x" + std::to_string(height) + "! -depth 8 ppm:- 2>/dev/null";
  std::vector<std::uint8_t> bytes;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    pclose(p);
  }
  RgbImage image;
  std::string error;
  if (!ParsePpm(bytes, image, error)) return {};
  return image;
}

inline RgbImage FlatPicture(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.rgb.insert(image.rgb.end(), {r, g, b});
  return image;
}

inline RgbImage NoisePicture(int width, int height, unsigned seed) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 rng(seed);
  for (auto& v : image.rgb) v = static_cast<std::uint8_t>(rng());
  return image;
}

// One-pixel black and white checks: the largest high-frequency coefficients.
inline RgbImage CheckerPicture(int width, int height) {
  RgbImage image{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t v = ((x + y) & 1) ? 255 : 0;
      image.rgb.insert(image.rgb.end(), {v, v, v});
    }
  return image;
}

}  // namespace camsim::test
