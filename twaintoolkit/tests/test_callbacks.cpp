// A callback library for the toolkit's tests: fixed answers that show what the toolkit passed
// and what it made of the results. Its window is a system STATIC control, whose procedure
// needs nothing of the library. DS_ImageLayoutGet is left out on purpose.
#include <windows.h>

#include "twain_types.h"

#define CALLBACK_EXPORT extern "C" __declspec(dllexport) TW_UINT16 WINAPI

// The window's text tells the show flag it was made with.
CALLBACK_EXPORT DS_CreateUI(HWND* handle, HWND, int show) {
  *handle = CreateWindowExA(0, "STATIC", show ? "shown" : "hidden", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                            nullptr);
  return *handle ? TWRC_SUCCESS : TWRC_FAILURE;
}

// Refuses windows whose text says "keep".
CALLBACK_EXPORT DS_DestroyUI(HWND window) {
  char text[16] = "";
  GetWindowTextA(window, text, sizeof text);
  if (lstrcmpA(text, "keep") == 0) return TWRC_FAILURE;
  DestroyWindow(window);
  return TWRC_SUCCESS;
}

CALLBACK_EXPORT DS_Acquire() { return TWRC_CANCEL; }

CALLBACK_EXPORT DS_SetupMemXfer(TW_SETUPMEMXFER* setup) {
  *setup = TW_SETUPMEMXFER{1000, 2000, 1500};
  return TWRC_SUCCESS;
}

// Bits per pixel 24 for the first image, 8 after; samples deliberately wrong.
CALLBACK_EXPORT DS_ImageInfoGet(TW_IMAGEINFO* info, TW_UINT32 index) {
  *info = TW_IMAGEINFO{};
  info->ImageWidth = static_cast<TW_INT32>(index);
  info->BitsPerPixel = index == 0 ? 24 : 8;
  info->SamplesPerPixel = 5;
  info->BitsPerSample[0] = 3;
  return TWRC_SUCCESS;
}

// One row of 100 bytes, whatever buffer it was given.
CALLBACK_EXPORT DS_ImageMemXfer(TW_IMAGEMEMXFER* xfer, TW_UINT32 index) {
  xfer->YOffset = index;
  xfer->Rows = 1;
  xfer->BytesPerRow = 100;
  xfer->BytesWritten = 100;
  return TWRC_XFERDONE;
}

// Done only with a file name, for the first image.
CALLBACK_EXPORT DS_ImageFileXfer(TW_SETUPFILEXFER* setup, TW_UINT32 index) {
  return setup->FileName[0] != '\0' && index == 0 ? TWRC_XFERDONE : TWRC_FAILURE;
}

// A block of 16 + index bytes; none at all for image 5.
CALLBACK_EXPORT DS_ImageNativeXfer(TW_HANDLE* handle, TW_UINT32 index) {
  *handle = index == 5 ? nullptr : GlobalAlloc(GMEM_MOVEABLE, 16 + index);
  return TWRC_XFERDONE;
}
