// Packed DIBs in movable global memory: accessors and whole-picture operations.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dib_view.h"
#include "hbapi.h"

namespace hbapi {
namespace {

constexpr DWORD kHeaderSize = sizeof(BITMAPINFOHEADER);
static_assert(kHeaderSize == 40);

// 16 and 32 bits are left out, so CheckDib and hbDibCreate refuse them.
bool SupportedDepth(WORD bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24; }

DWORD DefaultColours(WORD bits) {
  switch (bits) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

// Bytes that hold pixels, without the row's padding: 9 pixels of 1 bit need (9 + 7) / 8 = 2.
std::uint64_t ImageRowSize64(std::uint64_t width, std::uint64_t bits) { return (width * bits + 7) / 8; }

// Sizes that do not fit the 32-bit results are refused with 0 rather than wrapped.
DWORD Fit32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(v); }

// Pixel x of a 1- or 4-bit row, most significant bits first.
unsigned GetPacked(const BYTE* row, std::size_t x, unsigned bits) {
  // At 4 bits, pixel 0 has shift 4 and comes from the high half of the byte; pixel 1 has shift 0
  // and comes from the low half.
  const std::size_t bit = x * bits;
  const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// Neighbouring pixels in the byte are kept, and bits of value beyond the depth are masked off.
void SetPacked(BYTE* row, std::size_t x, unsigned bits, unsigned value) {
  const std::size_t bit = x * bits;
  const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
  const unsigned mask = ((1u << bits) - 1) << shift;
  row[bit / 8] = static_cast<BYTE>((row[bit / 8] & ~mask) | ((value << shift) & mask));
}

// The width must be at least 1, since width - 1 would wrap at 0; CheckDib ensures that for views.
// Padding at the end of the row is not moved.
void MirrorRow(BYTE* row, std::size_t width, WORD bits) {
  if (bits == 8) {
    std::reverse(row, row + width);
  } else if (bits == 24) {
    // Whole 3-byte pixels trade places; reversing the bytes would also swap blue with red.
    for (std::size_t l = 0, r = width - 1; l < r; ++l, --r) {
      std::swap_ranges(row + 3 * l, row + 3 * l + 3, row + 3 * r);
    }
  } else {
    for (std::size_t l = 0, r = width - 1; l < r; ++l, --r) {
      const unsigned a = GetPacked(row, l, bits);
      SetPacked(row, l, bits, GetPacked(row, r, bits));
      SetPacked(row, r, bits, a);
    }
  }
}

// Stride follows from width and depth, so equal geometry also means that a whole source row fits a
// destination row.
bool SameGeometry(const DibView& a, const DibView& b) {
  return a.width == b.width && a.height == b.height && a.bitCount == b.bitCount;
}

}  // namespace

// Writes the view only once every check has passed; on false it is left as it was. Zero and
// negative heights are refused, which rules out top-down pictures.
bool CheckDib(BITMAPINFOHEADER* header, std::size_t available, DibView* view) {
  if (header == nullptr || available < kHeaderSize) return false;
  if (header->biWidth <= 0 || header->biHeight <= 0 || !SupportedDepth(header->biBitCount) ||
      header->biCompression != BI_RGB) {
    return false;
  }
  const std::uint64_t colours = hbDibNumColors(header);
  const std::uint64_t stride = RowSize64(static_cast<std::uint64_t>(header->biWidth), header->biBitCount);
  // Added up in 64 bits, so that large header values cannot wrap to a small sum and pass the
  // comparison with the block's size.
  const std::uint64_t need = kHeaderSize + 4 * colours + stride * static_cast<std::uint64_t>(header->biHeight);
  if (need > available) return false;
  view->header = header;
  view->bits = reinterpret_cast<BYTE*>(header) + kHeaderSize + 4 * colours;
  view->stride = static_cast<std::size_t>(stride);
  view->imageRow = static_cast<std::size_t>(ImageRowSize64(static_cast<std::uint64_t>(header->biWidth),
                                                           header->biBitCount));
  view->width = header->biWidth;
  view->height = header->biHeight;
  view->bitCount = header->biBitCount;
  return true;
}

LockedDib::LockedDib(HGLOBAL handle) : handle_(handle) {
  if (handle_ == nullptr) return;
  void* p = GlobalLock(handle_);
  if (p == nullptr) return;
  // Kept apart from ok_, because a block that locks but fails CheckDib must still be unlocked by
  // the destructor.
  locked_ = true;
  ok_ = CheckDib(static_cast<BITMAPINFOHEADER*>(p), GlobalSize(handle_), &view_);
}

LockedDib::~LockedDib() {
  if (locked_) GlobalUnlock(handle_);
}

}  // namespace hbapi

using hbapi::DibView;
using hbapi::LockedDib;

extern "C" {

WORD WINAPI hbDibBitCount(const BITMAPINFOHEADER* dib) { return dib ? dib->biBitCount : 0; }

// A non-zero biClrUsed wins over the depth: an 8-bit picture gives 16 if the field says 16, and
// 256 if it says 0.
DWORD WINAPI hbDibNumColors(const BITMAPINFOHEADER* dib) {
  if (dib == nullptr) return 0;
  if (dib->biClrUsed != 0) return dib->biClrUsed;
  return hbapi::DefaultColours(dib->biBitCount);
}

DWORD WINAPI hbDibPaletteSize(const BITMAPINFOHEADER* dib) { return hbDibNumColors(dib) * 4; }

DWORD WINAPI hbDibBitmapInfoSize(const BITMAPINFOHEADER* dib) {
  return dib ? hbapi::kHeaderSize + hbDibPaletteSize(dib) : 0;
}

LONG WINAPI hbDibWidth(const BITMAPINFOHEADER* dib) { return dib ? dib->biWidth : 0; }

LONG WINAPI hbDibHeight(const BITMAPINFOHEADER* dib) { return dib ? dib->biHeight : 0; }

DWORD WINAPI hbDibRowSize(const BITMAPINFOHEADER* dib) {
  return dib ? hbCalcDibRowSize(dib->biWidth, dib->biBitCount) : 0;
}

DWORD WINAPI hbDibImgRowSize(const BITMAPINFOHEADER* dib) {
  if (dib == nullptr || dib->biWidth < 0) return 0;
  return hbapi::Fit32(hbapi::ImageRowSize64(static_cast<std::uint64_t>(dib->biWidth), dib->biBitCount));
}

// Counts the pixel rows with their padding, but not the header or colour table. A row size refused
// with 0 makes this 0 too.
DWORD WINAPI hbDibSize(const BITMAPINFOHEADER* dib) {
  if (dib == nullptr || dib->biHeight < 0) return 0;
  return hbapi::Fit32(std::uint64_t{hbDibRowSize(dib)} * static_cast<std::uint64_t>(dib->biHeight));
}

// Works from the header alone and cannot tell how large the block is; CheckDib is where the size
// is compared.
LPBYTE WINAPI hbDibBitsAddr(BITMAPINFOHEADER* dib) {
  return dib ? reinterpret_cast<LPBYTE>(dib) + hbDibBitmapInfoSize(dib) : nullptr;
}

LPBYTE WINAPI hbDibRowAddr(BITMAPINFOHEADER* dib, LONG y) {
  // A row outside the picture has no address inside the block.
  if (dib == nullptr || y < 0 || y >= dib->biHeight) return nullptr;
  // Rows are stored bottom up: in a picture 3 high, y = 0 is the last stored row and y = 2 the
  // first.
  return hbDibBitsAddr(dib) + static_cast<std::size_t>(dib->biHeight - y - 1) * hbDibRowSize(dib);
}

DWORD WINAPI hbCalcDibRowSize(LONG width, WORD bitCount) {
  if (width < 0) return 0;
  return hbapi::Fit32(hbapi::RowSize64(static_cast<std::uint64_t>(width), bitCount));
}

// Returns an unlocked, movable block that the caller owns, or null on failure. Without a palette,
// the colour table holds 16-bit indices instead of colours.
HGLOBAL WINAPI hbDibCreate(LONG width, LONG height, WORD bitCount, HPALETTE palette) {
  if (width <= 0 || height <= 0 || !hbapi::SupportedDepth(bitCount)) return nullptr;
  const DWORD colours = hbapi::DefaultColours(bitCount);
  const std::uint64_t image = hbapi::RowSize64(static_cast<std::uint64_t>(width), bitCount) *
                              static_cast<std::uint64_t>(height);
  const std::uint64_t total = image + 4ull * colours + hbapi::kHeaderSize;
  if (total > 0xFFFFFFFFull) return nullptr;  // biSizeImage and the block size are 32-bit

  // Zeroed first, so entries the palette does not supply become black. This comes before
  // GlobalAlloc, so neither a failed palette read nor a throw here has a block to release.
  std::vector<PALETTEENTRY> entries(colours, PALETTEENTRY{});
  if (palette != nullptr && colours > 0 && GetPaletteEntries(palette, 0, colours, entries.data()) == 0) {
    return nullptr;
  }

  // Zeroed memory supplies the pixels, the header fields not set below and the reserved byte of
  // each colour.
  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE, static_cast<SIZE_T>(total));
  if (handle == nullptr) return nullptr;
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(handle));
  if (header == nullptr) {
    GlobalFree(handle);
    return nullptr;
  }
  header->biSize = hbapi::kHeaderSize;
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = bitCount;
  header->biCompression = BI_RGB;
  header->biSizeImage = static_cast<DWORD>(image);
  header->biClrUsed = colours;
  BYTE* table = reinterpret_cast<BYTE*>(header) + hbapi::kHeaderSize;
  for (DWORD i = 0; i < colours; ++i) {
    if (palette != nullptr) {
      // PALETTEENTRY starts with red but a DIB colour starts with blue, so the bytes are placed
      // one by one.
      table[4 * i + 0] = entries[i].peBlue;
      table[4 * i + 1] = entries[i].peGreen;
      table[4 * i + 2] = entries[i].peRed;
    } else {
      // Palette indices for DIB_PAL_COLORS: 16-bit numbers packed from the start.
      table[2 * i] = static_cast<BYTE>(i & 0xFF);
      // Index 255 lands in bytes 510-511, so the indices fill half of the table. The block still
      // has 4 bytes per colour, which keeps the pixels where hbDibBitsAddr looks for them.
      table[2 * i + 1] = static_cast<BYTE>(i >> 8);
    }
  }
  GlobalUnlock(handle);
  return handle;
}

int WINAPI hbDibInvert(HGLOBAL dib) {
  const LockedDib d(dib);
  if (!d.ok()) return -1;
  const DibView& v = d.view();
  // The length is imageRow, so padding bytes keep their values. Up to 8 bits these bytes are
  // colour indices, and the colour table is not changed.
  for (LONG y = 0; y < v.height; ++y) hbByteInvert(v.Row(y), static_cast<DWORD>(v.imageRow));
  return 0;
}

int WINAPI hbDibXlat(HGLOBAL dib, const BYTE* red, const BYTE* green, const BYTE* blue) {
  const LockedDib d(dib);
  if (!d.ok() || d.view().bitCount != 24) return -1;
  const DibView& v = d.view();
  for (LONG y = 0; y < v.height; ++y) hbBgrXlat(v.Row(y), static_cast<DWORD>(v.width), red, green, blue);
  return 0;
}

int WINAPI hbDibFlip(HGLOBAL dib) {
  const LockedDib d(dib);
  if (!d.ok()) return -1;
  const DibView& v = d.view();
  if (v.height < 2) return 0;
  std::vector<BYTE> buffer;
  // Turns a failed allocation into -1, so that no exception leaves a function with C linkage. The
  // picture has not been changed at this point.
  try {
    buffer.resize(v.stride);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Swaps from the outside in. With 5 rows the pairs are 0-4 and 1-3, and the middle row stays.
  for (LONG k = 0; k < v.height / 2; ++k) {
    BYTE* a = v.Row(k);
    BYTE* b = v.Row(v.height - 1 - k);
    std::memcpy(buffer.data(), a, v.stride);
    std::memcpy(a, b, v.stride);
    std::memcpy(b, buffer.data(), v.stride);
  }
  return 0;
}

int WINAPI hbDibMirror(HGLOBAL dib) {
  const LockedDib d(dib);
  if (!d.ok()) return -1;
  const DibView& v = d.view();
  for (LONG y = 0; y < v.height; ++y) hbapi::MirrorRow(v.Row(y), static_cast<std::size_t>(v.width), v.bitCount);
  return 0;
}

// Keeps the top rows and drops the bottom ones; a height above the present one is refused with -1.
int WINAPI hbDibShrinkV(HGLOBAL dib, LONG height) {
  std::size_t newSize = 0;
  {
    // The inner scope releases the lock before GlobalReAlloc, which may have to move the block.
    const LockedDib d(dib);
    if (!d.ok() || height <= 0 || height > d.view().height) return -1;
    const DibView& v = d.view();
    // The kept rows sit at the end of the pixel area, starting with row height - 1. Going from 5
    // rows to 3 moves stored rows 2-4 down to 0-2; these ranges overlap, hence memmove.
    const BYTE* from = v.Row(height - 1);
    std::memmove(v.bits, from, static_cast<std::size_t>(height) * v.stride);
    v.header->biHeight = height;
    v.header->biSizeImage = static_cast<DWORD>(static_cast<std::size_t>(height) * v.stride);
    // Worked out while the block is still locked, because the view's pointers mean nothing after
    // that.
    newSize = static_cast<std::size_t>(v.bits - reinterpret_cast<BYTE*>(v.header)) + v.header->biSizeImage;
  }
  // A failed shrink leaves the larger block, which still holds the whole picture.
  GlobalReAlloc(dib, newSize, GMEM_MOVEABLE);
  return 0;
}

// The source row is copied first, then translated and dithered in place in the destination, so a
// separate source stays as it was. The destination keeps its own colour table.
int WINAPI hbDibDitherCopy(HGLOBAL dst, HGLOBAL src, const BYTE* matrix8x8, const BYTE* table) {
  if (matrix8x8 == nullptr) return -1;
  const LockedDib s(src);
  const LockedDib d(dst);
  if (!s.ok() || !d.ok() || !hbapi::SameGeometry(s.view(), d.view()) || s.view().bitCount != 8) return -1;
  const DibView& sv = s.view();
  const DibView& dv = d.view();
  const DWORD width = static_cast<DWORD>(sv.width);
  for (LONG y = 0; y < sv.height; ++y) {
    BYTE* row = dv.Row(y);
    std::memmove(row, sv.Row(y), sv.stride);
    hbByteXlat(row, width, table);
    hbDitherGray8(row, row, matrix8x8, static_cast<DWORD>(y), width);
  }
  return 0;
}

// Copies pixels only: header and colour table of the destination stay, so below 24 bits the copied
// indices take their colours from its table.
int WINAPI hbDibCopy(HGLOBAL dst, HGLOBAL src, const BYTE* red, const BYTE* green, const BYTE* blue) {
  const LockedDib s(src);
  const LockedDib d(dst);
  if (!s.ok() || !d.ok() || !hbapi::SameGeometry(s.view(), d.view())) return -1;
  const DibView& sv = s.view();
  const DibView& dv = d.view();
  for (LONG y = 0; y < sv.height; ++y) {
    BYTE* row = dv.Row(y);
    // memmove also allows both handles to name the same picture, where the two rows are the same
    // memory.
    std::memmove(row, sv.Row(y), sv.stride);
    // Below 24 bits the pixels are colour-table indices, which the tables do not apply to.
    if (sv.bitCount == 24) hbBgrXlat(row, static_cast<DWORD>(sv.width), red, green, blue);
  }
  return 0;
}

int WINAPI hbDibCopyC24ToC8(HGLOBAL dst, HGLOBAL src, int mode, const BYTE* red, const BYTE* green,
                            const BYTE* blue) {
  if (mode != 0) return -1;
  const LockedDib s(src);
  const LockedDib d(dst);
  if (!s.ok() || !d.ok()) return -1;
  const DibView& sv = s.view();
  const DibView& dv = d.view();
  // SameGeometry cannot serve here, as the depths must differ.
  if (sv.bitCount != 24 || dv.bitCount != 8 || sv.width != dv.width || sv.height != dv.height) return -1;
  std::vector<BYTE> buffer;
  try {
    buffer.resize(sv.stride);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const DWORD width = static_cast<DWORD>(sv.width);
  for (LONG y = 0; y < sv.height; ++y) {
    // Translation works on a copy of the row, so the source picture is not altered.
    std::memcpy(buffer.data(), sv.Row(y), sv.stride);
    hbBgrXlat(buffer.data(), width, red, green, blue);
    hbBgr2Index(dv.Row(y), buffer.data(), width);
  }
  return 0;
}

}  // extern "C"
