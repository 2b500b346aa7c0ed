// A plain RGB picture, rows top-down, and the PPM (P6) files the tools exchange it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width x height x 3, red first

  bool Valid() const {
    return width > 0 && height > 0 &&
           rgb.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  }
};

// Reads a binary PPM with a maximum value of 255. Returns false (and a reason) otherwise.
bool ParsePpm(const std::vector<std::uint8_t>& bytes, RgbImage& image, std::string& error);
std::vector<std::uint8_t> FormatPpm(const RgbImage& image);

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes);
bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Bilinear resampling to another size (used when a picture does not match the frame size).
RgbImage Resize(const RgbImage& image, int width, int height);

// The same picture mirrored left to right.
RgbImage Mirrored(const RgbImage& image);

}  // namespace camsim
