// The three ways a picture reaches the application: a new DIB (native), strips of rows in the
// application's buffers (memory) and a TIFF or bitmap file (file). Each takes the current picture of
// AcquireRecord, fetching it when there is none, hands it over, frees it and keeps the camera
// window informed.
#pragma once

#include <windows.h>

#include "twain_types.h"

// A strip never holds more than this, whatever buffer the application offers.
inline constexpr TW_UINT32 kMaxStripBytes = 65535;

// The DIB's handle goes to *handle, which the application then owns.
TW_UINT16 NativeTransfer(TW_HANDLE* handle, TW_UINT16* condition);
// One strip per call; TWRC_XFERDONE with the last.
TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER& xfer, TW_UINT16* condition);
// `format` is TWFF_BMP for a bitmap file, else TIFF (the setup admits no other).
TW_UINT16 FileTransfer(const char* fileName, TW_UINT16 format, TW_UINT16* condition);

// The strips of a memory transfer belong to one picture; a new or freed picture starts them over.
void ForgetMemoryTransfer();
// The application has ended or skipped the current picture: whatever is left of it is freed,
// and the next image information fetches the picture the cursor then points to.
void DropCurrentPicture();
