// Drawing on real device contexts: a memory context over a 32-bit DIB section whose pixels
// are read back after each call.
#include <gtest/gtest.h>

#include <cstring>

#include "hbapi.h"
#include "test_util.h"

namespace {

using hbtest::Global;
using hbtest::Locked;

// Three different channels make a red and blue swap visible. The constructor of Canvas writes the
// same colour as a raw pixel, so the two values have to be changed together.
constexpr COLORREF kBackground = RGB(1, 2, 3);

// A top-down 32-bit canvas selected into a memory context.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), dc_(CreateCompatibleDC(nullptr)) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // A negative height puts the top row first in memory, which lets At() index the pixels as y *
    // w_ + x. Rows of 32-bit pixels need no padding, so the width serves as the stride.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    // The pixel memory belongs to the bitmap, so bits_ is valid only while bitmap_ exists and is
    // not freed separately.
    bitmap_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<DWORD*>(bits);
    old_ = SelectObject(dc_, bitmap_);
    // A pixel holds blue in its lowest byte, while a COLORREF holds red there. The same colour is
    // therefore 0x00010203 here and 0x00030201 as a COLORREF.
    for (int i = 0; i < w * h; ++i) bits_[i] = 0x00010203;  // kBackground as BGRX
  }
  ~Canvas() {
    // The order matters: a bitmap cannot be deleted while it is selected into a device context, so
    // the old one goes back first.
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  // A copy would own the same handles and release them a second time.
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC dc() const { return dc_; }
  bool ok() const { return bits_ != nullptr; }
  COLORREF At(int x, int y) const {
    // GDI may hold drawing calls back in a batch. Without the flush, direct reads of the section
    // could see pixels from before the drawing.
    GdiFlush();
    const DWORD p = bits_[y * w_ + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  DWORD* bits_ = nullptr;
};

// Colour of pixel (x, y) of hbtest::Pattern24.
COLORREF PatternColour(int x, int y) {
  // Exchanging x and y exchanges green and blue, so a transposed picture is caught as well as a
  // shifted one. Pixel (2, 1) is red 103, green 12, blue 21.
  return RGB(x + y + 100, y * 10 + x, x * 10 + y);
}

// Checks that the canvas holds `colour(x, y)` of a w x h picture scaled by `scale` at
// (left, top), and the background elsewhere.
template <typename Colour>
void ExpectScaled(const Canvas& c, int left, int top, int w, int h, int scale, Colour colour) {
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      // The right and bottom edges are exclusive, so one line too many is reported as a damaged
      // background.
      const bool inside = x >= left && x < left + w * scale && y >= top && y < top + h * scale;
      // Integer division gives every scale x scale block one source pixel. With left 1 and scale
      // 2, x = 3 and x = 4 both come from source column 1.
      const COLORREF expected = inside ? colour((x - left) / scale, (y - top) / scale) : kBackground;
      ASSERT_EQ(c.At(x, y), expected) << "at " << x << "," << y;
    }
  }
}

TEST(DibDisplayFit, StretchesTrueColourIntoTheRectangle) {
  Canvas c(12, 10);
  ASSERT_TRUE(c.ok());
  const Global dib = hbtest::Pattern24(4, 3);
  const RECT r{1, 2, 1 + 8, 2 + 6};
  ASSERT_EQ(hbDibDisplayFit(c.dc(), &r, dib.get(), nullptr), 0);
  ExpectScaled(c, 1, 2, 4, 3, 2, PatternColour);
  // A new device context starts with BLACKONWHITE, so finding it here means that the call put back
  // what it had changed.
  EXPECT_EQ(GetStretchBltMode(c.dc()), BLACKONWHITE) << "the old stretch mode is back";
}

TEST(DibDisplayFit, DrawsPaletteIndicesThroughTheThreeThreeTwoPalette) {
  Canvas c(9, 6);
  ASSERT_TRUE(c.ok());
  const hbtest::Palette palette(hbPaletteCreate332(0));
  const Global dib(hbDibCreate(3, 2, 8, nullptr));
  const BYTE indices[2][3] = {{0x00, 0xC5, 0xFF}, {0x1C, 0xE0, 0x03}};
  {
    const Locked l(dib.get());
    for (LONG y = 0; y < 2; ++y) std::memcpy(l.row(y), indices[y], 3);
  }
  const HPALETTE before = static_cast<HPALETTE>(GetCurrentObject(c.dc(), OBJ_PAL));
  const RECT r{0, 0, 9, 6};
  ASSERT_EQ(hbDibDisplayFit(c.dc(), &r, dib.get(), palette.get()), 0);
  auto colour = [&](int x, int y) {
    const int n = indices[y][x];
    // The index is split into 3 bits of red, 3 of green and 2 of blue. 0xC5 gives 6, 1 and 1,
    // which is red 6 * 32 + 28 = 220, green 60 and blue 1 * 64 + 28 = 92.
    return RGB((n >> 5) * 32 + 28, ((n >> 2) & 7) * 32 + 28, (n & 3) * 64 + 28);
  };
  ExpectScaled(c, 0, 0, 3, 2, 3, colour);
  EXPECT_EQ(GetCurrentObject(c.dc(), OBJ_PAL), before) << "the old palette is back";
}

TEST(DibDisplay, CopiesAtItsOwnSizeAndCountsTheLines) {
  Canvas c(8, 6);
  ASSERT_TRUE(c.ok());
  const Global dib = hbtest::Pattern24(5, 4);
  EXPECT_EQ(hbDibDisplay(c.dc(), 2, 1, 0, 0, dib.get(), nullptr), 4);
  ExpectScaled(c, 2, 1, 5, 4, 1, PatternColour);
}

// A 32-bit DIB section bitmap showing the 24-bit pattern.
hbtest::Bitmap PatternBitmap(int w, int h) {
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  hbtest::Bitmap b(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  auto* p = static_cast<DWORD*>(bits);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const COLORREF c = PatternColour(x, y);
      // Red goes to the high byte and blue to the low one, the reverse of the COLORREF it is taken
      // from.
      p[y * w + x] = GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c);
    }
  }
  return b;
}

TEST(BitmapDisplay, CopiesAndStretchesDeviceBitmaps) {
  const hbtest::Bitmap bitmap = PatternBitmap(3, 2);
  {
    Canvas c(6, 5);
    ASSERT_EQ(hbBitmapDisplay(c.dc(), 2, 1, bitmap.get(), SRCCOPY), 0);
    ExpectScaled(c, 2, 1, 3, 2, 1, PatternColour);
  }
  {
    Canvas c(8, 5);
    // The target is exactly twice the 3 x 2 source, and COLORONCOLOR does not blend pixels, so
    // exact colours can be expected.
    ASSERT_EQ(hbBitmapDisplayFit(c.dc(), 1, 0, 6, 4, bitmap.get(), SRCCOPY, COLORONCOLOR, nullptr), 0);
    ExpectScaled(c, 1, 0, 3, 2, 2, PatternColour);
    EXPECT_EQ(GetStretchBltMode(c.dc()), BLACKONWHITE);
  }
  {
    Canvas c(4, 3);
    // DSTINVERT ignores the source and complements the target, so the background 1, 2, 3 becomes
    // 254, 253, 252.
    ASSERT_EQ(hbBitmapDisplay(c.dc(), 0, 0, bitmap.get(), DSTINVERT), 0);
    EXPECT_EQ(c.At(0, 0), RGB(254, 253, 252)) << "the raster operation is the caller's";
  }
}

TEST(ScreenSave, SavesAndRestoresAnAreaOfAWindow) {
  // STATIC is a system class and needs no registration. A plain popup has no border or caption, so
  // its whole 64 x 48 area is client area.
  HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  HDC dc = GetDC(window);
  const RECT all{0, 0, 64, 48};
  HBRUSH red = CreateSolidBrush(RGB(200, 0, 0)), blue = CreateSolidBrush(RGB(0, 0, 200));
  FillRect(dc, &all, red);
  const hbtest::Bitmap saved(hbScreenSave(window, 8, 8, 16, 12));
  ASSERT_NE(saved, nullptr);
  BITMAP info{};
  ASSERT_NE(GetObjectA(saved.get(), sizeof info, &info), 0);
  EXPECT_EQ(info.bmWidth, 16);
  EXPECT_EQ(info.bmHeight, 12);

  // What the bitmap holds, read through a memory context.
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, saved.get());
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(200, 0, 0));
  EXPECT_EQ(GetPixel(mem, 15, 11), RGB(200, 0, 0));
  // A bitmap can be selected into only one device context at a time, so it is released here before
  // being handed to hbScreenRestore.
  SelectObject(mem, old);
  DeleteDC(mem);

  // The window is painted over in blue, so any red found after the restore must come from the
  // saved bitmap.
  FillRect(dc, &all, blue);
  EXPECT_EQ(hbScreenRestore(window, 30, 20, saved.get()), 0);
  const COLORREF restored = GetPixel(dc, 30, 20);
  const COLORREF untouched = GetPixel(dc, 29, 20);
  std::printf("window pixels after restore: %06lx inside, %06lx outside\n", static_cast<unsigned long>(restored),
              static_cast<unsigned long>(untouched));
  EXPECT_EQ(restored, RGB(200, 0, 0));
  // The 16 x 12 area restored at (30, 20) ends at (45, 31). That pixel must be red, and (46, 32),
  // just past the corner, must still be blue.
  EXPECT_EQ(GetPixel(dc, 45, 31), RGB(200, 0, 0));
  EXPECT_EQ(untouched, RGB(0, 0, 200));
  EXPECT_EQ(GetPixel(dc, 46, 32), RGB(0, 0, 200));
  ReleaseDC(window, dc);
  DeleteObject(red);
  DeleteObject(blue);
  DestroyWindow(window);
}

}  // namespace
