/*
 * Turns the caller's arguments and a GDI palette into the complete header in memory, then hands it
 * to the file in a single _lwrite. PlanHeader comes first because its colourEntries sizes the
 * palette buffer, and each bad argument is refused before that write.
 */
#include "hbbmp.h"

#include <vector>

#include "bmp_file_header.h"

static_assert(sizeof(PALETTEENTRY) == sizeof(hbbmp::PaletteColour));

extern "C" int WINAPI hbBmpWriteFileHeader(HFILE file, int width, int height, int xDotsPerInch,
                                           int yDotsPerInch, int bitsPerPixel, HPALETTE palette) {
  const hbbmp::HeaderRequest request{width, height, xDotsPerInch, yDotsPerInch, bitsPerPixel};
  hbbmp::HeaderLayout layout;
  if (file == HFILE_ERROR || hbbmp::PlanHeader(request, layout) != hbbmp::HeaderError::None) {
    return HBBMP_BAD_ARGUMENT;
  }

  // Read the palette before writing anything, so a bad palette leaves the file untouched.
  std::vector<PALETTEENTRY> entries(layout.colourEntries, PALETTEENTRY{});
  // A return of 0 is refused, but a short palette passes: 16 entries at 8 bits fill 16 of the 256
  // slots and the rest keep their zeros.
  if (layout.colourEntries > 0) {
    if (palette == nullptr ||
        GetPaletteEntries(palette, 0, layout.colourEntries, entries.data()) == 0) {
      return HBBMP_BAD_ARGUMENT;
    }
  }
  std::vector<hbbmp::PaletteColour> colours(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    colours[i] = {entries[i].peRed, entries[i].peGreen, entries[i].peBlue, entries[i].peFlags};
  }

  std::vector<std::uint8_t> bytes;
  if (hbbmp::ComposeHeader(request, colours, bytes) != hbbmp::HeaderError::None) {
    return HBBMP_BAD_ARGUMENT;
  }
  const UINT written = _lwrite(file, reinterpret_cast<LPCCH>(bytes.data()),
                               static_cast<UINT>(bytes.size()));
  // HFILE_ERROR also differs from the size, so a failed write lands here too.
  return written == bytes.size() ? HBBMP_OK : HBBMP_WRITE_FAILED;
}

extern "C" int WINAPI hbBmpReadFileHeader(LPARAM, LPARAM) { return 0; }
