/*
 * Produces RGB pictures for the camera, either made on demand for a scene number and size or
 * loaded from a folder. The generated source asks ImageMagick first, paints a computed picture
 * when that gives nothing valid, and keeps the result per picture and size. Folder files that
 * already are binary PPM are parsed as they are, and others pass through the converter first. An
 * empty converter command switches ImageMagick off in both cases.
 */
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "builtin_picture.h"

namespace camsim::camera {
namespace {

// Output of a command run through the shell; the path is quoted for it.
std::vector<std::uint8_t> ConvertToPpm(const std::string& convert, const std::string& path) {
  // Between single quotes the shell takes everything literally except the quote itself, so each
  // one closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'. The [0]
  // selects the first image of a multi-image file.
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return CommandOutput(convert + " " + quoted + "[0] -depth 8 ppm:- 2>/dev/null");
}

}  // namespace

RgbImage DrawnScene(int n, int width, int height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  // The disc's centre moves from 30 % to 70 % of the width as n goes from 0 to 4, then starts
  // over.
  const double cx = width * (0.3 + 0.1 * (n % 5)), cy = height * 0.5, radius = height * 0.3;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const bool inside = std::hypot(x - cx, y - cy) < radius;
      p[0] = static_cast<std::uint8_t>(inside ? 220 : 255 * x / width);
      p[1] = static_cast<std::uint8_t>(inside ? 40 + 30 * (n % 6) : 255 * y / height);
      p[2] = static_cast<std::uint8_t>(inside ? 60 : 128 + 60 * std::sin((x + y + 10 * n) / 20.0));
    }
  return image;
}

SceneSource BuiltinScenes(const std::string& convert) {
  struct Cache {
    std::mutex lock;
    std::map<std::tuple<int, int, int>, RgbImage> pictures;
  };
  // Shared, so copies of the returned function use one cache, which outlives this call.
  auto cache = std::make_shared<Cache>();
  return [convert, cache](int n, int width, int height) {
    static const char* const kNames[] = {"logo:", "rose:", "wizard:", "granite:"};
    const int which = n % 4;
    const auto key = std::make_tuple(which, width, height);
    {
      std::lock_guard guard(cache->lock);
      if (const auto it = cache->pictures.find(key); it != cache->pictures.end()) return it->second;
    }
    // Made without the lock, so a slow conversion does not hold up threads whose picture is
    // cached. Two threads missing the same key both make it, and the later one is kept.
    RgbImage picture = convert.empty() ? RgbImage{} : BuiltinPicture(convert, kNames[which], width, height);
    if (!picture.Valid()) picture = DrawnScene(which, width, height);
    std::lock_guard guard(cache->lock);
    cache->pictures[key] = picture;
    return picture;
  };
}

std::vector<RgbImage> FolderPictures(const std::string& folder, const std::string& convert,
                                     std::vector<std::string>& skipped) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  std::vector<RgbImage> pictures;
  for (const std::string& path : paths) {
    std::vector<std::uint8_t> bytes;
    RgbImage image;
    std::string error;
    const bool ppm = ReadFileBytes(path, bytes) && bytes.size() > 2 && bytes[0] == 'P' && bytes[1] == '6';
    if (!ppm && !convert.empty()) bytes = ConvertToPpm(convert, path);
    if (ParsePpm(bytes, image, error)) {
      pictures.push_back(std::move(image));
    } else {
      skipped.push_back(path);
    }
  }
  return pictures;
}

}  // namespace camsim::camera
