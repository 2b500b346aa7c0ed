// Apply: the imaging library's copies and tone tables around the toolkit's filters.
#include <windows.h>

#include "adjustment.h"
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

// Bits per pixel of a DIB block, or 0 when it holds no header.
int DestinationBits(HGLOBAL dib) {
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  if (header == nullptr) return 0;
  const int bits = GlobalSize(dib) >= sizeof(BITMAPINFOHEADER) ? hbDibBitCount(header) : 0;
  GlobalUnlock(dib);
  return bits;
}

}  // namespace

// The destination's depth says what is made: an 8-bit preview gets the tone tables as 3-3-2
// indices; a 24-bit destination, a preview or the picture an application receives, gets every
// adjustment. The display's depth only decides which of the two a preview asks for.
void ApplyAdjustments(HGLOBAL* destination, HGLOBAL source) {
  if (destination == nullptr || *destination == nullptr) return;
  const int bits = DestinationBits(*destination);
  ChannelTables t;
  BuildChannelTables(t);
  if (bits == 8) {
    hbDibCopyC24ToC8(*destination, source, 0, t.red, t.green, t.blue);
    return;
  }
  if (bits != 24) return;
  if (hbDibCopy(*destination, source, nullptr, nullptr, nullptr) != 0) return;
  if (ToolkitEffectsPending()) RunToolkit(*destination);
  hbDibCopy(*destination, *destination, t.red, t.green, t.blue);
}
