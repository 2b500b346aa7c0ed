// PictureHolder: the small bitmap container every camera picture, video snapshot and thumbnail
// passes through on its way to a packed device-independent bitmap (40-byte header, colour
// table, bottom-up rows padded to 4 bytes).
#pragma once

#include <cstdint>
#include <vector>

// What Detach hands over: a movable global memory block on Windows, the bytes elsewhere.
#ifdef _WIN32
using DetachedPicture = void*;  // HGLOBAL; null on failure
#else
using DetachedPicture = std::vector<std::uint8_t>;  // empty on failure
#endif

// The 40-byte information header, little-endian in the buffer.
struct PictureInfoHeader {
  std::uint32_t size;
  std::int32_t width;
  std::int32_t height;
  std::uint16_t planes;
  std::uint16_t bitCount;
  std::uint32_t compression;
  std::uint32_t sizeImage;
  std::int32_t xPelsPerMeter;
  std::int32_t yPelsPerMeter;
  std::uint32_t clrUsed;
  std::uint32_t clrImportant;
};
static_assert(sizeof(PictureInfoHeader) == 40);

// The cached bitmap description: type 0, width, height, row bytes, planes, depth, bits.
struct PictureBitmapInfo {
  std::int32_t type;
  std::int32_t width;
  std::int32_t height;
  std::int32_t widthBytes;
  std::uint16_t planes;
  std::uint16_t bitsPixel;
  void* bits;
};

class PictureHolder {
 public:
  PictureHolder() = default;
  ~PictureHolder();
  PictureHolder(const PictureHolder&) = delete;
  PictureHolder& operator=(const PictureHolder&) = delete;

  // A zeroed bitmap: depths 1, 4, 8, 16, 24; positive sizes; colours up to the depth's
  // palette (at most 256). Writes the thumbnail defaults: 3790 / 3780 pixels per metre,
  // 0 colours used, 256 important. False (holder empty) when refused or out of memory.
  bool Create(std::int32_t width, std::int32_t height, int bitsPerPixel, std::uint32_t colours);

  // Loads a bitmap file; every field is checked against the file's real size. False (holder
  // empty) for anything it cannot hold: compressed, planes other than 1, other depths,
  // truncated or inconsistent files.
  bool LoadFile(const char* path);

  // A copy of header, colour table and pixels.
  DetachedPicture Detach() const;

  // Nearest-neighbour copy into `dest` (already created at its size). False when either is
  // empty, the depths differ or the depth is under 8 bits.
  bool StretchTo(PictureHolder& dest) const;

  void Release();

  bool Empty() const { return buffer_ == nullptr; }
  PictureInfoHeader* Header() const { return header_; }
  std::uint8_t* ColourTable() const { return colourTable_; }
  std::uint8_t* Bits() const { return bits_; }
  const PictureBitmapInfo& BitmapInfo() const { return info_; }
  std::int32_t Width() const { return info_.width; }
  std::int32_t Height() const { return info_.height; }
  int BitsPerPixel() const { return info_.bitsPixel; }
  std::uint32_t RowBytes() const { return rowBytes_; }
  std::uint32_t ImageBytes() const { return imageBytes_; }
  std::uint32_t TotalBytes() const { return totalBytes_; }
  std::uint32_t ColourTableBytes() const { return colourTableBytes_; }
  // Start of memory row `row` (0 = bottom picture row).
  std::uint8_t* Row(std::int32_t row) const { return bits_ + static_cast<std::size_t>(row) * rowBytes_; }

 private:
  bool Allocate(std::int32_t width, std::int32_t height, int bitsPerPixel, std::uint32_t colours);

  PictureInfoHeader* header_ = nullptr;
  std::uint8_t* colourTable_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  PictureBitmapInfo info_{};
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t rowBytes_ = 0;
  std::uint32_t imageBytes_ = 0;
  std::uint32_t totalBytes_ = 0;
  std::uint32_t colourTableBytes_ = 0;
};
