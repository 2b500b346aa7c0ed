/*
 * Decodes an image file through WIC into one movable global block: a header followed by 24-bit
 * rows, bottom row first. LoadJpegAsPackedBitmap widens the path, enters COM and creates the
 * factory; Decode then chains decoder, frame and format converter and copies the pixels out.
 * ComRef and ComApartment undo their work on every return, whereas the global block is freed by
 * hand on the failure paths. Interfaces have to be released before the apartment closes, which the
 * order of declarations ensures.
 */
#include "jpeg_loader.h"

#include <wincodec.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "picture_holder.h"

namespace {

// One reference to a COM object, released when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Hands out the raw slot without releasing what it holds, so it is meant for an empty reference
  // that is filled once.
  T** put() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for as long as this lives. The application's thread may already be
// in an apartment of the other kind: it is used as it is and left so.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    // A successful CoInitializeEx, including S_FALSE for a thread already initialised, needs a
    // matching CoUninitialize. RPC_E_CHANGED_MODE added no reference, so balancing it would close
    // the application's own apartment.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// A side no sample has; it also keeps the block within what a 32-bit process can allocate.
constexpr UINT kMaxSide = 16384;

// Converts dots per inch to pixels per metre, rounded: 96 becomes 3780. Zero, negative, NaN and
// absurdly large values give 0, which also keeps the cast within 32 bits.
std::int32_t PelsPerMetre(double dpi) {
  return dpi > 0.0 && dpi < 100000.0 ? static_cast<std::int32_t>(dpi * 10000.0 / 254.0 + 0.5) : 0;
}

// WIC delivers the rows top first; a DIB keeps the bottom row first.
void TurnRowsOver(std::uint8_t* bits, std::size_t rowBytes, UINT height) {
  std::vector<std::uint8_t> row(rowBytes);
  // Swaps rows from both ends inwards; with 5 rows, 0 and 4 then 1 and 3 change places and row 2
  // stays. The height must be at least 1, since height - 1 would wrap for 0; Decode refuses 0
  // earlier.
  for (UINT top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = bits + top * rowBytes;
    std::uint8_t* b = bits + bottom * rowBytes;
    std::memcpy(row.data(), a, rowBytes);
    std::memcpy(a, b, rowBytes);
    std::memcpy(b, row.data(), rowBytes);
  }
}

HGLOBAL Decode(IWICImagingFactory* factory, const wchar_t* path) {
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                decoder.put()))) {
    return nullptr;
  }
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.put()))) return nullptr;
  ComRef<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.put())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return nullptr;
  }
  UINT width = 0;
  UINT height = 0;
  // With both sides at most 16384, the pixel data is at most 49,152 x 16,384 = 805,306,368 bytes,
  // so the later casts to 32 bits lose nothing.
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > kMaxSide ||
      height > kMaxSide) {
    return nullptr;
  }
  // Rounds the row up to a multiple of 4, as a DIB requires: a width of 5 needs 15 bytes and takes
  // 16.
  const std::size_t rowBytes = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
  const std::size_t imageBytes = rowBytes * height;
  double dpiX = 0.0;
  double dpiY = 0.0;
  // A missing resolution does not fail the load; the header then carries 0 for both densities.
  if (FAILED(frame->GetResolution(&dpiX, &dpiY))) dpiX = dpiY = 0.0;

  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(PictureInfoHeader) + imageBytes);
  if (block == nullptr) return nullptr;
  auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
  if (bytes == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  PictureInfoHeader header{};
  header.size = sizeof header;
  header.width = static_cast<std::int32_t>(width);
  header.height = static_cast<std::int32_t>(height);
  header.planes = 1;
  header.bitCount = 24;
  header.sizeImage = static_cast<std::uint32_t>(imageBytes);
  header.xPelsPerMeter = PelsPerMetre(dpiX);
  header.yPelsPerMeter = PelsPerMetre(dpiY);
  std::memcpy(bytes, &header, sizeof header);
  std::uint8_t* bits = bytes + sizeof header;
  // The outcome is kept rather than returned at once, because the block has to be unlocked before
  // it is freed or handed over.
  const bool copied = SUCCEEDED(converter->CopyPixels(nullptr, static_cast<UINT>(rowBytes),
                                                      static_cast<UINT>(imageBytes), bits));
  if (copied) TurnRowsOver(bits, rowBytes, height);
  GlobalUnlock(block);
  if (!copied) {
    GlobalFree(block);
    return nullptr;
  }
  return block;
}

}  // namespace

HGLOBAL LoadJpegAsPackedBitmap(const char* path) {
  if (path == nullptr) return nullptr;
  // Passing -1 makes the length include the terminating NUL, so even an empty path gives 1 and a
  // result of 0 means the conversion failed.
  const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (length <= 0) return nullptr;
  std::vector<wchar_t> widePath(static_cast<std::size_t>(length));
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath.data(), length) != length) return nullptr;

  const ComApartment apartment;
  if (!apartment.usable()) return nullptr;
  ComRef<IWICImagingFactory> factory;  // released before the apartment ends
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.put())))) {
    return nullptr;
  }
  return Decode(factory.get(), widePath.data());
}
