#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace camsim::usbcam {
namespace {

// The classic bars: white, yellow, cyan, green, magenta, red, blue, black (at 75%).
constexpr std::array<std::array<uint8_t, 3>, 8> kBars = {{{191, 191, 191},
                                                          {191, 191, 0},
                                                          {0, 191, 191},
                                                          {0, 191, 0},
                                                          {191, 0, 191},
                                                          {191, 0, 0},
                                                          {0, 0, 191},
                                                          {16, 16, 16}}};

uint8_t Mix(double a, double b, double t) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); }

}  // namespace

RgbImage RenderScene(int width, int height, int frameNumber) {
  RgbImage image;
  if (width < 16 || height < 16) return image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // 0 at frame 1, just under 1 at frame 63.
  const double t = static_cast<double>(((frameNumber - 1) % 63 + 63) % 63) / 63.0;

  // Bars: one picture width holds the eight bars; they slide left by a whole width per cycle.
  const int barsHeight = height / 3;
  const double shift = t * width;
  // Ball: left to right once per cycle, bouncing once.
  const double radius = std::max(4.0, height / 8.0);
  const double cx = radius + t * (width - 2 * radius);
  const double floorY = height - radius - 1;
  const double topY = barsHeight + radius + 1;
  const double cy = floorY - (floorY - topY) * std::fabs(std::sin(t * std::numbers::pi));

  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
      if (y < barsHeight) {
        const double u = std::fmod(x + shift, static_cast<double>(width)) / width;
        const auto& bar = kBars[static_cast<size_t>(u * kBars.size()) % kBars.size()];
        std::copy(bar.begin(), bar.end(), p);
        continue;
      }
      // Gradient: dark blue at the top left to warm orange at the bottom right.
      const double gx = static_cast<double>(x) / (width - 1);
      const double gy = static_cast<double>(y - barsHeight) / std::max(1, height - 1 - barsHeight);
      const double g = (gx + gy) / 2;
      double r = Mix(20, 230, g), gr = Mix(40, 140, g), b = Mix(120, 40, g);
      // The ball, with a soft one-pixel edge.
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);
      r = r + (250 - r) * cover;
      gr = gr + (250 - gr) * cover;
      b = b + (235 - b) * cover;
      p[0] = static_cast<uint8_t>(std::lround(r));
      p[1] = static_cast<uint8_t>(std::lround(gr));
      p[2] = static_cast<uint8_t>(std::lround(b));
    }
  }
  return image;
}

}  // namespace camsim::usbcam
