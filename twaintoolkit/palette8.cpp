// DAT_PALETTE8: the current and the default palette, both the 6x6x6 colour cube until the
// application sets its own.
#include "hbapi.h"
#include "toolkit_source.h"

namespace {

constexpr int kEntries = 256;

// Made on first use; false when the system gives no palette.
bool EnsurePalettes(ToolkitSource& source) {
  if (!source.defaultPalette) source.defaultPalette = hbPaletteCreateC8(0);
  if (!source.currentPalette) source.currentPalette = hbPaletteCreateC8(0);
  return source.defaultPalette && source.currentPalette;
}

// Entry j is (j, red, green, blue); entries the palette does not have are white.
void ReadPalette(HPALETTE palette, TW_PALETTE8& out) {
  PALETTEENTRY entries[kEntries] = {};
  const UINT read = GetPaletteEntries(palette, 0, kEntries, entries);
  out.NumColors = kEntries;
  out.PaletteType = 0;  // TWPA_RGB
  for (UINT j = 0; j < kEntries; ++j) {
    const bool have = j < read;
    out.Colors[j] = TW_ELEMENT8{static_cast<TW_UINT8>(j), have ? entries[j].peRed : TW_UINT8{255},
                                have ? entries[j].peGreen : TW_UINT8{255}, have ? entries[j].peBlue : TW_UINT8{255}};
  }
}

}  // namespace

TW_UINT16 OnPalette8(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  const bool get = op.msg == MSG_GET || op.msg == MSG_GETDEFAULT;
  if (const TW_UINT16 rc = CheckGetsAndSets(core, op, condition, get, kState7, op.msg != MSG_RESET); rc != TWRC_SUCCESS) {
    return rc;
  }
  auto* palette = static_cast<TW_PALETTE8*>(op.data);
  ToolkitSource& source = Toolkit();
  if (!EnsurePalettes(source)) return Fail(condition, TWCC_LOWMEMORY);
  switch (op.msg) {
    case MSG_GET:
      ReadPalette(source.currentPalette, *palette);
      break;
    case MSG_GETDEFAULT:
      ReadPalette(source.defaultPalette, *palette);
      break;
    case MSG_SET: {
      // Each element names its own place; places no element names stay black.
      PALETTEENTRY entries[kEntries] = {};
      for (const TW_ELEMENT8& e : palette->Colors) entries[e.Index] = PALETTEENTRY{e.Channel1, e.Channel2, e.Channel3, 0};
      SetPaletteEntries(source.currentPalette, 0, kEntries, entries);
      break;
    }
    default: {  // MSG_RESET
      const HPALETTE clone = hbPaletteClone(source.defaultPalette);
      if (!clone) return Fail(condition, TWCC_LOWMEMORY);
      DeleteObject(source.currentPalette);
      source.currentPalette = clone;
      break;
    }
  }
  return Succeed(condition);
}

void DropPalettes() {
  ToolkitSource& source = Toolkit();
  if (source.currentPalette) DeleteObject(source.currentPalette);
  if (source.defaultPalette) DeleteObject(source.defaultPalette);
  source.currentPalette = nullptr;
  source.defaultPalette = nullptr;
}
