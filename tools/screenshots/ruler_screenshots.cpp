// Screenshots of HBUI32's ruler, for people to look at: under Wine's X11 driver (the null
// driver keeps no pixels) each ruler is a window of its own, painted by its class and taken
// from the window's pixels:
//   ruler-horizontal  1500 units over 600 pixels, numbered every 100 (0 to 14)
//   ruler-vertical    800 units over 800 pixels, numbered every 200 with half ticks between
//                     (0, 2, 4, 6); one unit a pixel, as the numbers' font follows the
//                     vertical scale
// Each picture is written as a 24-bit bitmap file into OUT_DIR.
//   ruler_screenshots OUT_DIR
#include <windows.h>

#include <cstdio>
#include <string>

#include "hbui.h"

namespace {

// The window's pixels (frame included) as a bottom-up 24-bit bitmap file.
bool SaveWindow(HWND window, const std::string& path) {
  RECT r{};
  if (!GetWindowRect(window, &r)) return false;
  const LONG width = r.right - r.left;
  const LONG height = r.bottom - r.top;
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC memory = CreateCompatibleDC(nullptr);
  const HBITMAP bitmap =
      CreateDIBSection(memory, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = memory && bitmap && bits;
  const HGDIOBJ old = ok ? SelectObject(memory, bitmap) : nullptr;
  if (ok) {
    const HDC dc = GetWindowDC(window);
    ok = dc && BitBlt(memory, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    if (dc) ReleaseDC(window, dc);
    GdiFlush();
  }
  if (ok) {
    const DWORD size = ((static_cast<DWORD>(width) * 3 + 3) & ~3u) * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + size;
    FILE* out = std::fopen(path.c_str(), "wb");
    ok = out && std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&header, sizeof header, 1, out) == 1 &&
         std::fwrite(bits, size, 1, out) == 1;
    if (out) ok = std::fclose(out) == 0 && ok;
  }
  if (old) SelectObject(memory, old);
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  return ok;
}

// Lets the window paint: every pending message dispatched, for a moment.
void Settle(DWORD ms) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

struct Shot {
  const char* name;
  bool vertical;
  int width, height;
  LONG length;
  int unit;
};

bool Take(const Shot& s, const std::string& outDir) {
  const DWORD style = WS_POPUP | WS_BORDER | WS_VISIBLE | (s.vertical ? 1u : 0u);
  HWND ruler = CreateWindowExA(0, "HB_RULER", "", style, 40, 40, s.width, s.height, nullptr, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
  if (!ruler) return false;
  hbStatusBarSetProgress(ruler, s.length, FALSE);  // the ruler's length
  hbRulerSetUnit(ruler, s.unit, TRUE);
  Settle(500);
  const bool ok = SaveWindow(ruler, outDir + "\\" + s.name + ".bmp");
  std::printf("%s %s (%dx%d)\n", ok ? "captured" : "could not capture", s.name, s.width, s.height);
  std::fflush(stdout);
  hbStatusBarDestroy(ruler);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ruler_screenshots OUT_DIR\n");
    return 2;
  }
  if (!hbRulerRegisterClass(nullptr)) {
    std::fprintf(stderr, "ruler_screenshots: the ruler class did not register\n");
    return 1;
  }
  const Shot shots[] = {
      {"ruler-horizontal", false, 602, 32, 1500, 0},
      {"ruler-vertical", true, 42, 802, 800, 1},
  };
  int failures = 0;
  for (const Shot& s : shots) failures += Take(s, argv[1]) ? 0 : 1;
  hbRulerUnregisterClass(nullptr);
  return failures == 0 ? 0 : 1;
}
