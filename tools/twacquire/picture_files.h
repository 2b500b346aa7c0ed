// The files twacquire keeps of what a source transfers: a native DIB as a bitmap file, and the
// strips of a memory transfer assembled into a picture. Everything a source says about a strip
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

// 24-bit strips, red first, placed by their offsets into a picture that grows to hold them.
class StripPicture {
 public:
  static constexpr std::uint32_t kMaxSide = 32768;

  // False, and nothing placed, for a strip that claims more than `bufferBytes` holds, rows
  // shorter than their pixels, or a place beyond kMaxSide.
  bool Add(const std::uint8_t* buffer, std::size_t bufferBytes, const StripInfo& strip);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Rows no strip has filled.
  std::uint32_t MissingRows() const;
  // Binary PPM: red, green, blue, top row first.
  bool WritePpm(const std::string& path) const;
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  void Grow(std::uint32_t width, std::uint32_t height);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<bool> filled_;
};

}  // namespace twacquire
