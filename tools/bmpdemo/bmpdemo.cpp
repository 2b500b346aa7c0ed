// Writes two bitmap files through HBBMP32.dll, the way an application would use it: load the
// DLL, take the writer by ordinal, write the header, then the rows.
//   bmpdemo DIRECTORY
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using WriteHeader = int(WINAPI*)(HFILE, int, int, int, int, int, HPALETTE);

// _lwrite returns the number of bytes written, or HFILE_ERROR on failure, so a short write and an
// outright error both differ from the size and give false.
bool WriteRows(HFILE f, const std::vector<BYTE>& rows) {
  return _lwrite(f, reinterpret_cast<LPCCH>(rows.data()), static_cast<UINT>(rows.size())) == rows.size();
}

int Fail(const char* what) {
  std::fprintf(stderr, "bmpdemo: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bmpdemo DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  HMODULE dll = LoadLibraryA("HBBMP32.dll");
  if (!dll) return Fail("cannot load HBBMP32.dll");
  // MAKEINTRESOURCEA puts 4 where a name pointer would go, which makes GetProcAddress look the
  // function up by ordinal.
  const auto write = reinterpret_cast<WriteHeader>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(4))));
  if (!write) return Fail("HBBMP32.dll has no ordinal 4");

  // 24 bits, 160 x 120 at 300 dpi: a colour gradient.
  const int w = 160, h = 120, row = (w * 3 + 3) & ~3;
  // BMP rows are padded to a multiple of 4 bytes. Here 160 * 3 = 480 needs no padding, so the
  // buffer is 480 * 120 = 57600 bytes.
  std::vector<BYTE> rgb(static_cast<size_t>(row) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      BYTE* p = &rgb[static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3];
      // Dividing by w - 1 lets the last column reach full intensity: x = 159 gives 255, x = 80
      // gives 128.
      p[0] = static_cast<BYTE>(x * 255 / (w - 1));  // blue grows to the right
      p[1] = static_cast<BYTE>(y * 255 / (h - 1));  // green grows upwards (rows are bottom-up)
      p[2] = 128;
    }
  }
  HFILE f = _lcreat((dir + "\\gradient24.bmp").c_str(), 0);
  if (f == HFILE_ERROR) return Fail("cannot create gradient24.bmp");
  const int r1 = write(f, w, h, 300, 300, 24, nullptr);
  // The rows follow the header through the same handle, so the header must come first; a nonzero
  // result from it skips them.
  const bool ok1 = r1 == 0 && WriteRows(f, rgb);
  _lclose(f);
  if (!ok1) return Fail("writing gradient24.bmp failed");
  std::printf("wrote gradient24.bmp: %d x %d, 24 bits, 300 dpi\n", w, h);

  // 8 bits with a 256-grey palette object.
  std::vector<BYTE> block(sizeof(LOGPALETTE) + 255 * sizeof(PALETTEENTRY));
  // LOGPALETTE already contains one entry, so the 255 extra ones in the block make room for 256.
  auto* log = reinterpret_cast<LOGPALETTE*>(block.data());
  log->palVersion = 0x300;
  log->palNumEntries = 256;
  for (int i = 0; i < 256; ++i) log->palPalEntry[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  HPALETTE pal = CreatePalette(log);
  if (!pal) return Fail("cannot create the palette");
  const int gw = 256, gh = 64;
  // A width of 256 is already a multiple of 4, so rows need no padding. Each byte is a palette
  // index, equal to its column.
  std::vector<BYTE> grey(static_cast<size_t>(gw) * gh);
  for (int y = 0; y < gh; ++y)
    for (int x = 0; x < gw; ++x) grey[static_cast<size_t>(y) * gw + static_cast<size_t>(x)] = static_cast<BYTE>(x);
  f = _lcreat((dir + "\\grey8.bmp").c_str(), 0);
  if (f == HFILE_ERROR) return Fail("cannot create grey8.bmp");
  const int r2 = write(f, gw, gh, 72, 72, 8, pal);
  const bool ok2 = r2 == 0 && WriteRows(f, grey);
  _lclose(f);
  // The palette has to live until the header call has returned; deleting it before the check
  // releases it on failure too.
  DeleteObject(pal);
  if (!ok2) return Fail("writing grey8.bmp failed");
  std::printf("wrote grey8.bmp: %d x %d, 8 bits with a 256-grey palette, 72 dpi\n", gw, gh);
  FreeLibrary(dll);
  return 0;
}
