// ChartScan.dll: the callback library of the sample scanner. The toolkit loads it around every
// single call, so it keeps nothing between calls, except while its window is open: the window
// procedure lives here, so the window holds a reference on the library until DS_DestroyUI.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "chart.h"
#include "toolkit_exports.h"

namespace {

// MakeWindow registers this name and DS_DestroyUI compares against it, so both must use the same
// constant.
constexpr char kWindowClass[] = "ChartScannerWindow";
constexpr int kScanButton = 101;
constexpr int kCloseButton = 102;
constexpr TW_UINT16 kFailure = 1;

// The row a memory transfer has come to; kept only while the window holds the library.
struct StripCursor {
  // True while the extra library reference taken in DS_CreateUI is held. DS_ImageMemXfer refuses
  // to work without it, and DS_DestroyUI gives the reference back.
  bool pinned = false;
  // The picture nextRow belongs to; the starting value stands for no picture yet.
  TW_UINT32 index = 0xFFFFFFFF;
  // First row not yet delivered, counted from the top of the page.
  std::uint32_t nextRow = 0;
};
StripCursor cursor;

// Finds the library by the address of a function inside it. The reference count stays as it is, so
// callers have nothing to release.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

// Asked afresh by each callback that needs the page, so sizes, layouts of rows and pixels agree as
// long as the negotiated values stay the same between calls.
chart::Page NegotiatedPage() {
  return chart::MakePage(TWDS_CapGetCurrentResolutionX(), TWDS_CapGetCurrentResolutionY(),
                         TWDS_CapGetCurrentPixelType() == TWPT_BW);
}

void Describe(HWND window) {
  const chart::Page page = NegotiatedPage();
  char text[160];
  std::snprintf(text, sizeof text, "Test chart, %s, %u x %u dpi: %u x %u pixels.",
                page.blackWhite ? "black and white" : "grey", page.dpiX, page.dpiY, page.width, page.height);
  SetDlgItemTextA(window, 100, text);
}

LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wParam) == kScanButton) {
        // The resolution or pixel type may have changed since the text was last written.
        Describe(window);
        TWDS_NotifyXferReady();
      } else if (LOWORD(wParam) == kCloseButton) {
        TWDS_NotifyCloseDSReq();
      }
      return 0;
    case WM_CLOSE:
      // The application closes the source, which destroys the window through DS_DestroyUI.
      TWDS_NotifyCloseDSReq();
      // Passing WM_CLOSE on to DefWindowProc would destroy the window at once, before the source
      // is closed.
      return 0;
    default:
      return DefWindowProcA(window, msg, wParam, lParam);
  }
}

HWND MakeWindow(HWND parent) {
  const HINSTANCE instance = ThisModule();
  WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  // A class left registered earlier is good enough to go on with; any other failure ends here.
  if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  const HWND window = CreateWindowExA(0, kWindowClass, "Chart Scanner", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 360, 140, parent, nullptr, instance, nullptr);
  if (!window) {
    // The class points at WindowProc, so it must not outlive this library when no window will hold
    // it.
    UnregisterClassA(kWindowClass, instance);
    return nullptr;
  }
  const HWND text = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 12, 12, 330, 36, window,
                                    reinterpret_cast<HMENU>(100), instance, nullptr);
  CreateWindowExA(0, "BUTTON", "Scan", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 160, 64, 84, 26,
                  window, reinterpret_cast<HMENU>(kScanButton), instance, nullptr);
  CreateWindowExA(0, "BUTTON", "Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 252, 64, 84, 26, window,
                  reinterpret_cast<HMENU>(kCloseButton), instance, nullptr);
  SendMessageA(text, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  Describe(window);
  return window;
}

void FullPage(TW_IMAGELAYOUT& layout) {
  // The second number of each pair counts 65536ths: {8, 32768} is 8.5, so the frame runs from (0,
  // 0) to 8.5 by 11 inches.
  layout.Frame = TW_FRAME{{0, 0}, {0, 0}, {8, 32768}, {11, 0}};
  layout.DocumentNumber = 1;
  layout.PageNumber = 1;
  layout.FrameNumber = 1;
}

// Writes head and then body as one file; head may be empty. A failed or short write stops further
// writing and removes the partial file.
bool WriteWholeFile(const char* path, const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& body) {
  const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (const auto* part : {&head, &body}) {
    DWORD written = 0;
    ok = ok && WriteFile(file, part->data(), static_cast<DWORD>(part->size()), &written, nullptr) &&
         written == part->size();
  }
  CloseHandle(file);
  // Deleted after CloseHandle, because the file was opened without sharing and could not be
  // deleted while open.
  if (!ok) DeleteFileA(path);
  return ok;
}

}  // namespace

extern "C" {

TW_UINT16 WINAPI DS_CreateUI(HWND* handle, HWND parent, int show) {
  if (!handle) return kFailure;
  const HWND window = MakeWindow(parent);
  if (!window) return kFailure;
  // The window procedure is ours: keep the library loaded for as long as the window lives.
  HMODULE self = nullptr;
  // Without the UNCHANGED_REFCOUNT flag that ThisModule uses, this call adds a reference;
  // DS_DestroyUI pairs it with FreeLibrary.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ThisModule), &self);
  cursor = StripCursor{};
  cursor.pinned = self != nullptr;
  *handle = window;
  ShowWindow(window, show ? SW_SHOWNORMAL : SW_HIDE);
  return TWRC_SUCCESS;
}

TW_UINT16 WINAPI DS_DestroyUI(HWND window) {
  char name[64] = "";
  // Windows of another class are refused, so a wrong handle neither destroys a foreign window nor
  // drops the reference.
  if (!window || !GetClassNameA(window, name, sizeof name) || std::strcmp(name, kWindowClass) != 0) return kFailure;
  // The window goes first, since a class with a living window cannot be unregistered.
  DestroyWindow(window);
  UnregisterClassA(kWindowClass, ThisModule());
  // The toolkit still holds the library for this call, so dropping our own reference is safe.
  if (cursor.pinned) {
    cursor.pinned = false;
    FreeLibrary(ThisModule());
  }
  return TWRC_SUCCESS;
}

// Enabled without the user interface: the chart is ready at once.
TW_UINT16 WINAPI DS_Acquire(void) { return TWDS_NotifyXferReady(); }

// Sizes are in whole rows. Grey at 100 dpi has 850-byte rows, so 77 rows fit in 65536 bytes and
// the preferred size is 65450.
TW_UINT16 WINAPI DS_SetupMemXfer(TW_SETUPMEMXFER* setup) {
  if (!setup) return kFailure;
  const chart::Page page = NegotiatedPage();
  const TW_UINT32 row = chart::RowBytes(page);
  const TW_UINT32 whole = row * page.height;
  setup->MinBufSize = row;
  setup->MaxBufSize = whole;
  // As many whole rows as 64 KB hold, at least one.
  setup->Preferred = row >= 65536 ? row : 65536 / row * row;
  // A small page needs less than 64 KB: black and white at 50 dpi is 54 x 550 = 29700 bytes, which
  // replaces 65502.
  if (setup->Preferred > whole) setup->Preferred = whole;
  return TWRC_SUCCESS;
}

// Besides describing the picture this rewinds the strip cursor, so asking again in the middle of a
// memory transfer starts the strips over at row 0.
TW_UINT16 WINAPI DS_ImageInfoGet(TW_IMAGEINFO* info, TW_UINT32 index) {
  if (!info) return kFailure;
  const chart::Page page = NegotiatedPage();
  *info = TW_IMAGEINFO{};
  info->XResolution = TW_FIX32{static_cast<TW_INT16>(page.dpiX), 0};
  info->YResolution = TW_FIX32{static_cast<TW_INT16>(page.dpiY), 0};
  info->ImageWidth = static_cast<TW_INT32>(page.width);
  info->ImageLength = static_cast<TW_INT32>(page.height);
  info->BitsPerPixel = page.blackWhite ? 1 : 8;
  info->Planar = FALSE;
  info->PixelType = page.blackWhite ? TWPT_BW : TWPT_GRAY;
  info->Compression = TWCP_NONE;
  // A picture begins: its strips start from the top.
  cursor.index = index;
  cursor.nextRow = 0;
  return TWRC_SUCCESS;
}

TW_UINT16 WINAPI DS_ImageLayoutGet(TW_IMAGELAYOUT* layout) {
  if (!layout) return kFailure;
  FullPage(*layout);
  return TWRC_SUCCESS;
}

TW_UINT16 WINAPI DS_ImageLayoutGetDef(TW_IMAGELAYOUT* layout) { return DS_ImageLayoutGet(layout); }

TW_UINT16 WINAPI DS_ImageLayoutReset(TW_IMAGELAYOUT* layout) { return DS_ImageLayoutGet(layout); }

// The chart is always the whole page: only that frame is taken.
TW_UINT16 WINAPI DS_ImageLayoutSet(TW_IMAGELAYOUT* layout) {
  if (!layout) return kFailure;
  TW_IMAGELAYOUT page{};
  FullPage(page);
  // Compares the frame bytes alone; document, page and frame numbers do not matter. The frame must
  // match exactly, with 8.5 given as {8, 32768}.
  return std::memcmp(&layout->Frame, &page.Frame, sizeof page.Frame) == 0 ? TWRC_SUCCESS : kFailure;
}

TW_UINT16 WINAPI DS_ImageMemXfer(TW_IMAGEMEMXFER* xfer, TW_UINT32 index) {
  // Without the window nothing remembers where the last strip ended.
  if (!xfer || !cursor.pinned) return kFailure;
  // A new picture index starts at the top even when DS_ImageInfoGet was not called for it.
  if (index != cursor.index) {
    cursor.index = index;
    cursor.nextRow = 0;
  }
  const chart::Page page = NegotiatedPage();
  const std::uint32_t rowBytes = chart::RowBytes(page);
  // Whole rows that fit the buffer, or those left if fewer. With 65450 bytes at 850 a row, strips
  // hold 77 rows and the fifteenth holds the remaining 22.
  const std::uint32_t rows = std::min<std::uint32_t>(xfer->Memory.Length / rowBytes, page.height - cursor.nextRow);
  // No rows means the buffer is shorter than one row.
  if (rows == 0 || !xfer->Memory.TheMem) return kFailure;
  const bool handle = (xfer->Memory.Flags & TWMF_HANDLE) != 0;
  // With TWMF_HANDLE the memory is a global handle and must be locked to get at its bytes;
  // otherwise TheMem is the pointer itself.
  auto* buffer = static_cast<std::uint8_t*>(handle ? GlobalLock(xfer->Memory.TheMem) : xfer->Memory.TheMem);
  if (!buffer) return kFailure;
  // A handle's real size bounds the strip too, whatever Length claims.
  if (handle && GlobalSize(xfer->Memory.TheMem) < std::size_t{rows} * rowBytes) {
    GlobalUnlock(xfer->Memory.TheMem);
    return kFailure;
  }
  for (std::uint32_t r = 0; r < rows; ++r) chart::PackRow(page, cursor.nextRow + r, buffer + std::size_t{r} * rowBytes);
  if (handle) GlobalUnlock(xfer->Memory.TheMem);
  xfer->Compression = TWCP_NONE;
  xfer->BytesPerRow = rowBytes;
  xfer->Columns = page.width;
  xfer->Rows = rows;
  xfer->XOffset = 0;
  // Reported before nextRow moves on, so it names this strip's first row.
  xfer->YOffset = cursor.nextRow;
  xfer->BytesWritten = rows * rowBytes;
  cursor.nextRow += rows;
  if (cursor.nextRow < page.height) return TWRC_SUCCESS;
  // Last strip: the cursor is rewound and TWRC_XFERDONE tells the application the picture is
  // complete.
  cursor.nextRow = 0;
  return TWRC_XFERDONE;
}

TW_UINT16 WINAPI DS_ImageNativeXfer(TW_HANDLE* handle, TW_UINT32) {
  if (!handle) return kFailure;
  const std::vector<std::uint8_t> dib = chart::Dib(NegotiatedPage());
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  void* p = block ? GlobalLock(block) : nullptr;
  if (!p) {
    // The lock can fail after the allocation worked; the block is then still ours to free.
    if (block) GlobalFree(block);
    return kFailure;
  }
  std::memcpy(p, dib.data(), dib.size());
  GlobalUnlock(block);
  *handle = block;  // the application's from now on
  return TWRC_XFERDONE;
}

TW_UINT16 WINAPI DS_ImageFileXfer(TW_SETUPFILEXFER* setup, TW_UINT32) {
  if (!setup || setup->FileName[0] == '\0') return kFailure;
  const chart::Page page = NegotiatedPage();
  // Stays false for a format other than the two below, which then ends in failure.
  bool ok = false;
  if (setup->Format == TWFF_TIFF) {
    ok = WriteWholeFile(setup->FileName, {}, chart::TiffFile(page));
  } else if (setup->Format == TWFF_BMP) {
    const std::vector<std::uint8_t> dib = chart::Dib(page);
    const std::uint32_t colours = page.blackWhite ? 2 : 256;
    const std::uint32_t size = 14 + static_cast<std::uint32_t>(dib.size());
    // File header, DIB header and colour table precede the pixels: 62 bytes in black and white,
    // 1078 in grey.
    const std::uint32_t offset = 14 + 40 + 4 * colours;
    std::vector<std::uint8_t> head = {'B', 'M'};
    for (std::uint32_t v : {size, 0u, offset}) {
      for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    ok = WriteWholeFile(setup->FileName, head, dib);
  }
  return ok ? TWRC_XFERDONE : kFailure;
}

}  // extern "C"
