/*
 * Turns PPM bytes into an RgbImage and back, moves whole files in and out of memory, and makes
 * resized or mirrored copies. File access and format are separate steps: ParsePpm works on bytes
 * such as ReadFileBytes delivers, and FormatPpm makes bytes that WriteFileBytes can store.
 * ParsePpm sets the image only after every check has passed, so a failure leaves the caller's
 * picture as it was.
 */
#include "rgb_image.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace camsim {
namespace {

// Next header number of a PPM, skipping white space and comments.
bool HeaderNumber(const std::vector<std::uint8_t>& b, std::size_t& pos, long& value) {
  while (pos < b.size()) {
    if (b[pos] == '#') {
      while (pos < b.size() && b[pos] != '\n') ++pos;
    } else if (std::isspace(b[pos])) {
      ++pos;
    } else {
      break;
    }
  }
  if (pos >= b.size() || !std::isdigit(b[pos])) return false;
  value = 0;
  while (pos < b.size() && std::isdigit(b[pos])) {
    value = value * 10 + (b[pos] - '0');
    // Checking after each digit keeps a long run of digits from overflowing: the largest value
    // ever formed is 10,000,009, which fits a 32-bit long.
    if (value > 1'000'000) return false;
    ++pos;
  }
  return true;
}

}  // namespace

bool ParsePpm(const std::vector<std::uint8_t>& bytes, RgbImage& image, std::string& error) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') {
    error = "not a binary PPM (P6) file";
    return false;
  }
  std::size_t pos = 2;
  long w = 0, h = 0, maxval = 0;
  if (!HeaderNumber(bytes, pos, w) || !HeaderNumber(bytes, pos, h) || !HeaderNumber(bytes, pos, maxval) ||
      pos >= bytes.size() || !std::isspace(bytes[pos])) {
    error = "malformed PPM header";
    return false;
  }
  // Exactly one white-space byte ends the header. Skipping more would swallow pixel values that
  // happen to be 10 or 32.
  ++pos;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || maxval != 255) {
    error = "unsupported PPM size or depth";
    return false;
  }
  const std::size_t need = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
  // pos is at most bytes.size() here, so the subtraction cannot wrap. Bytes after the pixels are
  // ignored.
  if (bytes.size() - pos < need) {
    error = "PPM pixel data is short";
    return false;
  }
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + need));
  return true;
}

std::vector<std::uint8_t> FormatPpm(const RgbImage& image) {
  const std::string header = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), image.rgb.begin(), image.rgb.end());
  return out;
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

RgbImage Resize(const RgbImage& image, int width, int height) {
  RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  // An invalid source gives a black picture of the requested size.
  if (!image.Valid() || width <= 0 || height <= 0) return out;
  const double sx = static_cast<double>(image.width) / width;
  const double sy = static_cast<double>(image.height) / height;
  for (int y = 0; y < height; ++y) {
    // Maps pixel centres, not corners. Shrinking 4 rows to 2 puts row 0 at 0.5, an even mix of
    // source rows 0 and 1; enlarging 2 rows to 4 puts it at -0.25, which is clamped to 0.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, image.height - 1.0);
    const int y0 = static_cast<int>(fy);
    const int y1 = std::min(y0 + 1, image.height - 1);
    const double wy = fy - y0;
    for (int x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, image.width - 1.0);
      const int x0 = static_cast<int>(fx);
      const int x1 = std::min(x0 + 1, image.width - 1);
      const double wx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int px, int py) {
          return image.rgb[(static_cast<std::size_t>(py) * image.width + px) * 3 + c];
        };
        const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
        const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
        // The cast truncates, so the added 0.5 makes it round to the nearest value.
        out.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(top * (1 - wy) + bottom * wy + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

RgbImage Mirrored(const RgbImage& image) {
  RgbImage out = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t from = (static_cast<std::size_t>(y) * image.width + x) * 3;
      const std::size_t to = (static_cast<std::size_t>(y) * image.width + (image.width - 1 - x)) * 3;
      // Copies the three bytes of a pixel together, which keeps red first. Reading from the
      // untouched source matters: within one buffer the right half would be overwritten before it
      // was read.
      std::copy_n(image.rgb.begin() + static_cast<std::ptrdiff_t>(from), 3,
                  out.rgb.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

}  // namespace camsim
