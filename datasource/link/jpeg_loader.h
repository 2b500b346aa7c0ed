// The demonstration samples' reader: a JPEG file decoded by the Windows Imaging Component into a
// packed 24-bit bitmap in movable global memory.
#pragma once

#include <windows.h>

// The file's first frame as a 40-byte header and bottom-up blue-green-red rows padded to 4 bytes;
// the caller owns the block. Null for a file that cannot be read or decoded, or a picture too
// big for one block; nothing is left allocated then.
HGLOBAL LoadJpegAsPackedBitmap(const char* path);
