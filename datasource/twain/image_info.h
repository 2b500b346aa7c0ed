// The pictures of an acquisition: fetching the one at PictureCursor into AcquireRecord, and the
// image information and layout the application reads about it.
#pragma once

#include <windows.h>

#include "acquire_record.h"
#include "link_result.h"
#include "twain_types.h"

// The camera link's picture reader: frees the record's previous picture, reads the one whose
// number the record holds and fills in the picture, size and resolutions.
using PictureReaderProc = LinkResult (*)(HWND cameraWindow, AcquireRecordData& record);
// The picture source installs its reader when it starts; tests install their own. With none,
// every read fails as if no camera answered.
void SetPictureReader(PictureReaderProc reader);

// How many pictures there are to take without the camera window: 0 with the count, or a link
// failure. Installed with the reader; with none there are no pictures.
using PictureCountProc = LinkResult (*)(int* count);
void SetPictureCounter(PictureCountProc counter);

// A session enabled without the user interface with nothing listed (every acquisition forgets
// its list when it ends) takes every picture there is, from the first. When the application announced no count
// (`pendingXfers` -1), the count becomes the number of pictures, so the session ends after the
// last one. A failed count leaves the selection empty.
void SelectAllPicturesIfNone(TW_INT16& pendingXfers);

// 0 (NoPicture tells whether a picture came), or the reader's failure after the user gave up.
LinkResult FetchNextPicture();

// a x b div 100 in unsigned 32-bit arithmetic.
TW_UINT32 ScaleByPercent(TW_UINT32 a, TW_UINT32 b);
// Pixels at 100 to the inch.
TW_FIX32 PixelsToInches(TW_UINT32 pixels);

// Handler bodies, after the state checks.
TW_UINT16 ImageInfo(TW_IMAGEINFO& info, TW_UINT16* condition);
TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout, TW_UINT16* condition);

// Sends a camera-window message when there is a window.
void TellCameraWindow(UINT msg, WPARAM wParam, LPARAM lParam);
// A new acquisition starts (transfers announced); EndAcquisitionOnce then tells the window its end
// unless a transfer or a failed fetch already did.
void StartAcquisition();
void EndAcquisitionOnce();
// As a fresh load has it: no acquisition to end.
void ForgetAcquisition();
