// The files twacquire keeps of what a source transfers: a native DIB as a bitmap file, and the
// strips of a memory transfer assembled into a picture (PPM, PGM or PBM). Everything a source says about a strip
// is checked against the buffer it came in and the picture it goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace twacquire {

// The 14-byte file header, then the DIB as it is. False, and no file, when the DIB's header,
// colour table or rows do not fit its block.
bool WriteDibAsBitmapFile(const std::uint8_t* dib, std::size_t size, const std::string& path);

// What one memory transfer call filled in (the TW_IMAGEMEMXFER fields).
struct StripInfo {
  std::uint32_t bytesPerRow = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t xOffset = 0;
  std::uint32_t yOffset = 0;
};

// Strips of 24-bit (red first), 8-bit grey or 1-bit pixels, placed by their offsets into a
// picture that grows to hold them.
class StripPicture {
 public:
  static constexpr std::uint32_t kMaxSide = 32768;

  // 1, 8 or 24; anything else takes no strip.
  explicit StripPicture(int bitsPerPixel = 24) : bits_(bitsPerPixel) {}

  // False, and nothing placed, for a strip that claims more than `bufferBytes` holds, rows
  // shorter than their pixels, a place beyond kMaxSide, or a 1-bit strip that starts inside a
  // byte.
  bool Add(const std::uint8_t* buffer, std::size_t bufferBytes, const StripInfo& strip);

  int bitsPerPixel() const { return bits_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Rows no strip has filled.
  std::uint32_t MissingRows() const;
  // Binary PPM (red, green, blue), PGM or PBM by the depth, top row first. `zeroIsBlack` says
  // what a grey or 1-bit pixel of 0 is (the source's pixel flavor): PGM has 0 black, PBM 1.
  bool WritePnm(const std::string& path, bool zeroIsBlack = true) const;
  // The file name extension WritePnm's format takes: ".ppm", ".pgm" or ".pbm".
  const char* Extension() const;
  // Rows of (width * bits + 7) / 8 bytes each.
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  void Grow(std::uint32_t width, std::uint32_t height);
  std::size_t RowBytes(std::uint32_t width) const { return (std::size_t{width} * bits_ + 7) / 8; }

  int bits_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<bool> filled_;
};

}  // namespace twacquire
