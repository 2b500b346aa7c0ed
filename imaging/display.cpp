// Drawing DIBs and device-dependent bitmaps, and saving and restoring an area of a window.
#include "dib_view.h"
#include "hbapi.h"

namespace {

// Draws packed DIBs and device-dependent bitmaps, scaled or not, and copies a window area into a
// bitmap and back. The drawing calls check their handles first, then let stack objects lock the
// DIB, select the palette and hold a memory context, so leaving a function undoes these steps in
// reverse order. DIBs go straight to the target context, while bitmaps pass through a memory
// context.
bool IsDc(HDC dc) {
  if (dc == nullptr) return false;
  switch (GetObjectType(dc)) {
    case OBJ_DC:
    case OBJ_MEMDC:
    case OBJ_METADC:
    case OBJ_ENHMETADC:
      return true;
    default:
      return false;
  }
}

bool IsBitmap(HBITMAP bitmap, BITMAP* info) {
  return bitmap != nullptr && GetObjectType(bitmap) == OBJ_BITMAP && GetObjectA(bitmap, sizeof(*info), info) != 0;
}

// Selects and realises the palette for pictures whose colour table holds palette indices,
// and puts the old one back when the drawing is done.
class PaletteScope {
 public:
  PaletteScope(HDC dc, HPALETTE palette, bool use) : dc_(dc) {
    if (use && palette != nullptr && GetObjectType(palette) == OBJ_PAL) {
      old_ = SelectPalette(dc_, palette, FALSE);
      RealizePalette(dc_);
    }
  }
  // A null old_ means nothing was selected, because of `use`, the handle or a failed
  // SelectPalette, so there is nothing to put back.
  ~PaletteScope() {
    if (old_ != nullptr) SelectPalette(dc_, old_, FALSE);
  }
  PaletteScope(const PaletteScope&) = delete;
  PaletteScope& operator=(const PaletteScope&) = delete;

 private:
  HDC dc_;
  HPALETTE old_ = nullptr;
};

// With DIB_PAL_COLORS the colour table is read as 16-bit indices into the palette selected in the
// context, so the PaletteScope must exist before the drawing call.
UINT Usage(const hbapi::DibView& v) { return v.bitCount == 24 ? DIB_RGB_COLORS : DIB_PAL_COLORS; }

// A memory context showing `bitmap`, in the target's mapping mode.
class BitmapSource {
 public:
  BitmapSource(HDC target, HBITMAP bitmap) : dc_(CreateCompatibleDC(target)) {
    if (dc_ == nullptr) return;
    SetMapMode(dc_, GetMapMode(target));
    old_ = SelectObject(dc_, bitmap);
  }
  ~BitmapSource() {
    if (dc_ == nullptr) return;
    // The bitmap must leave the context before DeleteDC: it outlives this object, and it cannot be
    // deleted while it is selected.
    if (old_ != nullptr) SelectObject(dc_, old_);
    DeleteDC(dc_);
  }
  BitmapSource(const BitmapSource&) = delete;
  BitmapSource& operator=(const BitmapSource&) = delete;

  // A bitmap can be selected into one context at a time, so one already in use elsewhere leaves
  // old_ null and fails here.
  bool ok() const { return dc_ != nullptr && old_ != nullptr && old_ != HGDI_ERROR; }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
  HGDIOBJ old_ = nullptr;
};

}  // namespace

extern "C" {

int WINAPI hbDibDisplay(HDC dc, int x, int y, int width, int height, HGLOBAL dib, HPALETTE palette) {
  if (!IsDc(dc) || dib == nullptr) return -1;
  const hbapi::LockedDib d(dib);
  if (!d.ok()) return -2;
  const hbapi::DibView& v = d.view();
  const PaletteScope scope(dc, palette, v.bitCount != 24);
  return SetDIBitsToDevice(dc, x, y, width ? width : v.width, height ? height : v.height, 0, 0, 0,
                           static_cast<UINT>(v.height), v.bits, reinterpret_cast<BITMAPINFO*>(v.header), Usage(v));
}

int WINAPI hbDibDisplayFit(HDC dc, const RECT* rect, HGLOBAL dib, HPALETTE palette) {
  if (!IsDc(dc) || rect == nullptr || dib == nullptr) return -1;
  const hbapi::LockedDib d(dib);
  if (!d.ok()) return -2;
  const hbapi::DibView& v = d.view();
  const PaletteScope scope(dc, palette, v.bitCount != 24);
  const int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchDIBits(dc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, 0, 0, v.width,
                v.height, v.bits, reinterpret_cast<BITMAPINFO*>(v.header), Usage(v), SRCCOPY);
  if (oldMode != 0) SetStretchBltMode(dc, oldMode);
  return 0;
}

int WINAPI hbBitmapDisplay(HDC dc, int x, int y, HBITMAP bitmap, DWORD rop) {
  BITMAP info{};
  if (!IsDc(dc) || !IsBitmap(bitmap, &info)) return -1;
  const BitmapSource source(dc, bitmap);
  if (!source.ok()) return -1;
  // BitBlt counts in logical units while BITMAP holds pixels, so the size goes through the
  // target's mapping; under MM_TEXT with default origins 200 x 100 stays 200 x 100.
  POINT size{info.bmWidth, info.bmHeight};
  DPtoLP(dc, &size, 1);
  POINT origin{0, 0};
  DPtoLP(source.dc(), &origin, 1);
  BitBlt(dc, x, y, size.x, size.y, source.dc(), origin.x, origin.y, rop);
  return 0;
}

int WINAPI hbBitmapDisplayFit(HDC dc, int x, int y, int width, int height, HBITMAP bitmap, DWORD rop,
                              int stretchMode, HPALETTE palette) {
  BITMAP info{};
  if (!IsDc(dc) || !IsBitmap(bitmap, &info)) return -1;
  const BitmapSource source(dc, bitmap);
  if (!source.ok()) return -1;
  // The palette goes into the memory context, not the target. Declared after `source`, it is taken
  // out before that context is deleted.
  const PaletteScope scope(source.dc(), palette, true);
  POINT size{info.bmWidth, info.bmHeight};
  DPtoLP(dc, &size, 1);
  POINT origin{0, 0};
  DPtoLP(source.dc(), &origin, 1);
  const int oldMode = SetStretchBltMode(dc, stretchMode);
  StretchBlt(dc, x, y, width, height, source.dc(), origin.x, origin.y, size.x, size.y, rop);
  if (oldMode != 0) SetStretchBltMode(dc, oldMode);
  return 0;
}

HBITMAP WINAPI hbScreenSave(HWND window, int x, int y, int width, int height) {
  if ((window != nullptr && !IsWindow(window)) || width <= 0 || height <= 0) return nullptr;
  HDC dc = GetDC(window);
  if (dc == nullptr) return nullptr;
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  if (bitmap != nullptr) {
    // Here the helper's context is drawn into, not read from. The inner scope takes the bitmap out
    // of it before the caller gets the handle.
    const BitmapSource target(dc, bitmap);
    if (target.ok()) {
      BitBlt(target.dc(), 0, 0, width, height, dc, x, y, SRCCOPY);
    } else {
      DeleteObject(bitmap);
      bitmap = nullptr;
    }
  }
  ReleaseDC(window, dc);
  return bitmap;
}

int WINAPI hbScreenRestore(HWND window, int x, int y, HBITMAP bitmap) {
  if (window != nullptr && !IsWindow(window)) return -1;
  HDC dc = GetDC(window);
  if (dc == nullptr) return -1;
  // hbBitmapDisplay checks the bitmap, so a null one from a failed save gives -1, and the context
  // is still released.
  const int result = hbBitmapDisplay(dc, x, y, bitmap, SRCCOPY);
  ReleaseDC(window, dc);
  return result;
}

}  // extern "C"
