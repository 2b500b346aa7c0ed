#include "transfers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "acquire_record.h"
#include "camera_messages.h"
#include "hbapi.h"
#include "hbbmp.h"
#include "hbtiff.h"
#include "image_info.h"
#include "pictora_source.h"
#include "pixel_types.h"

namespace {

// The current picture, locked, once its header is known to describe a bottom-up picture of
// 24-bit colour, 8-bit grey or 1-bit black and white whose colour table and rows lie inside its
// block.
class LockedPicture {
 public:
  explicit LockedPicture(HGLOBAL handle) : handle_(handle) {
    if (!handle_) return;
    dib_ = static_cast<BITMAPINFOHEADER*>(GlobalLock(handle_));
    if (!dib_) return;
    available_ = GlobalSize(handle_);
    if (available_ < sizeof(BITMAPINFOHEADER) || dib_->biSize < sizeof(BITMAPINFOHEADER) ||
        dib_->biCompression != BI_RGB || dib_->biPlanes != 1) {
      return;
    }
    bits_ = hbDibBitCount(dib_);
    if (bits_ != 1 && bits_ != 8 && bits_ != 24) return;
    width_ = hbDibWidth(dib_);
    height_ = hbDibHeight(dib_);
    imageRow_ = hbDibImgRowSize(dib_);
    const std::uint64_t rowSize = hbDibRowSize(dib_);
    ok_ = width_ > 0 && height_ > 0 &&
          imageRow_ == (static_cast<std::uint64_t>(width_) * bits_ + 7) / 8 && rowSize >= imageRow_ &&
          hbDibBitmapInfoSize(dib_) + rowSize * static_cast<std::uint64_t>(height_) <= available_;
  }
  ~LockedPicture() {
    if (dib_) GlobalUnlock(handle_);
  }
  LockedPicture(const LockedPicture&) = delete;
  LockedPicture& operator=(const LockedPicture&) = delete;

  bool ok() const { return ok_; }
  WORD bits() const { return bits_; }
  LONG width() const { return width_; }
  LONG height() const { return height_; }
  DWORD imageRow() const { return imageRow_; }
  // Row y from the top.
  const BYTE* Row(LONG y) const { return hbDibRowAddr(dib_, y); }
  // The colour table as a palette object (the caller deletes it); none for 24 bits.
  HPALETTE Palette() const { return DibPalette(dib_, available_); }
  // Grey or black and white whose 0 is white (vanilla).
  bool WhiteIsZero() const {
    const auto* first = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(dib_) + dib_->biSize);
    return bits_ < 24 && first->rgbRed == 255;
  }

 private:
  HGLOBAL handle_;
  BITMAPINFOHEADER* dib_ = nullptr;
  SIZE_T available_ = 0;
  WORD bits_ = 0;
  LONG width_ = 0;
  LONG height_ = 0;
  DWORD imageRow_ = 0;
  bool ok_ = false;
};

// The application's buffer of a memory transfer, with the bytes it really has.
class AppBuffer {
 public:
  explicit AppBuffer(const TW_MEMORY& memory) {
    if (memory.Flags & TWMF_POINTER) {
      data_ = static_cast<BYTE*>(memory.TheMem);
      length_ = memory.Length;
    } else if ((memory.Flags & TWMF_HANDLE) && memory.TheMem) {
      handle_ = memory.TheMem;
      data_ = static_cast<BYTE*>(GlobalLock(handle_));
      // A handle says how large it is; a larger Length would run past it.
      length_ = static_cast<TW_UINT32>(std::min<std::uint64_t>(memory.Length, GlobalSize(handle_)));
    }
  }
  ~AppBuffer() {
    if (handle_ && data_) GlobalUnlock(handle_);
  }
  AppBuffer(const AppBuffer&) = delete;
  AppBuffer& operator=(const AppBuffer&) = delete;

  BYTE* data() const { return data_; }
  // What one strip may fill.
  TW_UINT32 capacity() const { return std::min(length_, kMaxStripBytes); }

 private:
  HGLOBAL handle_ = nullptr;
  BYTE* data_ = nullptr;
  TW_UINT32 length_ = 0;
};

// Strips of the picture a memory transfer is in the middle of; sized by its first call.
struct Strips {
  bool first = true;
  HGLOBAL picture = nullptr;
  TW_UINT32 bytesPerRow = 0;
  TW_UINT32 rowsPerStrip = 0;
  TW_UINT32 total = 0;
  TW_UINT32 rowsDone = 0;  // the next strip's YOffset
};
Strips strips;

TW_UINT32 CeilDiv(TW_UINT32 a, TW_UINT32 b) { return a / b + (a % b ? 1 : 0); }

void Progress(std::uint64_t percent) {
  TellCameraWindow(WM_CAM_TRANSFER_PROGRESS, static_cast<WPARAM>(percent),
                   static_cast<LPARAM>(AcquireRecord.pictureNumber));
}

// A transfer fetches its picture itself when nobody has asked about it yet; after a read the
// user gave up on it does not read (and ask) again: there is nothing to send.
bool HavePicture() {
  if (!AcquireRecord.picture && FetchNeeded == 1) FetchNextPicture();
  if (NoPicture == 1 || !AcquireRecord.picture) {
    Pictora().core.PendingXfers = 0;  // the application's MSG_ENDXFER ends the acquisition
    return false;
  }
  return true;
}

void FreePicture() {
  ForgetMemoryTransfer();
  if (AcquireRecord.picture) GlobalFree(AcquireRecord.picture);
  AcquireRecord.picture = nullptr;
}

// Done with the picture, delivered or not.
void EndPicture() {
  TellCameraWindow(WM_CAM_READY, 0, 0);
  FreePicture();
  if (Pictora().core.PendingXfers == 1) TellCameraWindow(WM_CAM_ACQUIRE_END, 0, 0);
}

TW_UINT16 CopyToNewDib(const LockedPicture& source, TW_HANDLE* handle, TW_UINT16* condition) {
  // The copy gets the picture's own colour table: a grey ramp or black and white.
  const HPALETTE palette = source.Palette();
  if (source.bits() < 24 && !palette) return Fail(condition, TWCC_LOWMEMORY);
  const HGLOBAL copy = hbDibCreate(source.width(), source.height(), source.bits(), palette);
  if (palette) DeleteObject(palette);
  if (!copy) return Fail(condition, TWCC_LOWMEMORY);
  auto* dib = static_cast<BITMAPINFOHEADER*>(GlobalLock(copy));
  if (!dib) {
    GlobalFree(copy);
    return Fail(condition, TWCC_LOWMEMORY);
  }
  const LONG height = source.height();
  for (LONG y = 0; y < height; ++y) {
    std::memcpy(hbDibRowAddr(dib, y), source.Row(y), source.imageRow());
    Progress((static_cast<std::uint64_t>(y) * 100 + 100) / static_cast<std::uint64_t>(height));
  }
  GlobalUnlock(copy);
  *handle = copy;
  *condition = TWCC_SUCCESS;
  return TWRC_XFERDONE;
}

// One strip from the rows the earlier strips left; `finished` after the picture's last row.
TW_UINT16 WriteStrip(const LockedPicture& picture, const AppBuffer& buffer, TW_IMAGEMEMXFER& xfer,
                     TW_UINT16* condition, bool& finished) {
  const auto height = static_cast<TW_UINT32>(picture.height());
  if (strips.first) {
    const std::uint64_t bytesPerRow = (std::uint64_t{picture.imageRow()} + 3) & ~std::uint64_t{3};
    const std::uint64_t rowsPerStrip = buffer.capacity() / bytesPerRow;
    if (rowsPerStrip == 0) return Fail(condition, TWCC_BADVALUE);
    TellCameraWindow(WM_CAM_TRANSFER, 0, 0);
    strips = Strips{false, AcquireRecord.picture, static_cast<TW_UINT32>(bytesPerRow),
                    static_cast<TW_UINT32>(rowsPerStrip), CeilDiv(height, static_cast<TW_UINT32>(rowsPerStrip)), 0};
  }
  // A later buffer smaller than the first gets the rows it holds, and none past its end.
  const TW_UINT32 fits = buffer.capacity() / strips.bytesPerRow;
  if (fits == 0) return Fail(condition, TWCC_BADVALUE);
  const TW_UINT32 rows = std::min({strips.rowsPerStrip, height - strips.rowsDone, fits});

  xfer.Compression = TWCP_NONE;
  xfer.BytesPerRow = strips.bytesPerRow;
  xfer.Columns = static_cast<TW_UINT32>(picture.width());
  xfer.Rows = rows;
  xfer.XOffset = 0;
  xfer.YOffset = strips.rowsDone;
  xfer.BytesWritten = rows * strips.bytesPerRow;
  BYTE* to = buffer.data();
  for (TW_UINT32 r = 0; r < rows; ++r, to += strips.bytesPerRow) {
    std::memcpy(to, picture.Row(static_cast<LONG>(strips.rowsDone + r)), picture.imageRow());
    if (picture.bits() == 24) hb24BitSwap(to, static_cast<DWORD>(picture.width()));  // red first
  }
  strips.rowsDone += rows;

  const std::uint64_t remaining = CeilDiv(height - strips.rowsDone, strips.rowsPerStrip);
  Progress((100ull * strips.total - 100 * remaining) / strips.total);
  *condition = TWCC_SUCCESS;
  finished = strips.rowsDone == height;
  return finished ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// The header of the format asked for at the start of the file.
bool WriteFileHeader(HANDLE file, TW_UINT16 format, const LockedPicture& picture) {
  if (format == TWFF_BMP) {
    // The bitmap header writer takes the handle in its older integer form, which the system
    // turns back into this handle.
    const auto hfile = static_cast<HFILE>(reinterpret_cast<INT_PTR>(file));
    const HPALETTE palette = picture.Palette();  // the colour table of grey or black and white
    const bool written = hbBmpWriteFileHeader(hfile, picture.width(), picture.height(), AcquireRecord.xResolution,
                                              AcquireRecord.yResolution, picture.bits(), palette) == HBBMP_OK;
    if (palette) DeleteObject(palette);
    return written;
  }
  HBTIFFWORK work{};
  return hbTiffBegin(file) == HBTIFF_OK &&
         hbTiffWriteHeaderEx(file, &work, picture.width(), picture.height(), AcquireRecord.xResolution,
                             AcquireRecord.yResolution, picture.bits(), 0, picture.WhiteIsZero()) == HBTIFF_OK;
}

// The header, then the rows: a TIFF file top first, colour in red-green-blue, unpadded but for
// the last byte of a black and white row; a bitmap file bottom first, each row padded to 4
// bytes, as the picture holds them. A file
// that could not be written whole is removed rather than left behind as a picture.
TW_UINT16 WritePictureFile(const LockedPicture& picture, const char* fileName, TW_UINT16 format,
                           TW_UINT16* condition) {
  const HANDLE file =
      CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(condition, TWCC_LOWMEMORY);
  const bool bitmap = format == TWFF_BMP;
  const DWORD imageRow = picture.imageRow();
  const DWORD fileRow = bitmap ? (imageRow + 3) & ~DWORD{3} : imageRow;
  // Sized to the row: camera and sample pictures can be wider than any fixed buffer. The
  // padding stays zero.
  const std::unique_ptr<BYTE[]> row(new (std::nothrow) BYTE[fileRow]());
  bool whole = row && WriteFileHeader(file, format, picture);
  const LONG height = picture.height();
  for (LONG k = 0; whole && k < height; ++k) {
    if (bitmap) {
      std::memcpy(row.get(), picture.Row(height - 1 - k), imageRow);
    } else {
      std::memcpy(row.get(), picture.Row(k), imageRow);
      if (picture.bits() == 24) hb24BitSwap(row.get(), static_cast<DWORD>(picture.width()));
    }
    DWORD written = 0;
    whole = WriteFile(file, row.get(), fileRow, &written, nullptr) && written == fileRow;
    Progress((static_cast<std::uint64_t>(k) + 1) * 100 / static_cast<std::uint64_t>(height));
  }
  CloseHandle(file);
  if (!whole) {
    DeleteFileA(fileName);
    return Fail(condition, row ? TWCC_OPERATIONERROR : TWCC_LOWMEMORY);
  }
  *condition = TWCC_SUCCESS;
  return TWRC_XFERDONE;
}

// Native and file transfers: the whole picture in one call, freed afterwards whatever came of it.
template <typename Deliver>
TW_UINT16 WholePicture(TW_UINT16* condition, Deliver deliver) {
  const bool have = HavePicture();
  FetchNeeded = 1;  // whatever happens, the next image information is about the next picture
  if (!have) return TWRC_CANCEL;
  TellCameraWindow(WM_CAM_TRANSFER, 0, 0);
  TW_UINT16 result;
  {
    const LockedPicture picture(AcquireRecord.picture);
    result = picture.ok() ? deliver(picture) : Fail(condition, TWCC_OPERATIONERROR);
  }
  EndPicture();
  return result;
}

}  // namespace

void ForgetMemoryTransfer() { strips = Strips{}; }

void DropCurrentPicture() {
  if (!strips.first) TellCameraWindow(WM_CAM_READY, 0, 0);  // a memory transfer stopped halfway
  FreePicture();
  FetchNeeded = 1;
}

TW_UINT16 NativeTransfer(TW_HANDLE* handle, TW_UINT16* condition) {
  *handle = nullptr;
  return WholePicture(condition, [&](const LockedPicture& picture) { return CopyToNewDib(picture, handle, condition); });
}

TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER& xfer, TW_UINT16* condition) {
  if (!HavePicture()) return TWRC_CANCEL;
  if (strips.picture != AcquireRecord.picture) ForgetMemoryTransfer();
  const AppBuffer buffer(xfer.Memory);
  if (!buffer.data()) return Fail(condition, TWCC_BADVALUE);
  TW_UINT16 result;
  bool finished = false;
  {
    const LockedPicture picture(AcquireRecord.picture);
    if (picture.ok()) {
      result = WriteStrip(picture, buffer, xfer, condition, finished);
    } else {
      result = Fail(condition, TWCC_OPERATIONERROR);
      finished = true;
    }
  }
  if (finished) {
    EndPicture();
    FetchNeeded = 1;
  }
  return result;
}

TW_UINT16 FileTransfer(const char* fileName, TW_UINT16 format, TW_UINT16* condition) {
  return WholePicture(condition, [&](const LockedPicture& picture) {
    return WritePictureFile(picture, fileName, format, condition);
  });
}
