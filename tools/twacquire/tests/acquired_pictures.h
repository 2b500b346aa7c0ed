// Reading what twacquire keeps (bitmap, PPM and TIFF files) back into pictures, comparing them,
// and the camera simulator's ports for the acquisition tests (the file named by
// PICTORA_ACQUIRE_PORTS, written by the simulator fixture).
#pragma once

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rgb_image.h"

namespace acquired {

using Bytes = std::vector<std::uint8_t>;
using camsim::RgbImage;

inline std::uint32_t Le(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Bottom-up blue-green-red rows padded to 4 bytes, as a native transfer's DIB.
inline bool FromDib(const Bytes& b, std::size_t header, std::size_t bits, RgbImage& image) {
  if (b.size() < header + 40 || Le(b, header + 14, 2) != 24) return false;
  const auto width = static_cast<std::int32_t>(Le(b, header + 4, 4));
  const auto height = static_cast<std::int32_t>(Le(b, header + 8, 4));
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
  const std::size_t row = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
  if (bits > b.size() || row * std::size_t(height) > b.size() - bits) return false;
  image.width = width;
  image.height = height;
  image.rgb.assign(std::size_t(width) * height * 3, 0);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = b.data() + bits + row * std::size_t(height - 1 - y);
    std::uint8_t* out = image.rgb.data() + std::size_t(y) * width * 3;
    for (std::int32_t x = 0; x < width; ++x) {
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  }
  return true;
}

inline bool ReadBitmapFile(const std::string& path, RgbImage& image) {
  Bytes b;
  return camsim::ReadFileBytes(path, b) && b.size() >= 54 && b[0] == 'B' && b[1] == 'M' &&
         FromDib(b, 14, Le(b, 10, 4), image);
}

inline bool ReadPpmFile(const std::string& path, RgbImage& image) {
  Bytes b;
  std::string error;
  return camsim::ReadFileBytes(path, b) && camsim::ParsePpm(b, image, error);
}

// A little-endian baseline TIFF of one uncompressed RGB strip, as the file transfer writes it.
inline bool ReadTiffFile(const std::string& path, RgbImage& image) {
  Bytes b;
  if (!camsim::ReadFileBytes(path, b) || b.size() < 8 || Le(b, 0, 4) != 0x002A4949) return false;
  const std::size_t ifd = Le(b, 4, 4);
  if (ifd > b.size() - 2) return false;
  const std::size_t entries = Le(b, ifd, 2);
  if (entries > (b.size() - ifd - 2) / 12) return false;
  std::uint32_t width = 0, height = 0, offset = 0, count = 0, samples = 0, compression = 1;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    const std::uint32_t tag = Le(b, e, 2);
    const std::uint32_t value = Le(b, e + 2, 2) == 3 ? Le(b, e + 8, 2) : Le(b, e + 8, 4);
    if (Le(b, e + 4, 4) != 1 && tag != 258) return false;  // single values, one strip
    if (tag == 256) width = value;
    if (tag == 257) height = value;
    if (tag == 259) compression = value;
    if (tag == 273) offset = value;
    if (tag == 277) samples = value;
    if (tag == 279) count = value;
  }
  if (compression != 1 || samples != 3 || width == 0 || height == 0 || width > 4096 || height > 4096 ||
      count != width * height * 3 || offset > b.size() || count > b.size() - offset) {
    return false;
  }
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgb.assign(b.begin() + offset, b.begin() + offset + count);
  return true;
}

inline double Psnr(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Ports {
  std::string error;
  int bridge = 0;
  std::string dump;
};

inline Ports ReadPorts() {
  Ports ports;
  char file[MAX_PATH] = "";
  if (GetEnvironmentVariableA("PICTORA_ACQUIRE_PORTS", file, MAX_PATH) == 0) {
    ports.error = "PICTORA_ACQUIRE_PORTS is not set";
    return ports;
  }
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "error") ports.error = value;
    if (key == "bridge") ports.bridge = std::atoi(value.c_str());
    if (key == "dump") ports.dump = value;
  }
  if (ports.error.empty() && ports.bridge == 0) ports.error = "no bridge port in " + std::string(file);
  return ports;
}

// The three transfers and the file each keeps a picture in.
// The last is a file transfer that asks for bitmap files; twacquire takes kMechArgs for each.
inline constexpr const char* kMechs[] = {"native", "memory", "file", "bmpfile"};
inline constexpr const char* kMechArgs[] = {"--xfer native", "--xfer memory", "--xfer file",
                                            "--xfer file --file-format bmp"};
inline constexpr const char* kExtensions[] = {".bmp", ".ppm", ".tif", ".bmp"};

// A file of the transfer kMechs[mech].
inline bool ReadKeptPicture(int mech, const std::string& path, RgbImage& image) {
  return mech == 1 ? ReadPpmFile(path, image) : mech == 2 ? ReadTiffFile(path, image) : ReadBitmapFile(path, image);
}

}  // namespace acquired
