// Logical palettes: entries in memory and palette objects of the system.
#include <cstddef>
#include <cstring>
#include <vector>

#include "hbapi.h"

namespace {

// Builds GDI palettes from colour lists and rewrites the entries of existing ones. Creation runs
// from a list of Rgb, or from the caller's own entries, to CreateFromEntries, which hands the
// system a LOGPALETTE. In-place changes read a palette into a vector, run an entry function on it
// and write the vector back, so inversion and table lookup share their code between caller arrays
// and palette objects. Nothing is kept between calls, and a returned palette is the caller's to
// delete.
struct Rgb {
  BYTE r, g, b;
};

// The logical palette record goes through a zero-filled movable block, as the system's own
// palette functions expect.
HPALETTE CreateFromEntries(const PALETTEENTRY* entries, std::size_t count) {
  // The record stores the count in a WORD, so 65535 is the limit. A count of 0 is refused before
  // entries is read, which lets callers pass the data pointer of an empty vector.
  if (count == 0 || count > 0xFFFF) return nullptr;
  // LOGPALETTE already declares one entry, so the size starts from the offset of the array: 256
  // colours need 4 + 256 x 4 = 1028 bytes.
  const SIZE_T bytes = offsetof(LOGPALETTE, palPalEntry) + count * sizeof(PALETTEENTRY);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (block == nullptr) return nullptr;
  auto* log = static_cast<LOGPALETTE*>(GlobalLock(block));
  HPALETTE palette = nullptr;
  if (log != nullptr) {
    log->palVersion = 0x300;
    log->palNumEntries = static_cast<WORD>(count);
    std::memcpy(log->palPalEntry, entries, count * sizeof(PALETTEENTRY));
    palette = CreatePalette(log);
    GlobalUnlock(block);
  }
  // CreatePalette copies the entries, so the block can go at once; it is also freed when the lock
  // or the creation failed.
  GlobalFree(block);
  return palette;
}

HPALETTE CreateFromColours(const std::vector<Rgb>& colours, BYTE flags = 0) {
  std::vector<PALETTEENTRY> entries;
  entries.reserve(colours.size());
  for (const Rgb& c : colours) entries.push_back({c.r, c.g, c.b, flags});
  return CreateFromEntries(entries.data(), entries.size());
}

// All entries of a palette object; empty for anything that is not a palette.
std::vector<PALETTEENTRY> ReadEntries(HPALETTE palette) {
  WORD count = 0;
  // The type is tested first because what GetObjectA fills in depends on the kind of object; for a
  // palette it is a WORD holding the count.
  if (palette == nullptr || GetObjectType(palette) != OBJ_PAL ||
      GetObjectA(palette, sizeof(count), &count) == 0 || count == 0) {
    return {};
  }
  std::vector<PALETTEENTRY> entries(count);
  // A partial read counts as a failure, so callers get the full palette or nothing.
  if (GetPaletteEntries(palette, 0, count, entries.data()) != count) return {};
  return entries;
}

// The result is 0 both after a change and for a handle that is no palette.
template <typename Change>
int ChangeInPlace(HPALETTE palette, Change change) {
  std::vector<PALETTEENTRY> entries = ReadEntries(palette);
  if (entries.empty()) return 0;
  change(entries.data(), static_cast<int>(entries.size()));
  SetPaletteEntries(palette, 0, static_cast<UINT>(entries.size()), entries.data());
  return 0;
}

// Leaves peFlags as it was. A zero or negative count changes nothing.
template <typename Map>
int MapEntries(PALETTEENTRY* entries, int count, Map map) {
  if (entries == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    entries[i].peRed = map(entries[i].peRed);
    entries[i].peGreen = map(entries[i].peGreen);
    entries[i].peBlue = map(entries[i].peBlue);
  }
  return 0;
}

// Needs at least 2 levels because of the division. The ramp ends on 255 exactly when levels - 1
// divides 255: 16 levels give a step of 17, and 15 x 17 = 255.
HPALETTE GreyRamp(int levels, bool invert) {
  std::vector<Rgb> colours;
  const int step = 255 / (levels - 1);
  for (int i = 0; i < levels; ++i) {
    const BYTE v = static_cast<BYTE>(invert ? 255 - i * step : i * step);
    colours.push_back({v, v, v});
  }
  return CreateFromColours(colours);
}

}  // namespace

extern "C" {

int WINAPI hbPaletteEntryInvert(PALETTEENTRY* entries, int count) {
  return MapEntries(entries, count, [](BYTE v) { return static_cast<BYTE>(255 - v); });
}

// The table needs 256 bytes, since a channel of any value is used as its index.
int WINAPI hbPaletteEntryXlat(PALETTEENTRY* entries, int count, const BYTE* table) {
  if (table == nullptr) return 0;
  return MapEntries(entries, count, [table](BYTE v) { return table[v]; });
}

// Each channel is judged alone, so colours do not turn grey: at threshold 128, (200, 100, 50)
// becomes (255, 0, 0). A threshold of 0 or less gives 255 throughout, one above 255 gives 0.
int WINAPI hbPaletteEntryThreshold(PALETTEENTRY* entries, int count, int threshold) {
  return MapEntries(entries, count, [threshold](BYTE v) { return static_cast<BYTE>(v >= threshold ? 255 : 0); });
}

int WINAPI hbPaletteInvert(HPALETTE palette) { return ChangeInPlace(palette, hbPaletteEntryInvert); }

int WINAPI hbPaletteXlat(HPALETTE palette, const BYTE* table) {
  if (table == nullptr) return 0;
  return ChangeInPlace(palette, [table](PALETTEENTRY* e, int n) { hbPaletteEntryXlat(e, n, table); });
}

// A handle that is no palette reads as an empty list, which CreateFromEntries turns into a null
// result.
HPALETTE WINAPI hbPaletteClone(HPALETTE palette) {
  const std::vector<PALETTEENTRY> entries = ReadEntries(palette);
  return CreateFromEntries(entries.data(), entries.size());
}

HPALETTE WINAPI hbPaletteCreate(const PALETTEENTRY* entries, int count) {
  if (entries == nullptr || count <= 0) return nullptr;
  return CreateFromEntries(entries, static_cast<std::size_t>(count));
}

HPALETTE WINAPI hbPaletteCreateBW(int invert) {
  const Rgb black{0, 0, 0}, white{255, 255, 255};
  return CreateFromColours(invert ? std::vector<Rgb>{white, black} : std::vector<Rgb>{black, white});
}

HPALETTE WINAPI hbPaletteCreateG4(DWORD) { return GreyRamp(16, false); }

HPALETTE WINAPI hbPaletteCreateC4(void) {
  return CreateFromColours({{0, 0, 0}, {128, 0, 0}, {0, 128, 0}, {128, 128, 0},
                            {0, 0, 128}, {128, 0, 128}, {0, 128, 128}, {128, 128, 128},
                            {192, 192, 192}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
                            {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255}});
}

HPALETTE WINAPI hbPaletteCreateG8(int invert) { return GreyRamp(256, invert != 0); }

// The parts must add up to 256 for an 8-bit index: 10 leading colours, 6 x 6 x 6 - 2 = 214 from
// the cube, 15 greys and 17 closing colours.
HPALETTE WINAPI hbPaletteCreateC8(DWORD) {
  std::vector<Rgb> colours = {{0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},
                              {0, 0, 128},     {128, 0, 128},   {0, 128, 128},   {192, 192, 192},
                              {192, 220, 192}, {166, 202, 240}};
  for (int b = 0; b < 6; ++b) {
    for (int g = 0; g < 6; ++g) {
      for (int r = 0; r < 6; ++r) {
        // With values up to 5, the bitwise AND is 5 only when all three are 5.
        if ((r | g | b) == 0 || (r & g & b) == 5) continue;  // black and white come elsewhere
        colours.push_back({static_cast<BYTE>(r * 51), static_cast<BYTE>(g * 51), static_cast<BYTE>(b * 51)});
      }
    }
  }
  for (int v = 16; v <= 240; v += 16) colours.push_back({static_cast<BYTE>(v), static_cast<BYTE>(v), static_cast<BYTE>(v)});
  for (const Rgb c : {Rgb{192, 0, 0}, Rgb{0, 192, 0}, Rgb{192, 192, 0}, Rgb{0, 0, 192}, Rgb{192, 0, 192},
                      Rgb{0, 192, 192}, Rgb{164, 200, 240}, Rgb{255, 251, 240}, Rgb{160, 160, 164},
                      Rgb{128, 128, 128}, Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{255, 255, 0}, Rgb{0, 0, 255},
                      Rgb{255, 0, 255}, Rgb{0, 255, 255}, Rgb{255, 255, 255}}) {
    colours.push_back(c);
  }
  return CreateFromColours(colours);
}

// The index holds red in its top three bits, green in the next three and blue in the last two, the
// layout Index332 in rows.cpp produces. Index 241 is 7, 4, 1 and gives (252, 156, 92).
// PC_NOCOLLAPSE asks the system not to merge these entries with matching colours already in the
// system palette.
HPALETTE WINAPI hbPaletteCreate332(DWORD) {
  std::vector<Rgb> colours;
  for (int n = 0; n < 256; ++n) {
    colours.push_back({static_cast<BYTE>((n >> 5) * 32 + 28), static_cast<BYTE>(((n >> 2) & 7) * 32 + 28),
                       static_cast<BYTE>((n & 3) * 64 + 28)});
  }
  return CreateFromColours(colours, PC_NOCOLLAPSE);
}

}  // extern "C"
