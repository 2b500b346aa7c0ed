/*
 * Runs a shell command for its output and parses that as a PPM picture, so a failed command and
 * unreadable output both end in the same default RgbImage.
 */
#include "builtin_picture.h"

#include <cstdio>

namespace camsim {

std::vector<std::uint8_t> CommandOutput(const std::string& command) {
  std::vector<std::uint8_t> bytes;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    pclose(p);
  }
  return bytes;
}

RgbImage BuiltinPicture(const std::string& convert, const std::string& name, int width, int height) {
  // The "!" makes ImageMagick ignore the aspect ratio and give exactly width x height.
  const std::vector<std::uint8_t> bytes = CommandOutput(convert + " " + name + " -resize " + std::to_string(width) +
                                                        "x" + std::to_string(height) + "! -depth 8 ppm:- 2>/dev/null");
  RgbImage image;
  std::string error;
  if (!ParsePpm(bytes, image, error)) return {};
  return image;
}

}  // namespace camsim
