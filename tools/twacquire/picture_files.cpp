/*
 * Two independent ways to a picture file meet in WriteAll, which puts a small header in front of
 * pixel bytes. A DIB is measured from its own header and then written unchanged. A StripPicture
 * takes checked strips through Add, which calls Grow to enlarge the shared pixel buffer and its
 * per-row filled flags before copying; WritePnm then writes that buffer out, with its bytes
 * inverted if the pixel flavor requires it.
 */
#include "picture_files.h"

#include <algorithm>
#include <fstream>

namespace twacquire {
namespace {

// The top byte is cast before its shift because 0x80 or more shifted by 24 would not fit an int.
std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool WriteAll(const std::string& path, const std::vector<std::uint8_t>& head, const std::uint8_t* body,
              std::size_t bodyBytes) {
  // If the open fails, the stream stays in a failed state, the writes do nothing and the result is
  // false.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(body), static_cast<std::streamsize>(bodyBytes));
  return static_cast<bool>(out);
}

}  // namespace

bool WriteDibAsBitmapFile(const std::uint8_t* dib, std::size_t size, const std::string& path) {
  // 40 bytes cover every field read below, the last at offset 32.
  if (!dib || size < 40) return false;
  const std::uint32_t headerBytes = Read32(dib);
  const auto width = static_cast<std::int32_t>(Read32(dib + 4));
  const auto height = static_cast<std::int32_t>(Read32(dib + 8));
  const std::uint32_t bits = dib[14] | dib[15] << 8;
  const std::uint32_t compression = Read32(dib + 16);
  const std::uint32_t used = Read32(dib + 32);
  if (headerBytes < 40 || headerBytes > size || width <= 0 || height == 0 || compression != 0) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  // A zero count means a full table at 8 bits or fewer: 256 entries at 8 bits, so with a 40-byte
  // header the pixels start at 14 + 40 + 1024 = 1078.
  const std::uint64_t colours = bits <= 8 ? (used ? used : 1u << bits) : used;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which take 16 bytes.
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  // A negative height marks a top-down DIB; widening before the negation keeps the lowest 32-bit
  // value from overflowing.
  const std::uint64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  const std::uint64_t offset = 14 + headerBytes + 4 * colours;
  // The block lacks the 14-byte file header, so offset drops it here; the file size field has only
  // 32 bits.
  if (offset - 14 + rowBytes * rows > size || std::uint64_t{size} + 14 > 0xFFFFFFFFu) return false;

  std::vector<std::uint8_t> head;
  Put(head, 'B' | 'M' << 8, 2);
  Put(head, 14 + size, 4);
  Put(head, 0, 4);
  Put(head, offset, 4);
  return WriteAll(path, head, dib, size);
}

// Neither side may be smaller than the current one, which Add ensures by passing maxima. Added
// pixels are zero and added rows count as unfilled.
void StripPicture::Grow(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  const std::size_t oldRow = RowBytes(width_), newRow = RowBytes(width);
  std::vector<std::uint8_t> pixels(newRow * height);
  std::vector<bool> filled(height);
  for (std::uint32_t y = 0; y < height_; ++y) {
    // A new width moves each row's start: from 100 to 200 pixels at 24 bits, row 2 moves from byte
    // 600 to 1200.
    std::copy_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y * oldRow), oldRow,
                pixels.begin() + static_cast<std::ptrdiff_t>(y * newRow));
    filled[y] = filled_[y];
  }
  pixels_.swap(pixels);
  filled_.swap(filled);
  width_ = width;
  height_ = height;
}

bool StripPicture::Add(const std::uint8_t* buffer, std::size_t bufferBytes, const StripInfo& strip) {
  if (bits_ != 1 && bits_ != 8 && bits_ != 24) return false;
  // A 1-bit strip must start on a byte: its bytes are copied whole.
  if (bits_ == 1 && strip.xOffset % 8 != 0) return false;
  const std::uint64_t pixelBytes = (std::uint64_t{strip.columns} * static_cast<std::uint32_t>(bits_) + 7) / 8;
  const std::uint64_t right = std::uint64_t{strip.xOffset} + strip.columns;
  const std::uint64_t bottom = std::uint64_t{strip.yOffset} + strip.rows;
  // All checks come before Grow, so a refused strip leaves the picture untouched; the 64-bit sums
  // above cannot wrap past them.
  if (!buffer || strip.columns == 0 || pixelBytes > strip.bytesPerRow || right > kMaxSide || bottom > kMaxSide ||
      std::uint64_t{strip.rows} * strip.bytesPerRow > bufferBytes) {
    return false;
  }
  Grow(std::max(width_, static_cast<std::uint32_t>(right)), std::max(height_, static_cast<std::uint32_t>(bottom)));
  // Taken after Grow, which may have changed the row length.
  const std::size_t row = RowBytes(width_);
  const std::size_t left = std::size_t{strip.xOffset} * static_cast<std::uint32_t>(bits_) / 8;
  for (std::uint32_t r = 0; r < strip.rows; ++r) {
    const std::uint32_t y = strip.yOffset + r;
    // Only the pixel bytes are copied, so the source's row padding is dropped; a later strip
    // overwrites an earlier one where they overlap.
    std::copy_n(buffer + std::size_t{r} * strip.bytesPerRow, pixelBytes,
                pixels_.begin() + static_cast<std::ptrdiff_t>(y * row + left));
    // One strip marks the whole row, even if it covers only part of the width.
    filled_[y] = true;
  }
  return true;
}

std::uint32_t StripPicture::MissingRows() const {
  return static_cast<std::uint32_t>(std::count(filled_.begin(), filled_.end(), false));
}

const char* StripPicture::Extension() const { return bits_ == 1 ? ".pbm" : bits_ == 8 ? ".pgm" : ".ppm"; }

bool StripPicture::WritePnm(const std::string& path, bool zeroIsBlack) const {
  if (width_ == 0 || height_ == 0) return false;
  const char* magic = bits_ == 1 ? "P4" : bits_ == 8 ? "P5" : "P6";
  std::string text = std::string(magic) + "\n" + std::to_string(width_) + " " + std::to_string(height_) + "\n";
  // PBM has no maximum-value line.
  if (bits_ != 1) text += "255\n";
  // PGM keeps 0 black, PBM 1: a source of the other flavor has its pixels turned over.
  const bool invert = bits_ == 1 ? zeroIsBlack : bits_ == 8 && !zeroIsBlack;
  if (!invert) {
    return WriteAll(path, std::vector<std::uint8_t>(text.begin(), text.end()), pixels_.data(), pixels_.size());
  }
  // The inversion works on a copy, so the picture can take more strips or be written again. A grey
  // 10 becomes 245.
  std::vector<std::uint8_t> turned(pixels_.size());
  std::transform(pixels_.begin(), pixels_.end(), turned.begin(), [](std::uint8_t v) { return std::uint8_t(~v); });
  return WriteAll(path, std::vector<std::uint8_t>(text.begin(), text.end()), turned.data(), turned.size());
}

}  // namespace twacquire
