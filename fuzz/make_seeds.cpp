// Writes the seed corpus: camera frames and stored pictures made by the test camera's encoder
// from small drawn pictures, each behind the parameter bytes its target reads, and a few
// bitmap files. Run again after a change of the parameter bytes:
//   make_seeds <fuzz/corpus>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rgb_image.h"
#include "zr_encoder.h"
#include "zr_transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A sky-to-ground gradient with a disc, a few stripes and a noisy patch: smooth areas that
// code to little, and some edges and texture for the longer tokens.
camsim::RgbImage Scene(int w, int h, unsigned seed) {
  camsim::RgbImage image{w, h, {}};
  // The noise depends on the caller's seed alone, so a rerun draws the same pixels.
  std::uint32_t state = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Over the picture r runs from 40 to at most 189, g from 90 to at most 189 and b from 200
      // down to no less than 81, so the casts to bytes below lose nothing.
      int r = 40 + 150 * y / h, g = 90 + 100 * x / w, b = 200 - 120 * y / h;
      // The disc is centred a third of the way across and halfway down, with radius h / 5: at 320
      // x 240 that is (106, 120) and 48.
      const int dx = x - w / 3, dy = y - h / 2;
      if (dx * dx + dy * dy < (h / 5) * (h / 5)) {
        // Green falls from 200 to 137 and starts again every 64 columns; the seed shifts this
        // ramp, so pictures of one size still differ.
        r = 230, g = 200 - (x + static_cast<int>(seed)) % 64, b = 40;
      } else if (x > 3 * w / 4 && (x / 4) % 2 == 0 && y < h / 6) {
        r = g = b = 20;
      } else if (x < w / 16 && y > 7 * h / 8) {
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. The state advances only for pixels inside the patch.
        state = state * 1664525u + 1013904223u;
        r = g = b = static_cast<int>(state >> 24);
      }
      image.rgb.insert(image.rgb.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                         static_cast<std::uint8_t>(b)});
    }
  }
  return image;
}

// A failed encode ends the program with status 1, so callers need no check of the returned stream.
Bytes Encode(int w, int h, int quality, bool mirror, bool biomorphic, camsim::BlockLayout layout,
             unsigned seed) {
  camsim::EncodeOptions o;
  o.width = w;
  o.height = h;
  o.quality = quality;
  o.mirror = mirror;
  o.biomorphicTables = biomorphic;
  o.layout = layout;
  Bytes stream;
  if (camsim::EncodePicture(Scene(w, h, seed), o, stream) != camsim::EncodeError::None) {
    std::fprintf(stderr, "make_seeds: cannot encode %dx%d\n", w, h);
    std::exit(1);
  }
  return stream;
}

// The parameter bytes go straight in front of the body with no separator or length, so their
// number must match what the target skips. Files written before a failure stay on disk.
void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& params, const Bytes& body) {
  std::filesystem::create_directories(dir);
  Bytes all = params;
  all.insert(all.end(), body.begin(), body.end());
  if (!camsim::WriteFileBytes((dir / name).string(), all)) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
  std::printf("%-40s %7zu bytes\n", (dir.filename() / name).c_str(), all.size());
}

// Driver seeds: the parameter bytes of driver_fuzzer.cpp, then a frame of the decode size the
// context will choose.
struct DriverSeed {
  const char* name;
  // Copied unchanged into the first parameter byte.
  std::uint8_t size;      // byte 0
  int anyW, anyH;         // bytes 1-3 when size is 6 or 7
  std::uint8_t sensor;
  // Shares byte 5 with the four flags and has its low four bits, so it must stay within 0-15.
  int quality;
  bool mirror, outlier, iyuv, twice;
  int shortBy;            // 0: exact client buffer
  int decodeW, decodeH;   // the frame
};

void DriverSeeds(const std::filesystem::path& dir) {
  const DriverSeed seeds[] = {
      {"qvga-rgb", 4, 0, 0, 0, 7, false, false, false, false, 0, 320, 240},
      {"qvga-iyuv-mirror", 4, 0, 0, 0, 6, true, false, true, true, 0, 320, 240},
      {"cif-from-qvga", 0, 0, 0, 0, 7, false, false, false, true, 0, 320, 240},
      {"cif-native-outlier", 0, 0, 0, 12, 7, false, true, true, true, 0, 352, 288},
      {"qcif-native", 1, 0, 0, 12, 5, false, false, false, true, 0, 176, 144},
      {"qcif-from-qqvga", 1, 0, 0, 11, 4, true, false, true, true, 0, 160, 112},
      {"qcif-from-qvga", 1, 0, 0, 0, 7, false, false, false, false, 0, 320, 240},
      {"qqvga-from-qqvga", 2, 0, 0, 11, 3, true, false, true, true, 0, 160, 112},
      {"qqvga-from-qcif", 2, 0, 0, 12, 6, false, false, false, true, 0, 176, 144},
      {"qqvga-from-qvga", 2, 0, 0, 0, 7, false, false, true, true, 0, 320, 240},
      {"qvga-from-cif", 4, 0, 0, 12, 7, true, false, false, false, 0, 352, 288},
      {"any-200x150-median", 6, 200, 150, 9, 7, false, false, true, true, 0, 320, 240},
      {"any-301x77-outlier", 7, 301, 77, 8, 7, false, true, false, true, 0, 320, 240},
      {"any-500x400", 6, 500, 400, 0, 8, false, false, true, false, 0, 640, 480},
      {"qvga-short-client", 4, 0, 0, 0, 7, false, false, true, true, 1, 320, 240},
  };
  // Each frame gets its own scene seed, from 1 up; StillSeeds counts on from 100, so the two sets
  // share no seed.
  unsigned n = 0;
  for (const DriverSeed& s : seeds) {
    // Of the sensor values in the table, 8 and 12 get the biomorphicTables option, and 0, 9 and 11
    // do not.
    const bool bio = s.sensor == 8 || s.sensor == 12;
    // Mode 8 at VGA would need a large frame: a small picture cut short stands in for it.
    Bytes frame = Encode(s.decodeW, s.decodeH, s.quality, s.mirror, bio, camsim::BlockLayout::Yuv420, ++n);
    // The limit applies to every frame, not just the VGA one, and cuts at byte 8000 wherever that
    // falls in the stream.
    if (frame.size() > 8000) {
      frame.resize(8000);
    }
    // Width and height have ten bits each, the high two of both sharing byte 2. For 500 x 400 the
    // bytes are 0xF4, 1 | 1 << 2 = 5 and 0x90. In byte 5, quality 6 with mirror, iyuv and twice
    // gives 6 + 16 + 64 + 128 = 0xD6. A shortBy of 1 becomes 0x80 in the last byte, while 0 leaves
    // that byte 0.
    const Bytes params = {s.size,
                          static_cast<std::uint8_t>(s.anyW & 0xFF),
                          static_cast<std::uint8_t>(((s.anyW >> 8) & 3) | ((s.anyH >> 8) & 3) << 2),
                          static_cast<std::uint8_t>(s.anyH & 0xFF),
                          s.sensor,
                          static_cast<std::uint8_t>(s.quality | s.mirror << 4 | s.outlier << 5 | s.iyuv << 6 | s.twice << 7),
                          static_cast<std::uint8_t>(s.shortBy != 0 ? 0x80 | (s.shortBy - 1) : 0)};
    Write(dir, s.name, params, frame);
  }
}

// Still seeds: kind, then layout | quality << 2 | mirror << 6 | holder in use << 7, then the
// picture as the camera's bulk pipe delivers it.
void StillSeeds(const std::filesystem::path& dir) {
  struct StillSeed {
    const char* name;
    int kind;
    camsim::BlockLayout layout;
    int quality;
    bool mirror, inUse;
    int filler;
  };
  const StillSeed seeds[] = {
      {"qvga-420-filler", 4, camsim::BlockLayout::Yuv420, 3, false, false, 3},
      {"cif-8blocks-mirror", 0, camsim::BlockLayout::Blocks8, 5, true, false, 0},
      {"qcif-12blocks-filler", 3, camsim::BlockLayout::Blocks12, 7, false, false, 5},
      {"qvga-420-mirror-in-use", 4, camsim::BlockLayout::Yuv420, 7, true, true, 0},
  };
  unsigned n = 100;
  for (const StillSeed& s : seeds) {
    // The picture is coded at 320 x 240 whatever its kind.
    const Bytes stream = Encode(320, 240, s.quality, s.mirror, false, s.layout, ++n);
    camsim::StillPacking packing;
    packing.fillerEvery = s.filler;
    // The enumerator's value goes into bits 0-1 as it is, so renumbering BlockLayout would change
    // what the seeds ask of still_fuzzer.cpp.
    const int layoutCode = static_cast<int>(s.layout);
    // Quality 7 with mirror and holder in use gives 28 + 64 + 128 = 220, plus the layout code.
    const Bytes params = {static_cast<std::uint8_t>(s.kind),
                          static_cast<std::uint8_t>(layoutCode | s.quality << 2 | s.mirror << 6 | s.inUse << 7)};
    Write(dir, s.name, params, camsim::PackStillPicture(stream, packing));
  }
}

// Little-endian, whatever the host's order. The vector must already reach past at + 1; bits of v
// above 16 are dropped.
void Put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A bitmap file with patterned pixels; the reserved bytes 6-9 carry the thumbnail choice of
// bmp_fuzzer.cpp.
struct BmpSeed {
  const char* name;
  int w, h, bits;
  // clrUsed is what the header claims and paletteEntries is what is really written. They may
  // differ: the 1-bit seed claims 0 and writes 2.
  std::uint32_t clrUsed, paletteEntries, infoSize, compression;
  int planes;
  // Puts 0 in the file header's pixel offset; the pixels themselves do not move.
  bool zeroOffset;
  // The thumbnail sizes are stored less one, so 79 and 59 ask for 80 x 60.
  std::uint8_t thumbW, thumbH, thumbPick, inUse;
};

Bytes Bitmap(const BmpSeed& s) {
  const std::uint32_t row = (static_cast<std::uint32_t>(s.w) * static_cast<std::uint32_t>(s.bits) + 31) / 32 * 4;
  // For the 4 x 4 picture with 16 colours, pixels start at 14 + 40 + 64 = 118, and four rows of 4
  // bytes make a file of 134 bytes.
  const std::uint32_t pixelsAt = 14 + s.infoSize + s.paletteEntries * 4;
  // The vector starts zeroed, so header fields not set below, and the fourth byte of each palette
  // entry, are 0.
  Bytes b(pixelsAt + row * static_cast<std::uint32_t>(s.h));
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  b[6] = s.thumbW;
  b[7] = s.thumbH;
  b[8] = s.thumbPick;
  b[9] = s.inUse;
  Put32(b, 10, s.zeroOffset ? 0 : pixelsAt);
  Put32(b, 14, s.infoSize);
  Put32(b, 18, static_cast<std::uint32_t>(s.w));
  Put32(b, 22, static_cast<std::uint32_t>(s.h));
  Put16(b, 26, static_cast<unsigned>(s.planes));
  Put16(b, 28, static_cast<unsigned>(s.bits));
  Put32(b, 30, s.compression);
  Put32(b, 46, s.clrUsed);
  for (std::uint32_t c = 0; c < s.paletteEntries; ++c) {
    b[14 + s.infoSize + 4 * c] = static_cast<std::uint8_t>(c * 37);
    b[14 + s.infoSize + 4 * c + 1] = static_cast<std::uint8_t>(c * 11);
    b[14 + s.infoSize + 4 * c + 2] = static_cast<std::uint8_t>(255 - c);
  }
  // Runs to the end of the file, so row padding gets the pattern too and is not zero.
  for (std::size_t k = pixelsAt; k < b.size(); ++k) {
    b[k] = static_cast<std::uint8_t>(k * 29 + 7);
  }
  return b;
}

void BmpSeeds(const std::filesystem::path& dir) {
  // thumbPick: bits 0-2 depth (0: 1, 1: 4, 2: 8, 3: 16, 4: 24, 5-7 the picture's own), bits 3-7 colours.
  const BmpSeed seeds[] = {
      {"rgb-5x3-to-80x60.bmp", 5, 3, 24, 0, 0, 40, 0, 1, false, 79, 59, 5, 0},
      {"pal8-4x4-to-3x2.bmp", 4, 4, 8, 16, 16, 40, 0, 1, false, 2, 1, 2 | 16 << 3, 1},
      {"pal1-9x2-full-palette.bmp", 9, 2, 1, 0, 2, 40, 0, 1, false, 4, 4, 0 | 2 << 3, 0},
      {"pal4-3x3-to-rgb.bmp", 3, 3, 4, 0, 16, 40, 0, 1, false, 7, 7, 4, 0},
      {"rgb16-2x2-to-7x5.bmp", 2, 2, 16, 0, 0, 40, 0, 1, false, 6, 4, 3, 1},
      {"rgb-v4-header-no-offset.bmp", 6, 5, 24, 0, 0, 108, 0, 1, true, 15, 15, 5, 0},
      {"pal8-rle-refused.bmp", 4, 2, 8, 4, 4, 40, 1, 1, false, 3, 3, 5, 1},
      {"rgb32-refused.bmp", 2, 2, 32, 0, 0, 40, 0, 1, false, 3, 3, 4, 0},
      {"two-planes-refused.bmp", 2, 2, 24, 0, 0, 40, 0, 2, false, 3, 3, 4, 0},
  };
  // No parameter bytes go in front, since the file must begin with its own header; the choices
  // travel in its reserved bytes.
  for (const BmpSeed& s : seeds) {
    Write(dir, s.name, {}, Bitmap(s));
  }
}

// Inverse transform seeds: 64 little-endian coefficients.
void IdctSeeds(const std::filesystem::path& dir) {
  // Builds a 128-byte input from a function of the coefficient's index. The mask keeps the two's
  // complement form, so -4080 is stored as 0xF010.
  const auto block = [](auto value) {
    Bytes b(128);
    for (unsigned k = 0; k < 64; ++k) {
      Put16(b, 2 * k, static_cast<unsigned>(value(k)) & 0xFFFF);
    }
    return b;
  };
  Write(dir, "dc-only", {}, block([](unsigned k) { return k == 0 ? 16 * 40 : 0; }));
  // Read back as signed values these alternate between 32767 and -32768, the two ends of the
  // range.
  Write(dir, "largest", {}, block([](unsigned k) { return k % 2 == 0 ? 0x7FFF : 0x8000; }));
  Write(dir, "first-row-and-column", {}, block([](unsigned k) { return k < 8 || k % 8 == 0 ? 16 * 99 : 0; }));
  // k / 8 + k has the parity of row plus column, so the sign flips at each step along a row or a
  // column.
  Write(dir, "checks", {}, block([](unsigned k) { return ((k / 8 + k) % 2 == 0 ? 1 : -1) * 16 * 255; }));
}

}  // namespace

// Returns 2 for wrong usage; a failure to encode or write exits with 1 from inside the helpers.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  DriverSeeds(root / "driver");
  StillSeeds(root / "still");
  BmpSeeds(root / "bmp");
  IdctSeeds(root / "idct");
  return 0;
}
