/*
 * Empties a TIFF file and writes its header through a Win32 handle, leaving the layout arithmetic
 * to the hbtiff functions. hbTiffBegin rewinds and truncates; the header calls write at the
 * current position without seeking, so it has to come first. The shorter header call forwards to
 * the longer with 0 as black.
 */
#include "hbtiff.h"

#include "tiff_header.h"

namespace {

bool Usable(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

}  // namespace

extern "C" int WINAPI hbTiffBegin(HANDLE file) {
  if (!Usable(file)) return HBTIFF_BAD_ARGUMENT;
  // SetEndOfFile cuts at the current position, so the rewind must precede it.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(file)) {
    return HBTIFF_WRITE_FAILED;
  }
  return HBTIFF_OK;
}

extern "C" int WINAPI hbTiffWriteHeader(HANDLE file, HBTIFFWORK* work, LONG width, LONG height, LONG xDotsPerInch,
                                        LONG yDotsPerInch, int bitsPerPixel, int compression) {
  return hbTiffWriteHeaderEx(file, work, width, height, xDotsPerInch, yDotsPerInch, bitsPerPixel, compression, 0);
}

extern "C" int WINAPI hbTiffWriteHeaderEx(HANDLE file, HBTIFFWORK* work, LONG width, LONG height,
                                          LONG xDotsPerInch, LONG yDotsPerInch, int bitsPerPixel, int compression,
                                          int whiteIsZero) {
  const hbtiff::HeaderRequest request{width,        height,      xDotsPerInch, yDotsPerInch,
                                      bitsPerPixel, compression, whiteIsZero != 0};
  hbtiff::HeaderLayout layout;
  hbtiff::HeaderBytes bytes;
  // Planning precedes the write, so a refused request changes neither the file nor the work
  // record.
  if (!Usable(file) || work == nullptr || hbtiff::PlanHeader(request, layout) != hbtiff::HeaderError::None) {
    return HBTIFF_BAD_ARGUMENT;
  }
  hbtiff::ComposeHeader(request, bytes);
  DWORD written = 0;
  // A short write is a failure too, and leaves work unfilled.
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return HBTIFF_WRITE_FAILED;
  }
  *work = HBTIFFWORK{hbtiff::kHeaderBytes, layout.rowBytes, layout.stripBytes, layout.fileBytes};
  return HBTIFF_OK;
}
