// zrenc: encodes a PPM picture into the camera's compressed stream, as the camera would send
// it for a video frame (plain stream) or a stored picture (8-byte units with an end unit).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rgb_image.h"
#include "zr_encoder.h"
#include "zr_transport.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zrenc [options] input.ppm output\n"
               "  --size WxH       frame size, multiples of 16 (default: the picture's size);\n"
               "                   a picture of another size is resampled\n"
               "  --quality N      quality index 0-8 (default 2)\n"
               "  --layout L       420 (default), 8 or 12 blocks per macroblock\n"
               "  --mirror         stream meant for a decoder with the mirror flag set\n"
               "  --frame N        frame number 1-63 (default 1)\n"
               "  --biomorphic     the tables of sensor types 8 and 12\n"
               "  --no-repeat      never code repeat blocks\n"
               "  --still          write the still-picture transport form (8-byte units, end unit)\n"
               "  --filler N       with --still: a filler unit after every N data units\n");
}

bool ParseInt(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  camsim::EncodeOptions options;
  int width = 0, height = 0;
  bool still = false;
  int filler = 0;
  const char* paths[2] = {nullptr, nullptr};
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "--size" && value) {
      ok = std::sscanf(value, "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
      ++i;
    } else if (arg == "--quality" && value) {
      ok = ParseInt(value, 0, 8, options.quality);
      ++i;
    } else if (arg == "--layout" && value) {
      const std::string l = value;
      ok = l == "420" || l == "8" || l == "12";
      options.layout = l == "12" ? camsim::BlockLayout::Blocks12
                       : l == "8" ? camsim::BlockLayout::Blocks8
                                  : camsim::BlockLayout::Yuv420;
      ++i;
    } else if (arg == "--frame" && value) {
      ok = ParseInt(value, 1, 63, options.frameNumber);
      ++i;
    } else if (arg == "--filler" && value) {
      ok = ParseInt(value, 0, 1 << 20, filler);
      ++i;
    } else if (arg == "--mirror") {
      options.mirror = true;
    } else if (arg == "--biomorphic") {
      options.biomorphicTables = true;
    } else if (arg == "--no-repeat") {
      options.repeatBlocks = false;
    } else if (arg == "--still") {
      still = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.starts_with("--") && pathCount < 2) {
      paths[pathCount++] = argv[i];
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "zrenc: bad option or value: %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (pathCount != 2) {
    Usage();
    return 2;
  }

  std::vector<std::uint8_t> bytes;
  if (!camsim::ReadFileBytes(paths[0], bytes)) {
    std::fprintf(stderr, "zrenc: cannot read %s\n", paths[0]);
    return 1;
  }
  camsim::RgbImage picture;
  std::string error;
  if (!camsim::ParsePpm(bytes, picture, error)) {
    std::fprintf(stderr, "zrenc: %s: %s\n", paths[0], error.c_str());
    return 1;
  }
  options.width = width ? width : picture.width;
  options.height = height ? height : picture.height;
  if (picture.width != options.width || picture.height != options.height)
    picture = camsim::Resize(picture, options.width, options.height);

  std::vector<std::uint8_t> stream;
  camsim::EncodeStats stats;
  const camsim::EncodeError result = camsim::EncodePicture(picture, options, stream, &stats);
  if (result != camsim::EncodeError::None) {
    std::fprintf(stderr, "zrenc: %s\n", camsim::DescribeEncodeError(result));
    return 1;
  }
  if (stream.size() > camsim::kMaxVideoFrameBytes)
    std::fprintf(stderr, "zrenc: warning: %zu bytes is more than a video frame may carry (%zu)\n", stream.size(),
                 camsim::kMaxVideoFrameBytes);
  const std::vector<std::uint8_t> out = still ? camsim::PackStillPicture(stream, {filler, true}) : stream;
  if (!camsim::WriteFileBytes(paths[1], out)) {
    std::fprintf(stderr, "zrenc: cannot write %s\n", paths[1]);
    return 1;
  }
  std::fprintf(stderr, "zrenc: %dx%d quality %d: %zu stream bytes, %zu written, %d coded and %d repeat blocks\n",
               options.width, options.height, options.quality, stream.size(), out.size(), stats.codedBlocks,
               stats.repeatBlocks);
  return 0;
}
