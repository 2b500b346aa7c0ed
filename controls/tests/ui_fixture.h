// Windows and canvases for the tests of the window controls.
#pragma once

#include <windows.h>

namespace hbuitest {

// A top-down 32-bit canvas selected into a memory context, filled with one colour.
class Canvas {
 public:
  Canvas(int w, int h, COLORREF fill) : w_(w), h_(h), dc_(CreateCompatibleDC(nullptr)) {
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<DWORD*>(bits);
    old_ = SelectObject(dc_, bitmap_);
    const DWORD bgrx = (GetRValue(fill) << 16) | (GetGValue(fill) << 8) | GetBValue(fill);
    if (bits_)
      for (int i = 0; i < w * h; ++i) bits_[i] = bgrx;
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC dc() const { return dc_; }
  bool ok() const { return bits_ != nullptr; }
  int width() const { return w_; }
  int height() const { return h_; }
  COLORREF At(int x, int y) const {
    GdiFlush();
    const DWORD p = bits_[y * w_ + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  // Whether any pixel of columns [x0, x1) has the colour.
  bool AnyIn(int x0, int x1, COLORREF c) const {
    for (int y = 0; y < h_; ++y)
      for (int x = x0; x < x1; ++x)
        if (At(x, y) == c) return true;
    return false;
  }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  DWORD* bits_ = nullptr;
};

// A window destroyed with the test.
class Window {
 public:
  Window(const char* cls, DWORD style, int w, int h, HWND parent = nullptr, int id = 0, HINSTANCE instance = nullptr,
         HMENU menu = nullptr)
      : hwnd_(CreateWindowExA(0, cls, "", style, 0, 0, w, h, parent,
                              parent ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)) : menu,
                              instance ? instance : GetModuleHandleA(nullptr), nullptr)) {}
  ~Window() {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

}  // namespace hbuitest
