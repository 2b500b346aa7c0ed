// PictureHolder: one block holding header, colour table and bottom-up pixel rows.
#include "picture_holder.h"

#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Far more than any camera picture; keeps every size computation inside 32 bits.
constexpr std::uint64_t kMaxTotalBytes = 256u * 1024 * 1024;
constexpr std::uint32_t kInfoBytes = 40;
constexpr std::uint32_t kFileHeaderBytes = 14;

bool AcceptedDepth(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24; }

// Depths of 16 and 24 bits need no palette but may carry one of up to 256 entries.
std::uint32_t MaxColours(int bits) { return bits <= 8 ? (1u << bits) : 256u; }

// Rows are padded to 4 bytes: 5 pixels of 24 bits are 15 bytes and take 16. The width must be
// positive, as a negative one would turn into a huge unsigned number; both callers check that
// first.
std::uint64_t RowBytesFor(std::int32_t width, int bits) {
  const std::uint64_t rowBits = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits);
  return ((rowBits + 7) / 8 + 3) / 4 * 4;
}

// Assembling the value byte by byte works at any alignment and on any host byte order.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Nearest source index: ceil(j * from / to), exact, never past the last one.
std::uint32_t Nearest(std::uint32_t j, std::uint32_t from, std::uint32_t to) {
  // The 64-bit product cannot overflow. Enlarging 2 pixels to 4 picks 0, 1, 1 and then 2, which is
  // held at 1.
  const std::uint64_t v = (static_cast<std::uint64_t>(j) * from + to - 1) / to;
  return v >= from ? from - 1 : static_cast<std::uint32_t>(v);
}

}  // namespace

PictureHolder::~PictureHolder() { Release(); }

// Clears the pointers into the block and the sizes along with it, so the holder reads as empty and
// a second call does no harm.
void PictureHolder::Release() {
  delete[] buffer_;
  buffer_ = nullptr;
  header_ = nullptr;
  colourTable_ = nullptr;
  bits_ = nullptr;
  info_ = {};
  rowBytes_ = imageBytes_ = totalBytes_ = colourTableBytes_ = 0;
}

// Drops the old picture before looking at the arguments, so a refused request leaves the holder
// empty. The new block is zeroed, and the header is left for the caller to fill.
bool PictureHolder::Allocate(std::int32_t width, std::int32_t height, int bitsPerPixel,
                             std::uint32_t colours) {
  Release();
  if (width <= 0 || height <= 0 || !AcceptedDepth(bitsPerPixel) || colours > MaxColours(bitsPerPixel)) {
    return false;
  }
  const std::uint64_t row = RowBytesFor(width, bitsPerPixel);
  const std::uint64_t image = row * static_cast<std::uint64_t>(height);
  const std::uint64_t total = kInfoBytes + colours * 4ull + image;
  // The sizes are computed in 64 bits, where even the largest width and height at 24 bits fit.
  // Passing this limit is what makes the casts to 32 bits below lossless.
  if (total > kMaxTotalBytes) {
    return false;
  }
  buffer_ = new (std::nothrow) std::uint8_t[total]();
  if (buffer_ == nullptr) {
    return false;
  }
  rowBytes_ = static_cast<std::uint32_t>(row);
  imageBytes_ = static_cast<std::uint32_t>(image);
  colourTableBytes_ = colours * 4;
  totalBytes_ = static_cast<std::uint32_t>(total);
  header_ = reinterpret_cast<PictureInfoHeader*>(buffer_);
  // The colour table directly follows the header and the pixels directly follow the table; without
  // colours the pointer is null and the pixels start at byte 40.
  colourTable_ = colours != 0 ? buffer_ + kInfoBytes : nullptr;
  bits_ = buffer_ + kInfoBytes + colourTableBytes_;
  info_ = {0, width, height, static_cast<std::int32_t>(rowBytes_), 1,
           static_cast<std::uint16_t>(bitsPerPixel), bits_};
  return true;
}

bool PictureHolder::Create(std::int32_t width, std::int32_t height, int bitsPerPixel,
                           std::uint32_t colours) {
  if (!Allocate(width, height, bitsPerPixel, colours)) {
    return false;
  }
  *header_ = {kInfoBytes, width, height, 1, static_cast<std::uint16_t>(bitsPerPixel), 0, 0,
              3790, 3780, 0, 256};
  return true;
}

// Reads the whole file into memory, checks its headers against the real size, then copies the
// header, palette and pixels into a fresh block. The old picture is released first, so every
// failure leaves the holder empty.
bool PictureHolder::LoadFile(const char* path) {
  Release();
  if (path == nullptr) {
    return false;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  // The real size of the file bounds everything its headers claim.
  std::uint8_t* data = nullptr;
  std::uint64_t fileSize = 0;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  if (ok) {
    const long end = std::ftell(f);
    // The extra 1024 bytes leave some room for headers beyond the picture limit; Allocate still
    // applies the exact limit.
    ok = end >= 0 && static_cast<std::uint64_t>(end) <= kMaxTotalBytes + 1024 &&
         std::fseek(f, 0, SEEK_SET) == 0;
    fileSize = ok ? static_cast<std::uint64_t>(end) : 0;
  }
  // At least 54 bytes are needed, so the fixed header fields read below all lie inside the data.
  if (ok && fileSize >= kFileHeaderBytes + kInfoBytes) {
    data = new (std::nothrow) std::uint8_t[fileSize];
    ok = data != nullptr && std::fread(data, 1, fileSize, f) == fileSize;
  } else {
    ok = false;
  }
  std::fclose(f);

  if (ok) {
    // From here on `ok` stands for an accepted picture and is set again after the last copy.
    ok = false;
    const std::uint8_t* info = data + kFileHeaderBytes;
    const std::uint32_t declaredSize = Le32(data + 2);
    const std::uint32_t offBits = Le32(data + 10);
    const std::uint32_t infoSize = Le32(info);
    const auto width = static_cast<std::int32_t>(Le32(info + 4));
    const auto height = static_cast<std::int32_t>(Le32(info + 8));
    const std::uint16_t planes = Le16(info + 12);
    const int bits = Le16(info + 14);
    const std::uint32_t compression = Le32(info + 16);
    std::uint32_t colours = Le32(info + 32);
    // A palette depth with no count has the full palette, as bitmap files define it.
    if (colours == 0 && bits <= 8) {
      // A depth of 8 gives 256 colours. Unsupported depths such as 3 also get a count here but are
      // refused by AcceptedDepth below.
      colours = 1u << (bits & 15);
    }
    // The header size comes from the file and may be close to 2^32, so the sum is made in 64 bits.
    const std::uint64_t tableAt = kFileHeaderBytes + static_cast<std::uint64_t>(infoSize);
    // Longer info headers are accepted, but compressed pictures and top-down ones, which have a
    // negative height, are refused.
    if (data[0] == 'B' && data[1] == 'M' && declaredSize <= fileSize && infoSize >= kInfoBytes &&
        tableAt <= fileSize && compression == 0 && planes == 1 && AcceptedDepth(bits) &&
        width > 0 && height > 0 && colours <= MaxColours(bits)) {
      const std::uint64_t tableEnd = tableAt + colours * 4ull;
      // An offset of 0 means the pixels start right after the colour table.
      const std::uint64_t pixelsAt = offBits != 0 ? offBits : tableEnd;
      const std::uint64_t image = RowBytesFor(width, bits) * static_cast<std::uint64_t>(height);
      // The palette and pixels must lie within the file without overlapping. Allocate comes last,
      // so memory is reserved after these bounds hold.
      if (tableEnd <= fileSize && pixelsAt >= tableEnd && image <= fileSize &&
          pixelsAt + image <= fileSize && Allocate(width, height, bits, colours)) {
        std::memcpy(header_, info, kInfoBytes);
        // Just the first 40 bytes of a longer header are kept, so its size field has to be
        // corrected; the colour count is written out even where the file left it at 0.
        header_->size = kInfoBytes;
        header_->clrUsed = colours;
        if (colours != 0) {
          std::memcpy(colourTable_, data + tableAt, colourTableBytes_);
        }
        std::memcpy(bits_, data + pixelsAt, imageBytes_);
        ok = true;
      }
    }
  }
  delete[] data;
  if (!ok) {
    Release();
  }
  return ok;
}

// Hands out a separate copy, and the holder keeps its own block. On Windows the copy is movable
// global memory, unlocked on return, that belongs to the caller; an empty holder or a failed
// allocation gives null.
DetachedPicture PictureHolder::Detach() const {
#ifdef _WIN32
  if (buffer_ == nullptr) {
    return nullptr;
  }
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, totalBytes_);
  if (h == nullptr) {
    return nullptr;
  }
  void* p = GlobalLock(h);
  if (p == nullptr) {
    GlobalFree(h);
    return nullptr;
  }
  std::memcpy(p, buffer_, totalBytes_);
  GlobalUnlock(h);
  return h;
#else
  if (buffer_ == nullptr) {
    return {};
  }
  return DetachedPicture(buffer_, buffer_ + totalBytes_);
#endif
}

// Scales into a picture that must already exist, since its dimensions set the scale. Depths have
// to match and be at least 8 bits because pixels are copied as whole bytes.
bool PictureHolder::StretchTo(PictureHolder& dest) const {
  if (Empty() || dest.Empty() || &dest == this || info_.bitsPixel != dest.info_.bitsPixel ||
      info_.bitsPixel < 8) {
    return false;
  }
  const std::uint32_t px = info_.bitsPixel / 8u;
  const auto sw = static_cast<std::uint32_t>(info_.width), sh = static_cast<std::uint32_t>(info_.height);
  const auto dw = static_cast<std::uint32_t>(dest.info_.width), dh = static_cast<std::uint32_t>(dest.info_.height);
  for (std::uint32_t i = 0; i < dh; ++i) {
    // Picks one source row for each destination row: going from 480 rows to 60, row 1 comes from
    // row 8. Both pictures store the bottom row first, so the orientation is kept.
    const std::uint8_t* s = bits_ + static_cast<std::size_t>(Nearest(i, sh, dh)) * rowBytes_;
    std::uint8_t* d = dest.bits_ + static_cast<std::size_t>(i) * dest.rowBytes_;
    for (std::uint32_t j = 0; j < dw; ++j) {
      std::memcpy(d + j * px, s + static_cast<std::size_t>(Nearest(j, sw, dw)) * px, px);
    }
  }
  // The pixels of a palette picture only mean something with its colours.
  if (colourTableBytes_ != 0 && dest.colourTableBytes_ != 0) {
    // Copies as much as the smaller table holds; further entries in a larger destination table
    // keep their values.
    std::memcpy(dest.colourTable_, colourTable_,
                colourTableBytes_ < dest.colourTableBytes_ ? colourTableBytes_ : dest.colourTableBytes_);
  }
  return true;
}
