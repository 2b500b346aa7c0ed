// Apply: the imaging library's copies and tone tables around the toolkit's filters.
#include <windows.h>

#include "adjustment.h"
#include "application.h"
#include "hbapi.h"

namespace {

// The toolkit works on its own bitmap made from the destination's copy of the source; the
// result goes back into the same block, whose size cannot have changed.
void RunToolkit(HGLOBAL dib) {
  auto* p = static_cast<std::uint8_t*>(GlobalLock(dib));
  if (p == nullptr) return;
  const std::size_t size = GlobalSize(dib);
  ToolkitBitmap bitmap;
  if (BitmapFromDib(bitmap, p, size)) {
    ApplyToolkitEffects(bitmap);
    BitmapIntoDib(bitmap, p, size);
  }
  GlobalUnlock(dib);
}

}  // namespace

void ApplyAdjustments(HGLOBAL* destination, HGLOBAL source) {
  if (destination == nullptr) return;
  ChannelTables t;
  BuildChannelTables(t);
  const int bits = DisplayPixelBits();
  if (bits == 8) {
    hbDibCopyC24ToC8(*destination, source, 0, t.red, t.green, t.blue);
    return;
  }
  if (bits < 8) return;  // refused before the camera window opens
  if (hbDibCopy(*destination, source, nullptr, nullptr, nullptr) != 0) return;
  if (ToolkitEffectsPending()) RunToolkit(*destination);
  hbDibCopy(*destination, *destination, t.red, t.green, t.blue);
}
