/*
 * Turns the 24-bit picture into the pixels the application negotiated and reads palettes back from
 * finished DIBs. CurrentPixels gathers pixel type, flavour and threshold from the shared source,
 * and ConvertPicture applies them to the acquisition record. The converted picture takes the place
 * of the original in the record, which keeps owning exactly one handle.
 */
#include "pixel_types.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "hbapi.h"
#include "pictora_source.h"

namespace {

// A capability missing from the list gives 0, which is also a real value such as TWPT_BW, so
// callers should ask for listed ones.
TW_UINT16 CurrentValue(TW_UINT16 cap) {
  for (const EnumCapability& c : Pictora().capabilities) {
    if (c.cap == cap) return c.values[c.descriptor.CurrentIndex];
  }
  return 0;
}

}  // namespace

NegotiatedPixels CurrentPixels() {
  NegotiatedPixels p;
  p.pixelType = CurrentValue(ICAP_PIXELTYPE);
  p.vanilla = p.pixelType != TWPT_RGB && CurrentValue(ICAP_PIXELFLAVOR) == TWPF_VANILLA;
  p.threshold = static_cast<BYTE>(Pictora().threshold);
  return p;
}

WORD BitsPerPixel(TW_UINT16 pixelType) { return pixelType == TWPT_BW ? 1 : pixelType == TWPT_GRAY ? 8 : 24; }

// The original is freed only once the new picture is complete, so a failure leaves the record as
// it was. Colour needs no new picture and just sets the pixel kind.
bool ConvertPicture(AcquireRecordData& record, const NegotiatedPixels& pixels) {
  if (pixels.pixelType == TWPT_RGB) {
    record.pixelKind = 3;
    return true;
  }
  const HGLOBAL source = record.picture;
  auto* from = static_cast<BITMAPINFOHEADER*>(GlobalLock(source));
  if (!from) return false;
  const LONG width = hbDibWidth(from);
  const LONG height = hbDibHeight(from);
  const bool bw = pixels.pixelType == TWPT_BW;
  // The colour table says what the values mean, so the picture looks the same either way.
  const HPALETTE palette = bw ? hbPaletteCreateBW(pixels.vanilla) : hbPaletteCreateG8(pixels.vanilla);
  const HGLOBAL converted = palette ? hbDibCreate(width, height, bw ? 1 : 8, palette) : nullptr;
  if (palette) DeleteObject(palette);
  auto* to = converted ? static_cast<BITMAPINFOHEADER*>(GlobalLock(converted)) : nullptr;
  // An allocation failure gives null instead of throwing, so it shares the cleanup below with the
  // other failures.
  const std::unique_ptr<BYTE[]> grey(new (std::nothrow) BYTE[static_cast<std::size_t>(width)]);
  if (!to || !grey || hbDibBitCount(from) != 24) {
    if (to) GlobalUnlock(converted);
    if (converted) GlobalFree(converted);
    GlobalUnlock(source);
    return false;
  }
  BYTE matrix[64];
  // With all 64 cells equal, the dither pattern becomes one plain threshold.
  std::memset(matrix, pixels.threshold, sizeof matrix);
  const auto count = static_cast<DWORD>(width);
  for (LONG y = 0; y < height; ++y) {
    BYTE* row = hbDibRowAddr(to, y);
    hbBgr2Gray(grey.get(), hbDibRowAddr(from, y), count);
    if (bw) {
      hbDitherGray8(grey.get(), grey.get(), matrix, static_cast<DWORD>(y), count);  // one threshold: 0 or 255
      hbByte2Bit(row, grey.get(), count);
      // Vanilla means that 0 is white, so the bits are flipped to agree with the palette chosen
      // above.
      if (pixels.vanilla) hbBitInvert(row, count);
    } else {
      if (pixels.vanilla) hbByteInvert(grey.get(), count);
      std::memcpy(row, grey.get(), count);
    }
  }
  GlobalUnlock(converted);
  GlobalUnlock(source);
  GlobalFree(source);
  record.picture = converted;
  record.pixelKind = bw ? 0 : 1;
  return true;
}

HPALETTE DibPalette(const BITMAPINFOHEADER* dib, SIZE_T available) {
  const WORD bits = hbDibBitCount(dib);
  if (bits != 1 && bits != 8) return nullptr;
  const DWORD colours = hbDibNumColors(dib);
  // An 8-bit table may hold at most 256 colours; with a 40-byte header those need 1064 bytes. The
  // 64-bit sum cannot wrap around for a huge count.
  if (colours == 0 || colours > (1u << bits) || dib->biSize + 4ull * colours > available) return nullptr;
  const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(dib) + dib->biSize);
  std::vector<PALETTEENTRY> entries(colours);
  for (DWORD i = 0; i < colours; ++i) {
    // RGBQUAD stores blue first and PALETTEENTRY red first, so the colours are copied by field.
    entries[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
  }
  return hbPaletteCreate(entries.data(), static_cast<int>(colours));
}
