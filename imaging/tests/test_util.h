// Small owners and views for the tests of the imaging library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "hbapi.h"

namespace hbtest {

struct GlobalFreer {
  void operator()(void* h) const { GlobalFree(h); }
};
using Global = std::unique_ptr<std::remove_pointer_t<HGLOBAL>, GlobalFreer>;

struct GdiDeleter {
  void operator()(void* h) const { DeleteObject(static_cast<HGDIOBJ>(h)); }
};
using Palette = std::unique_ptr<std::remove_pointer_t<HPALETTE>, GdiDeleter>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiDeleter>;

// Locks a block for the lifetime of the view.
class Locked {
 public:
  explicit Locked(HGLOBAL h) : h_(h), p_(static_cast<BYTE*>(GlobalLock(h))) {}
  ~Locked() {
    if (p_) GlobalUnlock(h_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  BYTE* bytes() const { return p_; }
  BITMAPINFOHEADER* header() const { return reinterpret_cast<BITMAPINFOHEADER*>(p_); }
  BYTE* row(LONG y) const { return hbDibRowAddr(header(), y); }

 private:
  HGLOBAL h_;
  BYTE* p_;
};

// The whole block, for comparing before and after.
inline std::vector<BYTE> Snapshot(HGLOBAL h) {
  Locked l(h);
  return {l.bytes(), l.bytes() + GlobalSize(h)};
}

// A 24-bit DIB whose pixel (x, y) is blue x*10+y, green y*10+x, red x+y+100.
inline Global Pattern24(LONG w, LONG h) {
  Global dib(hbDibCreate(w, h, 24, nullptr));
  Locked l(dib.get());
  for (LONG y = 0; y < h; ++y) {
    BYTE* row = l.row(y);
    for (LONG x = 0; x < w; ++x) {
      row[3 * x] = static_cast<BYTE>(x * 10 + y);
      row[3 * x + 1] = static_cast<BYTE>(y * 10 + x);
      row[3 * x + 2] = static_cast<BYTE>(x + y + 100);
    }
  }
  return dib;
}

// A block that can no longer be locked: its memory was discarded.
inline Global Discarded() {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 64);
  return Global(GlobalDiscard(h));
}

}  // namespace hbtest
