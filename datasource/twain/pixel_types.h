// The pixels the application negotiated: the reader's 24-bit picture becomes 8-bit grey or
// 1-bit black and white before anyone asks about it, so the image information and all three
// transfers describe and deliver the same picture.
#pragma once

#include <windows.h>

#include "acquire_record.h"
#include "twain_types.h"

struct NegotiatedPixels {
  TW_UINT16 pixelType = TWPT_RGB;
  bool vanilla = false;  // grey and black and white only: 0 is white
  BYTE threshold = 128;  // black and white: a grey from here up is white (ICAP_THRESHOLD)
};

// What the capabilities say now.
NegotiatedPixels CurrentPixels();
// 1, 8 or 24.
WORD BitsPerPixel(TW_UINT16 pixelType);

// Turns the record's 24-bit picture into the negotiated one and sets the pixel kind; false,
// leaving the picture as it was, when there is no memory for it.
bool ConvertPicture(AcquireRecordData& record, const NegotiatedPixels& pixels);

// The colour table of a 1- or 8-bit DIB as a palette object (the caller deletes it); none for
// 24 bits or a table that does not fit `available` bytes.
HPALETTE DibPalette(const BITMAPINFOHEADER* dib, SIZE_T available);
